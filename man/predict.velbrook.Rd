\name{predict.velbrook}
\alias{predict.velbrook}
\alias{fitted.velbrook}
\alias{coef.velbrook}
\alias{print.velbrook}
\alias{summary.velbrook}
\alias{print.summary.velbrook}
\alias{plot.velbrook}
\title{Predictions and Other Methods for velbrook Fits}
\description{
  Predict new cases with a fit of \code{\link{velbrook}}, and print,
  summarise, plot it or extract its weights.
}
\usage{
\method{predict}{velbrook}(object, newdata, type = c("response", "class", "link"), ...)
\method{fitted}{velbrook}(object, ...)
\method{coef}{velbrook}(object, ...)
\method{print}{velbrook}(x, ...)
\method{summary}{velbrook}(object, ...)
\method{print}{summary.velbrook}(x, ...)
\method{plot}{velbrook}(x, main = NULL, ...)
}
\arguments{
  \item{object, x}{a fit of \code{\link{velbrook}} (or its summary).
    \code{predict}, \code{print} and \code{summary} first check the parts
    of the fit they use: a damaged fit (a missing kernel setting, a
    \code{lambda} outside (0, 1], weights that do not match the relevance
    vectors) stops with a message saying what is wrong.}
  \item{newdata}{the new cases: for the Aitchison-Aitken kernel, a matrix or
    data frame with the columns of the training data (matched by name when
    both have names and the training names tell every column apart; when
    some training names are empty or repeated, \code{newdata} must have the
    same names in the same order, or none; a data frame for a fit from a
    formula); for a
    precomputed basis, the basis of the new cases against the training
    columns (one row per new case, one column per column of the training
    basis), or against the columns of the relevance vectors only (one
    column per relevance vector, in the order of \code{coef}). Missing: the
    training cases.}
  \item{type}{\code{"response"}: probabilities for classification (of the
    second class of two; for more classes a matrix with one column per
    class, each row summing to 1), or the predicted values for regression;
    \code{"class"}: the most probable class, a factor with the training
    levels; \code{"link"}: the linear predictor (the weighted sum of kernel
    values, plus the bias), one column per model.}
  \item{main}{the title of the plot.}
  \item{\dots}{not used.}
}
\details{
  Every prediction is derived from the linear predictor: the probability of
  a two-class fit is its logistic function and the class is the second level
  when that exceeds 0.5. With more classes the probability of each class
  against the rest is computed and the probabilities are normalised to sum
  to 1 (in logarithms, so that they stay finite far from every class). Row
  names of \code{newdata} are kept.

  New cases given as a matrix with the training columns in order are
  checked, packed into bits and summed against the relevance vectors in one
  native pass: no kernel matrix of the new cases is formed, so predicting
  \eqn{10^5}{10^5} or more cases needs little memory beyond the cases
  themselves. Other inputs are encoded first and then take the same pass.

  \code{summary} gives the number of relevance vectors out of the training
  cases, the iterations and action counts of each training run, and the
  training accuracy with the confusion table (classification) or the
  training RMS error and the noise standard deviation (regression).

  \code{plot} shows, for classification, the predicted probability of each
  training case's own class, grouped by that class and sorted, with the
  relevance vectors marked; for regression the fitted against the observed
  values.
}
\value{
  \code{predict}: a vector (named by the cases) or a matrix, as described
  under \code{type}; \code{fitted}: \code{predict(object)}; \code{coef}: the
  weights of the relevance vectors (named by the training rows' names or
  numbers, \code{"(bias)"} first when there is a bias), a matrix with one
  column per class for more than two classes; \code{summary}: an object of
  class \code{"summary.velbrook"}; \code{print} and \code{plot}: \code{x},
  invisibly.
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
plot(fit)

# Saved fits predict the same
file <- tempfile(fileext = ".rds")
saveRDS(fit, file)
identical(predict(readRDS(file), new), predict(fit, new))
}
\keyword{classif}
