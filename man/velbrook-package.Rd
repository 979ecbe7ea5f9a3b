\name{velbrook-package}
\alias{velbrook-package}
\docType{package}
\title{Sparse Bayesian Kernel Classification of Binary Features}
\description{
  \pkg{velbrook} trains relevance vector machines, sparse Bayesian kernel
  models fitted by fast marginal-likelihood maximisation, on cases described
  by 0/1 features, with the Aitchison-Aitken kernel for binary data. The
  model keeps only a few training cases (the relevance vectors) and predicts
  class probabilities (Bernoulli likelihood, Laplace approximation) or real
  values (Gaussian likelihood).
}
\details{
  The modelling functions:
  \itemize{
    \item \code{\link{velbrook}} fits a model, from \code{x} and \code{y} or
      from a formula, on the Aitchison-Aitken kernel or on any precomputed
      basis;
    \item \code{\link{predict.velbrook}} and the other methods predict,
      summarise, extract weights and plot;
    \item \code{\link{cv.velbrook}} chooses the kernel parameter
      \code{lambda} by cross-validation, serially or on a cluster of
      package \pkg{parallel};
    \item \code{\link{aa_kernel}} computes the kernel matrix itself;
    \item \code{\link{velbrook_caret}} describes the model to
      \pkg{caret}'s \code{train()};
    \item \code{\link{velbrook_blas}} names the BLAS that R uses, which
      decides the speed of training.
  }
  The vignette, \code{vignette("velbrook")}, walks from a data frame of
  factors to a tuned model, its plots and predictions, beside an SVM.

  \strong{Speed.} Training is dense linear algebra; where R uses the
  reference BLAS, which is many times slower at it than an optimised BLAS
  (OpenBLAS), training computes its large products with the package's own
  kernels (\code{\link{velbrook_control}}'s \code{products}), about as
  fast as one-thread OpenBLAS. Cross-validation and
  one-against-the-rest fits spread their work over a cluster or a
  \code{future::plan()}, and report progress through \pkg{progressr}.
  The native routines stay available as plain \code{.C} entry points:
  \code{.C("aakernel", cases, lambda, kernel, n_cases, n_features,
  PACKAGE = "velbrook")} fills the training kernel,
  \code{.C("aapredict", new_cases, cases, lambda, kernel, n_new, n_features,
  n_cases, PACKAGE = "velbrook")} the kernel of new cases against training
  cases, and \code{.C("initial", basis, targets, n_cases, n_basis, used,
  weights, max_iterations, likelihood, noise_std, min_delta_log_alpha,
  PACKAGE = "velbrook")} runs one training on a basis, writing the 0-based
  columns of the model and their weights into \code{used} and
  \code{weights} and printing its progress on the console.

  The kernel routines refuse a negative size and a \code{lambda} outside
  [0, 1] with an R error before writing anything, as \code{initial}
  refuses arguments it cannot work with. \code{.C} passes bare pointers, so
  the length of \code{kernel} (\code{n_cases^2}, or \code{n_new * n_cases})
  is the caller's responsibility: a shorter buffer is written past its end.
  With the Gaussian likelihood \code{initial} is not unit-free: its
  relevance threshold is absolute, so targets in other units can give
  another model (\code{\link{velbrook}} trains on the response in units of
  its spread and maps the results back).
}
\seealso{\code{\link{fingerprints}}, a small shipped data set for trying it.}
\examples{
# Choose lambda by cross-validation on 160 fingerprints, predict the rest
set.seed(1)
train <- 1:160
cv <- cv.velbrook(fingerprints[train, -1], fingerprints$activity[train],
                  c = c(0.5, 1, 2), nfolds = 4)
cv
pred <- predict(cv, fingerprints[-train, -1], type = "class")
table(predicted = pred, observed = fingerprints$activity[-train])
velbrook_blas()
}
\keyword{package}
