\name{tidy.velbrook}
\alias{tidy.velbrook}
\alias{glance.velbrook}
\alias{augment.velbrook}
\alias{tidy.cv.velbrook}
\alias{glance.cv.velbrook}
\title{Tidy Summaries of velbrook Fits and Selections}
\description{
  Methods for the generics \code{tidy}, \code{glance} and \code{augment}
  of package \pkg{generics} (which \pkg{broom} re-exports), following
  \pkg{broom}'s column conventions. They are registered when
  \pkg{generics} is loaded, so velbrook does not need it installed; call
  them as \code{generics::tidy(fit)} or, with \pkg{broom} attached,
  \code{tidy(fit)}. The results are tibbles where \pkg{tibble} is
  installed, else data frames.
}
\usage{
\method{tidy}{velbrook}(x, ...)
\method{glance}{velbrook}(x, ...)
\method{augment}{velbrook}(x, data = NULL, newdata = NULL, ...)
\method{tidy}{cv.velbrook}(x, ...)
\method{glance}{cv.velbrook}(x, ...)
}
\arguments{
  \item{x}{a \code{\link{velbrook}} fit, or for \code{tidy} and
    \code{glance} a \code{\link{cv.velbrook}} result.}
  \item{data}{for \code{augment}, the training data to which the
    columns are added (one row per training case); without it, and without
    \code{newdata}, a data frame of the training response alone.}
  \item{newdata}{for \code{augment}, new cases to predict, as for
    \code{\link{predict.velbrook}}.}
  \item{\dots}{for \code{augment}, arguments of
    \code{\link{predict.velbrook}} (\code{moderated}, \code{calibrated},
    \code{averaged}); ignored otherwise.}
}
\value{
  \code{tidy} of a fit: one row per weight, \code{term} (the relevance
  vector's case or basis column, the feature, or \code{"(bias)"}),
  \code{estimate} and \code{type} (\code{"bias"}, \code{"relevance
  vector"} or \code{"feature"}); for more than two classes one row per
  weight and model, the class of each model against the rest (or the
  pair, \code{"a vs b"}, of a fit of pairs of classes) in
  \code{y.level}.

  \code{glance} of a fit: one row with \code{likelihood}, \code{lambda}
  (\code{NA} without a kernel), \code{columns}, the numbers of relevance
  \code{vectors} and selected \code{features}, \code{logLik} (the log
  marginal likelihood) and its \code{df} as \code{\link{logLik}} gives
  them, \code{nobs}, \code{iterations} (the most of the training runs),
  \code{converged} and, for regression, the noise level \code{sigma}.

  \code{augment}: the cases (\code{newdata}, \code{data}, or the training
  response) with, for regression, \code{.fitted} and \code{.resid}; for
  classification \code{.pred_class}, a column \code{.pred_<class>} of
  probability per class and, for two classes, \code{.fitted} (the
  probability of the second class) and \code{.resid} (the response
  residual). Residuals need the observed response: that of the training
  cases, or for new cases the response column of a fit from a formula.

  \code{tidy} of a selection: one row per candidate with \code{columns},
  \code{lambda}, \code{c}, \code{estimate} and \code{std.error} (the
  held-out log loss or RMS error where cross-validation scored the
  candidate, else \code{NA}), \code{conf.low} and \code{conf.high} (one
  standard error either side), \code{log_ml}, \code{vectors},
  \code{features} and \code{chosen}. \code{glance} of a selection: one row
  with \code{lambda.min}, \code{columns}, \code{select}, the chosen
  candidate's \code{estimate}, \code{nfolds}, the number of
  \code{candidates}, \code{average} and \code{nobs}.
}
\seealso{\code{\link{velbrook}}, \code{\link{cv.velbrook}}}
\examples{
fit <- velbrook(activity ~ ., data = fingerprints[1:160, ], lambda = 0.525)
if (requireNamespace("generics", quietly = TRUE)) {
  head(generics::tidy(fit))
  generics::glance(fit)
  head(generics::augment(fit, newdata = fingerprints[161:240, ]))
}
}
\keyword{models}
