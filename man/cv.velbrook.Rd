\name{cv.velbrook}
\alias{cv.velbrook}
\alias{print.cv.velbrook}
\alias{plot.cv.velbrook}
\alias{predict.cv.velbrook}
\alias{coef.cv.velbrook}
\title{Cross-Validation of the Kernel Parameter}
\description{
  Scores a grid of values of the Aitchison-Aitken kernel parameter
  \code{lambda} by \var{k}-fold cross-validation (held-out log loss and
  accuracy, or RMS error for regression), and fits the best on all the data,
  in the manner of \code{cv.glmnet}. The folds and grid points can run in
  parallel on a cluster of package \pkg{parallel}, or on whatever
  \code{future::plan()} is set (other processes, other machines, a batch
  scheduler through \pkg{future.batchtools}), with the same results.
}
\usage{
cv.velbrook(x, y, lambda = NULL, c = 2^(-2:3), nfolds = 5L, foldid = NULL,
            cl = NULL, refit = TRUE, ...)

\method{print}{cv.velbrook}(x, ...)
\method{plot}{cv.velbrook}(x, main = NULL, ...)
\method{predict}{cv.velbrook}(object, newdata, ...)
\method{coef}{cv.velbrook}(object, ...)
}
\arguments{
  \item{x, object}{the cases, as for \code{\link{velbrook}}; for the
    methods, the result of \code{cv.velbrook}.}
  \item{y}{the response, as for \code{\link{velbrook}}.}
  \item{lambda}{the grid of \code{lambda} values; by default laid out as
    \eqn{\lambda = 0.5 + c/p}{lambda = 0.5 + c / p} for \eqn{p} features.}
  \item{c}{the grid on that scale when \code{lambda} is \code{NULL}: by
    default 0.25, 0.5, 1, 2, 4, 8. Values giving \code{lambda} above 1 are
    left out.}
  \item{nfolds}{the number of folds. Cases are assigned at random (use
    \code{set.seed} to repeat a split), each class spread evenly over the
    folds.}
  \item{foldid}{instead: the fold of each case, a vector of whole numbers.}
  \item{cl}{\code{NULL} to run serially or on the \code{future::plan()}
    set, or a cluster from \code{parallel::makeCluster} (forked, or a
    socket cluster, possibly on several machines); \pkg{velbrook} must be
    installed on its workers.}
  \item{refit}{\code{TRUE} to fit the best \code{lambda} on all the data.}
  \item{newdata}{the new cases, as for \code{\link{predict.velbrook}}.}
  \item{main}{the title of the plot.}
  \item{\dots}{for \code{cv.velbrook}, further arguments of
    \code{\link{velbrook}} (such as \code{bias}, \code{likelihood},
    \code{max_iterations}, \code{min_delta_log_alpha} or
    \code{candidates}), used for every fit (candidates given as indices
    name cases of all the data, and each fit takes those in its training
    part); for \code{plot}, graphics arguments (\code{col}, \code{pch},
    \code{ylim}, \code{xlab}, \code{log}, ...) replacing the defaults; for
    \code{predict} and \code{coef}, the arguments of the methods of the
    fit (\code{type}, ...).}
}
\details{
  Each pair of fold and grid point is one fit, on the other folds, and one
  prediction of the held-out fold; these fits are the tasks spread over
  \code{cl}. The held-out predictions of all folds are pooled: the log loss
  is the mean of \eqn{-\log}{-log} of the predicted probability of each
  case's own class (probabilities below \code{.Machine$double.eps} count as
  that, so one confident mistake costs at most about 36), the accuracy the
  share of cases whose most probable class is their own, the RMS error that
  of the pooled predictions. The standard errors are the standard
  deviations of the per-fold scores divided by the square root of the
  number of folds. The best \code{lambda} has the lowest log loss (RMS
  error).

  Why a grid on \eqn{c}: what matters for the kernel is the decay per
  disagreeing feature, which for \code{lambda} near 0.5 is about
  \eqn{1 - 4c/p}, so the same \eqn{c} means the same reach whatever the
  number of features (see \code{\link{velbrook}}).

  A fit that fails (for example on a fold whose training part has one class
  only) leaves its grid point unscored, with a warning; fits that reach
  \code{max_iterations} are counted in one warning of class
  \code{"velbrook_iteration_limit"}, which names the grid points they
  belong to (fields \code{lambda}, \code{c_value} and \code{fits}, the
  number of limited fits at each, and \code{max_iterations}).

  \strong{Parallel work.} With \code{cl}, the tasks go to that cluster.
  Without it, when \pkg{future.apply} is installed and a
  \code{future::plan()} other than the sequential one is set, they go to
  the plan's workers, one future per task. Each task runs on its own
  L'Ecuyer-CMRG random stream, drawn in advance from the session's
  generator, so for the same \code{set.seed} every way gives the same
  folds, the same results and the same random numbers afterwards. The
  refit on all the data, when it has more than two classes, spreads its
  classes over the plan the same way.

  \strong{Progress.} With \pkg{progressr} installed the tasks report their
  progress through it: nothing is shown unless asked for, as that framework
  has it (\code{progressr::handlers(global = TRUE)} in an interactive
  session, or \code{progressr::with_progress()} around the call). With
  \code{verbose = TRUE} every fit prints one line when it ends (its fold,
  \code{lambda}, relevance vectors, iterations and time), and the refit
  shows its training trace.

  \code{predict} and \code{coef} use the refit (an error when there is
  none).
}
\value{
  An object of class \code{"cv.velbrook"}, a list with
  \item{table}{a data frame with one row per grid point: \code{lambda},
    \code{c}, \code{log_loss}, \code{log_loss_se} and \code{accuracy}
    (classification) or \code{rmse} and \code{rmse_se} (regression), the
    mean number of relevance vectors \code{vectors}, and the number of
    failed fits \code{failed}.}
  \item{lambda.min}{the best \code{lambda}.}
  \item{fit}{the fit on all the data with \code{lambda.min} (when
    \code{refit}).}
  \item{folds}{a data frame with one row per fit, ordered by \code{lambda}
    and fold: \code{lambda}, \code{c}, \code{fold}, the number of
    held-out \code{cases}, the held-out \code{log_loss} and
    \code{accuracy} (or \code{rmse}) of that fold alone, \code{vectors},
    \code{iterations} (the most of the fit's training runs),
    \code{limit_hit} (whether it reached \code{max_iterations}),
    \code{seconds} and \code{error} (the message of a failed fit, else
    \code{NA}).}
  \item{foldid, likelihood, n_features, call, seconds}{the folds, the
    likelihood, the number of features, the call and the total training
    time of the cross-validation fits.}
}
\seealso{\code{\link{velbrook}}}
\examples{
set.seed(1)
cv <- cv.velbrook(fingerprints[, -1], fingerprints$activity, c = c(0.5, 1, 2),
                  nfolds = 3)
cv
plot(cv)
cv$fit
cv$folds[, c("lambda", "fold", "log_loss", "vectors")]
head(predict(cv, fingerprints[, -1], type = "class"))

\donttest{
# The same on two worker processes
if (requireNamespace("parallel", quietly = TRUE)) {
  cl <- parallel::makeCluster(2)
  cv2 <- cv.velbrook(fingerprints[, -1], fingerprints$activity,
                     c = c(0.5, 1, 2), foldid = cv$foldid, cl = cl)
  parallel::stopCluster(cl)
  all.equal(cv$table, cv2$table)
}

# The same on whatever future plan is set, with a progress bar
if (requireNamespace("future.apply", quietly = TRUE) &&
    requireNamespace("progressr", quietly = TRUE)) {
  old <- future::plan(future::multisession, workers = 2)
  progressr::with_progress(
    cv3 <- cv.velbrook(fingerprints[, -1], fingerprints$activity,
                       c = c(0.5, 1, 2), foldid = cv$foldid))
  future::plan(old)
  all.equal(cv$table, cv3$table)
}
}
}
\keyword{classif}
