\name{velbrook_caret}
\alias{velbrook_caret}
\title{A velbrook Model for caret}
\description{
  A model description for \pkg{caret}: \code{caret::train(x, y, method =
  velbrook_caret())} tunes the kernel parameter \code{lambda} of
  \code{\link{velbrook}} by caret's resampling, for classification (with
  class probabilities) and regression.
}
\usage{
velbrook_caret()
}
\details{
  The default grid lays \code{lambda} out as \eqn{0.5 + c/p}{0.5 + c / p}
  for the \eqn{p} features of the inputs (a factor of more than two levels
  counts one feature per level), with \eqn{c} = 0.5, 1, 2, ... for
  \code{tuneLength} values (random \eqn{c} from 0.25 to 8 for
  \code{search = "random"}). On so few features that some \eqn{0.5 + c/p}{0.5 +
  c / p} would reach 1 (the diagonal kernel, which on one feature would be
  the whole default grid), the grid is \eqn{\lambda}{lambda} with
  \eqn{\log(\lambda/(1-\lambda)) = 4c/p}{log(lambda / (1 - lambda)) = 4 c / p},
  the same near 0.5 and always below 1. Give
  \code{tuneGrid = data.frame(lambda = ...)} for others. Further arguments of \code{train} (such as
  \code{max_iterations} or \code{bias}) go to \code{\link{velbrook}}. Class
  predictions keep every level of the training response, and
  \code{type = "prob"} gives a column per class. Case weights are not
  supported (an error). \code{caret::varImp} ranks the features by the size
  of their weights when the fit has feature columns (\code{columns =
  "both"} or \code{"features"}, passed through \code{train}; for more than
  two classes the largest over the models, 0 for a feature the fit left
  out); without them it is an error asking for
  \code{varImp(..., useModel = FALSE)}, caret's model-free importance.
}
\value{
  A list in the form of caret's model descriptions (\code{label},
  \code{library}, \code{type}, \code{parameters}, \code{grid}, \code{fit},
  \code{predict}, \code{prob}, \code{varImp}, \code{sort}, ...).
}
\seealso{\code{\link{cv.velbrook}}, which chooses \code{lambda} on its own.}
\examples{
\donttest{
if (requireNamespace("caret", quietly = TRUE)) {
  set.seed(1)
  x <- fingerprints[1:160, -1]
  model <- caret::train(x, fingerprints$activity[1:160],
                        method = velbrook_caret(), tuneLength = 3,
                        trControl = caret::trainControl(method = "cv",
                                                        number = 3,
                                                        classProbs = TRUE))
  model
  head(predict(model, fingerprints[161:240, -1], type = "prob"))
}
}
}
\keyword{classif}
