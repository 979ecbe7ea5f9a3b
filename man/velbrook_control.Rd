\name{velbrook_control}
\alias{velbrook_control}
\title{Technical Constants of velbrook's Fits}
\description{
  The constants that \code{\link{velbrook}}, \code{\link{cv.velbrook}} and
  \code{\link[=predict.velbrook]{predict}} work with beyond the defaults
  that depend on the data (those are \code{\link{velbrook_defaults}}'s).
  Give the result to \code{velbrook(..., control = )} or
  \code{cv.velbrook(..., control = )}; the fit keeps it.
}
\usage{
velbrook_control(lambda_cap = 0.99, lambda_retries = 3L,
  lambda_steps = c(farther = 2, nearer = 0.5), disagreement_rows = 400L,
  scale_in_place = TRUE, broken_link = 1e4, broken_response = 1e6,
  interpolation_share = 0.8, interpolation_noise = 0.05,
  cycling_deletions = 5, cycling_share = 0.05, target_digits = 10L,
  qr_tol = 1e-7, gram_pivot = 1e-3, selection_extensions = 3L,
  selection_narrow = 3L, log_loss_floor = .Machine$double.eps,
  calibration_prior = 1, predict_chunk_rows = 10000L,
  min_gain_per_case = NA_real_, gain_patience = 3L, cycling_cases = 5000L,
  refresh_every = NA_integer_, candidate_gram = FALSE, products = "auto",
  multiclass = "auto")
}
\arguments{
  \item{lambda_cap}{the largest lambda a default, a retry or a grid's
    extension takes.}
  \item{lambda_retries}{how often a default lambda that gives a degenerate
    model is moved and the model fitted again.}
  \item{lambda_steps}{the factors on \eqn{\log(\lambda/(1-\lambda))}: farther
    from 0.5 after a model of one basis function or one class, nearer after
    interpolation or cycling.}
  \item{disagreement_rows}{the most cases the median disagreement is
    counted on (spread evenly over the rows).}
  \item{scale_in_place}{whether a run may scale a basis that the fit made
    itself where it is, instead of a copy (the same model, less memory).}
  \item{broken_link, broken_response}{a run whose linear predictor exceeds
    \code{broken_link} (classification) or \code{broken_response} times the
    largest |y| (regression) broke down numerically.}
  \item{interpolation_share, interpolation_noise}{a regression fit that
    keeps this share of the cases with a noise estimate below this share of
    the spread of y interpolates.}
  \item{cycling_deletions, cycling_share}{a run that reaches its limit with
    at least this many deletions (and this share of its iterations) cycles.}
  \item{cycling_cases}{the most cases on which such a run counts as cycling,
    with its lambda moved and the model fitted again; on more cases the
    run's \code{velbrook_iteration_limit} warning says it reached the limit
    still adding and deleting, and nothing is fitted again.}
  \item{min_gain_per_case, gain_patience}{a training run also stops once its
    best action has gained less than \code{min_gain_per_case} in log
    marginal likelihood per training case for \code{gain_patience}
    iterations in a row, so that larger data do not grow the model for ever
    smaller gains. \code{NA}, the default, takes 1e-4 for classification
    on more than 4000 cases and 0 otherwise; \code{0} stops by \code{min_delta_log_alpha}
    (the change of the precisions) alone, as before.}
  \item{refresh_every}{how many actions a classification run takes between
    full refreshes of its posterior mode: in between, an action updates the
    posterior and every candidate's factors in closed form at the
    curvature of the latest refresh, at a fraction of a refresh's cost; a
    run about to stop, or at its limit, refreshes first, so that its stop
    is decided and its model reported at the mode. \code{NA}, the default,
    takes 20 for classification on more than 400 cases, otherwise 1; \code{1} refreshes after every action, the
    run as before. A regression run's updates are exact and it has nothing
    to refresh.}
  \item{candidate_gram}{\code{TRUE}: a regression run forms the Gram matrix
    of its candidate columns once (an N x M x M product, M x M doubles) and
    reads from it what each addition and each refresh after a noise update
    would otherwise sum over the cases; the same model to rounding. Pays
    for long runs on many cases; \code{FALSE}, the default, sums over the
    cases as before. Classification runs weigh their sums by the curvature
    and do not use it.}
  \item{products}{how a training run computes its large matrix products:
    \code{"blas"} through R's BLAS, \code{"own"} through the package's
    own cache-blocked kernels (chosen for the processor when the package
    loads), \code{"auto"} (the default) the own kernels where R uses the
    reference BLAS (see \code{\link{velbrook_blas}}), on which a 2000-case
    fit takes about 13 times as long, and the BLAS otherwise. The two
    agree to rounding: the same basis functions and iterations, weights
    to about 1e-10. The \code{.C} routines always use the BLAS.}
  \item{multiclass}{how a fit of more than two classes is made of
    two-class models: \code{"rest"}, one model per class against the
    rest, trained on every case, the probabilities normalised;
    \code{"pairs"}, one model per pair of classes, trained on the cases of
    those two classes alone, their pairwise probabilities coupled into
    class probabilities (the second method of Wu, Lin and Weng, 2004);
    \code{"auto"} (the default) the package's choice, which is
    \code{"rest"} (see \code{\link{velbrook_defaults}}). A fit of
    pairs holds \eqn{L(L-1)/2} models for \eqn{L} classes; its
    \code{type = "link"} is the log odds of each pair's first class
    against its second, and \code{\link{cv.velbrook}} calibrates it by one
    temperature of those links before the coupling. Two classes are one
    model either way.}
  \item{target_digits}{significant digits of a regression's targets in the
    units of their spread.}
  \item{qr_tol, gram_pivot}{the pivoted QR's tolerance that drops dependent
    feature columns, and the smallest Cholesky diagonal of their Gram matrix
    that settles their independence without it.}
  \item{selection_extensions}{how far \code{cv.velbrook} extends the grid
    past a winning edge.}
  \item{selection_narrow}{how many of the best candidates by the evidence
    cross-validation decides among.}
  \item{log_loss_floor}{the smallest probability a held-out log loss
    scores.}
  \item{calibration_prior}{the prior precision of a calibration's
    parameters.}
  \item{predict_chunk_rows}{rows of new cases whose kept columns are formed
    at a time for the variance of their link.}
}
\value{A list of class \code{"velbrook_control"}.}
\seealso{\code{\link{velbrook_defaults}}}
\examples{
ctl <- velbrook_control(lambda_retries = 0L)
fit <- velbrook(activity ~ ., data = fingerprints[1:120, ], control = ctl)
fit$control$lambda_retries
}
