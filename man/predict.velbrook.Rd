\name{predict.velbrook}
\alias{predict.velbrook}
\alias{fitted.velbrook}
\alias{coef.velbrook}
\alias{residuals.velbrook}
\alias{logLik.velbrook}
\alias{nobs.velbrook}
\alias{print.velbrook}
\alias{summary.velbrook}
\alias{print.summary.velbrook}
\alias{plot.velbrook}
\title{Predictions and Other Methods for velbrook Fits}
\description{
  Predict new cases with a fit of \code{\link{velbrook}}, and print,
  summarise, plot it or extract its weights, residuals and log marginal
  likelihood.
}
\usage{
\method{predict}{velbrook}(object, newdata,
  type = c("response", "class", "prob", "link"),
  se.fit = FALSE, interval = c("none", "prediction", "confidence"),
  level = 0.95, moderated = NULL, calibrated = NULL, ..., averaged = NULL)
\method{fitted}{velbrook}(object, ...)
\method{residuals}{velbrook}(object, type = c("response", "pearson", "deviance"), ...)
\method{coef}{velbrook}(object, ...)
\method{logLik}{velbrook}(object, ...)
\method{nobs}{velbrook}(object, ...)
\method{print}{velbrook}(x, ...)
\method{summary}{velbrook}(object, ...)
\method{print}{summary.velbrook}(x, ...)
\method{plot}{velbrook}(x, y = NULL, newdata = NULL, main = NULL, ...)
}
\arguments{
  \item{object, x}{a fit of \code{\link{velbrook}} (or its summary).
    \code{predict}, \code{print} and \code{summary} first check the parts
    of the fit they use: a damaged fit (a missing kernel setting, a
    \code{lambda} outside (0, 1], weights that do not match the relevance
    vectors) stops with a message saying what is wrong.}
  \item{newdata}{the new cases: for the Aitchison-Aitken kernel, a matrix,
    a \pkg{Matrix} matrix (sparse or dense, as \code{x} of
    \code{\link{velbrook}} may be) or a data frame with the columns of the
    training data. They are matched by name when both have names and the
    training names tell every column apart, and then \code{newdata} may
    have other columns too (the whole table a model came from, its
    response and all): only the training columns are read, and only a
    missing one is an error. When some training names are empty or
    repeated, \code{newdata} must have the same names in the same order;
    without names it must have the training columns, in their order and no
    others. A fit from a formula takes a data frame, from which the
    formula's variables (and its interactions' product columns) are made
    again. For a
    precomputed basis, the basis of the new cases against the training
    columns (one row per new case, one column per column of the training
    basis), or against the columns of the relevance vectors only (one
    column per relevance vector, in the order of \code{coef}); its columns
    are placed by name as those of a data frame are (in any order when both
    bases have names that tell every column apart; a name of the training
    basis that \code{newdata} lacks is an error), else by position. Missing:
    the training cases.}
  \item{type}{for \code{predict}: \code{"response"}: probabilities for
    classification (of the second class of two; for more classes a matrix
    with one column per class, each row summing to 1), or the predicted
    values for regression; \code{"class"}: the most probable class, a factor
    with every level of the training response (also those without training
    cases); \code{"prob"}: a matrix of class probabilities with one column
    per level of the training response, two classes included (a level
    without training cases has probability 0); \code{"link"}: the linear
    predictor (the weighted sum of kernel values, plus the bias), one
    column per model: of a fit of more classes one against the rest, the
    log odds of each class against the rest; of a fit of pairs of classes
    (\code{velbrook_control(multiclass = "pairs")}), one column per pair
    named \code{"a vs b"}, the log odds of class \code{a} against class
    \code{b} by the model of those two classes' cases. For \code{residuals}: \code{"response"}, the observed
    value minus the fitted one (for classification the 0/1 indicator of the
    second class minus its probability; for more classes a matrix, one
    column per class); \code{"pearson"}, those divided by their standard
    deviation (the noise level for regression); \code{"deviance"}, signed
    square roots of each case's deviance (two classes or regression only).}
  \item{y}{for \code{plot} with \code{newdata}: the observed response of
    those cases (a fit from a formula reads it from \code{newdata} when
    that holds the response).}
  \item{se.fit}{regression only: \code{TRUE} to return the predictive
    standard deviation of each new observation as well, the noise included:
    \eqn{\sqrt{\sigma^2 + \phi^\top \Sigma \phi}}{sqrt(noise^2 + phi' Sigma phi)},
    with \eqn{\Sigma}{Sigma} the posterior covariance of the kept weights and
    \eqn{\phi}{phi} the new case's values of the kept basis columns.}
  \item{interval}{regression only: \code{"prediction"} for intervals of a
    new observation (the noise included), \code{"confidence"} for intervals
    of the regression function (without it); Gaussian, at \code{level}.}
  \item{level}{the coverage of the intervals.}
  \item{moderated}{classification: \code{TRUE} to moderate each
    model's probability by the uncertainty of its linear predictor \eqn{a},
    \eqn{\sigma(a / \sqrt{1 + \pi s^2 / 8})}{plogis(a / sqrt(1 + pi s^2 / 8))}
    with \eqn{s^2 = \phi^\top \Sigma \phi}{s^2 = phi' Sigma phi} (MacKay's
    approximation of the logistic averaged over the Gaussian posterior of the
    weights); far from the relevance vectors probabilities move towards 1/2.
    \code{FALSE} for the plain logistic of the link. With more classes each
    model, one per class against the rest, has its own \eqn{\Sigma}{Sigma};
    the moderated probabilities are then normalised. Moderation never moves
    a two-class probability across 1/2, so the classes stay those of the
    link. The default, \code{NULL}, moderates two-class probabilities and not
    those of more classes, as the benchmark suite's log loss chose
    (BreastCancer and HouseVotes84: 0.084 and 0.146 moderated against 0.089
    and 0.167 plain; Soybean, 19 classes: 0.41 against 0.29, the normalised
    moderated probabilities spreading over unlikely classes).}
  \item{calibrated}{for a fit that carries a calibration (every fit of
    \code{\link{cv.velbrook}}, and a regression fit of \code{velbrook()}
    on up to 2000 cases, calibrated on 10 folds of its own cases; see
    \code{\link{velbrook_defaults}}): \code{TRUE}, the default for such a
    fit, for the probabilities, predictive standard deviations and
    prediction intervals calibrated on out-of-fold predictions; \code{FALSE}
    for the model's own. With a calibration, \code{moderated = NULL} takes
    the link (plain or moderated, as it is or scaled by a temperature for two
    classes) that the calibration's held-out cases chose, and
    \code{se.fit} and the prediction intervals use its held-out noise
    level (\code{residual.scale}); confidence intervals stay the model's
    own. \code{TRUE} for a fit without a calibration is an error.}
  \item{averaged}{for a fit of \code{\link{cv.velbrook}} that
    averages its best candidates (see its Details): \code{TRUE}, the
    default for such a fit, for the mean of their probabilities (each
    moderated or not, and calibrated or not, as \code{moderated} and
    \code{calibrated} say, else as each member's own defaults: with more
    classes, its own calibration); the classes are then those of the
    averaged probabilities and \code{type = "link"} is the log odds of the
    averaged probability (for more classes, the log of the averaged
    probabilities).
    \code{FALSE} predicts with the chosen candidate alone. \code{TRUE} for
    a fit that averages nothing is an error.}
  \item{main}{the title of the plot.}
  \item{\dots}{for \code{plot}: graphics arguments (\code{col},
    \code{pch}, \code{cex}, \code{xlab}, \code{ylab}, \code{xlim},
    \code{ylim}, \code{log}, ...), which replace the defaults; \code{col},
    \code{pch} and \code{cex} may give one value per case. For
    \code{predict}: none. An argument that \code{predict} does not know
    (\code{newx}, \code{probability}, a misspelt \code{type}, glmnet's
    \code{s}) is an error naming it, not silently ignored; arguments are
    matched by their full names only, so \code{s = "lambda.min"} is not
    taken for \code{se.fit}. Predictive uncertainty
    (\code{se.fit = TRUE}, \code{interval}) is not available: asking for it
    is an error (\code{se.fit = FALSE} and \code{interval = "none"} are
    accepted).}
}
\details{
  Every prediction is derived from the linear predictor: the probability of
  a two-class fit is its logistic function and the class is the second level
  when that exceeds 0.5. With more classes the probability of each class
  against the rest is computed and the probabilities are normalised to sum
  to 1 (in logarithms, so that they stay finite far from every class); a
  fit of pairs of classes couples its pairwise probabilities
  \eqn{r_{ij}}{r_ij} into the class probabilities \eqn{p} that minimise
  \eqn{\sum_i \sum_{j \ne i} (r_{ji} p_i - r_{ij} p_j)^2}{sum_i sum_(j != i) (r_ji p_i - r_ij p_j)^2}
  subject to \eqn{\sum_i p_i = 1}{sum p = 1} (moderated, they are the
  pairwise probabilities that are moderated). Row
  names of \code{newdata} are kept.

  New cases given as a matrix with the training columns in order are
  checked, packed into bits and summed against the relevance vectors in one
  native pass: no kernel matrix of the new cases is formed, so predicting
  \eqn{10^5}{10^5} or more cases needs little memory beyond the cases
  themselves. Other inputs are encoded first and then take the same pass.

  \code{summary} gives the number of relevance vectors out of the training
  cases, the selected features with their weights, largest first (a fit
  with \code{columns = "features"} or \code{"both"}: a variable
  importance), the iterations and action counts of each training run, and the
  training accuracy with the confusion table (classification) or the
  training RMS error and the noise standard deviation (regression).

  \code{logLik} is the log marginal likelihood of the training run, the
  quantity training maximises (the weights integrated out; for a fit of
  more than two classes the sum over its independent models), so
  \code{AIC} and \code{BIC} work. Its \code{df} counts the estimated prior
  precisions (one per relevance vector and feature column kept by each
  model, plus the bias when kept) and, for regression, the noise level. \code{nobs} is the number of
  training cases.

  \code{plot} shows, for classification, the predicted probability of each
  case's own class, grouped by that class and sorted, with the relevance
  vectors marked and drawn over the other cases; for regression the fitted
  against the observed values. For two classes the dashed line is the
  class threshold 0.5; with more classes no level of the own class's
  probability decides the class (0.4 wins against 0.3 and 0.3 but loses
  against 0.6), so no line is drawn. With \code{newdata} the plot shows
  those cases (held-out cases, say) instead of the training cases, and
  the default title says which cases are shown and how many. The legend
  goes where it covers no point: the first corner or edge of the plot
  region free of points, else (unless \code{ylim} is given) below the
  data, the axis growing to make room.
}
\value{
  \code{predict}: a vector (named by the cases) or a matrix, as described
  under \code{type}; with \code{interval}, a matrix with columns \code{fit},
  \code{lwr} and \code{upr}; with \code{se.fit}, a list of \code{fit} (that
  vector or matrix), \code{se.fit} (the predictive standard deviations) and
  \code{residual.scale} (the noise standard deviation); \code{fitted}:
  \code{predict(object)};
  \code{residuals}: a vector (or matrix) as described under \code{type};
  \code{logLik}: an object of class \code{"logLik"}; \code{coef}: the
  weights of the relevance vectors (named by the training rows' names or
  numbers, \code{"(bias)"} first when there is a bias), a matrix with one
  column per class for more than two classes; \code{summary}: an object of
  class \code{"summary.velbrook"}, a list with \code{call},
  \code{likelihood}, \code{description} and \code{kernel} (the texts that
  \code{print} shows), \code{n_cases}, \code{n_vectors}, \code{bias},
  \code{runs} (as in the fit), \code{noise_std}, and \code{rmse} (the
  training RMS error, regression) or \code{confusion} (the table of
  observed against predicted classes) and \code{accuracy}
  (classification); \code{print} and \code{plot}: \code{x}, invisibly.
}
\seealso{\code{\link{velbrook}}}
\examples{
fit <- velbrook(activity ~ ., data = fingerprints[1:160, ], lambda = 0.525)
new <- fingerprints[161:170, ]
cbind(probability = predict(fit, new),
      link = predict(fit, new, type = "link"))
predict(fit, new, type = "class")
head(coef(fit))
s <- summary(fit)
s$accuracy
head(predict(fit, new, type = "prob"))
logLik(fit)
head(residuals(fit, type = "deviance"))
plot(fit)
plot(fit, newdata = fingerprints[161:240, ], col = "steelblue", pch = 3,
     main = "held-out cases")

# Saved fits predict the same
file <- tempfile(fileext = ".rds")
saveRDS(fit, file)
identical(predict(readRDS(file), new), predict(fit, new))
}
\keyword{classif}
