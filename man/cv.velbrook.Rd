\name{cv.velbrook}
\alias{cv.velbrook}
\alias{print.cv.velbrook}
\alias{plot.cv.velbrook}
\alias{predict.cv.velbrook}
\alias{coef.cv.velbrook}
\title{Model Selection: Kernel Parameter and Basis Columns}
\description{
  Chooses the Aitchison-Aitken kernel parameter \code{lambda} and the
  candidate columns (kernel, features or both) of a \code{\link{velbrook}}
  fit: by the log marginal likelihood (the evidence) of one fit per
  candidate on all the cases, by \var{k}-fold cross-validation (held-out log
  loss, or RMS error for regression), or by the evidence to narrow the
  candidates and cross-validation to decide among the best three. The grid
  of \code{lambda} adapts: it extends past an edge where the best point
  sits, and degenerate candidates never win. The fits can run in parallel on
  a cluster of package \pkg{parallel}, or on whatever \code{future::plan()}
  is set (other processes, other machines, a batch scheduler through
  \pkg{future.batchtools}), with the same results.
}
\usage{
cv.velbrook(x, y, lambda = NULL, c = NULL, nfolds = NULL, foldid = NULL,
            cl = NULL, refit = TRUE, select = "auto",
            columns = NULL, calibrate = TRUE, average = NULL,
            chunks = getOption("velbrook.chunks", "auto"), ...)

\method{print}{cv.velbrook}(x, ...)
\method{plot}{cv.velbrook}(x, main = NULL, ...)
\method{predict}{cv.velbrook}(object, newdata, ...)
\method{coef}{cv.velbrook}(object, ...)
}
\arguments{
  \item{x, object}{the cases, as for \code{\link{velbrook}}; for the
    methods, the result of \code{cv.velbrook}.}
  \item{y}{the response, as for \code{\link{velbrook}}.}
  \item{lambda}{a fixed grid of \code{lambda} values from 0.5 to 1 (not
    extended); below 0.5 the kernel is no similarity (see
    \code{\link{aa_kernel}}), and such values are refused.}
  \item{c}{instead (giving both is an error), a fixed grid on the scale
    \eqn{\lambda = 0.5 + c/p}{lambda = 0.5 + c / p} for \eqn{p} features;
    values giving \code{lambda} above 1 are left out. With neither, the
    grid starts from the values that give two cases at the median
    disagreement of the training cases the kernel values 0.12, 0.25, 0.5,
    0.75 and 0.9 where held-out cases decide among classifiers
    (\code{select} \code{"cv"} and \code{"both"}), and 0.05, 0.12, 0.25
    and 0.5 for regression and where the evidence decides alone (see
    \code{\link{velbrook}}). The flat kernels (0.75 and
    0.9) matter on data that an additive model of the features fits well:
    on mlbench's Soybean they gained a point of held-out accuracy and
    lowered its log loss from 0.258 to 0.224 (twenty stratified splits).
    Where the best of them is the
    largest or the smallest \code{lambda} tried, a value beyond it is tried
    (doubling or halving \eqn{\log(\lambda/(1-\lambda))}{log(lambda / (1 - lambda))}),
    up to three times per column choice.}
  \item{nfolds}{the number of folds. Cases are assigned at random (use
    \code{set.seed} to repeat a split), each class spread evenly over the
    folds. The default (\code{NULL}) is 10 for more than two classes with
    150 to 1000 cases, and 5 otherwise (at most one fold per case): with
    many classes some are small,
    and a fold's fit that lacks a fifth of their cases gives held-out links
    less like those of the fit on all the cases, on which the calibration
    is fitted and the candidates are scored. On mlbench's Soybean (19
    classes, 455 training cases, ten stratified splits) ten folds held out
    log loss 0.235 against 0.244 for five, with the same accuracy (0.921)
    and kept columns, in 12 s against 5 s. Where every class is large it
    changes nothing but the time: on DNA's three classes (random training
    subsets of 400 and 800 of its first 2000 rows, held out on the rest)
    accuracy and log loss were the same for both counts.}
  \item{foldid}{instead: the fold of each case, a vector of whole numbers.}
  \item{cl}{\code{NULL} to run serially or on the \code{future::plan()}
    set, or a cluster from \code{parallel::makeCluster} (forked, or a
    socket cluster, possibly on several machines); \pkg{velbrook} must be
    installed on its workers.}
  \item{chunks}{how the fits are grouped into the pieces of work that go
    to a worker at once (one call on \code{cl}, one future on the plan:
    under \pkg{future.batchtools}, one batch job): \code{"fit"}, one fit
    each; \code{"worker"}, one chunk per worker, the fits dealt to them in
    turn; a whole number, chunks of at most that many fits; the default
    \code{"auto"}, \code{"fit"} on \code{cl}; on a multisession,
    multicore or batch plan the plan's workers taken for the whole call
    (see Details), else \code{"fit"} on a plan of a few workers and
    \code{"worker"} on others. Its default comes from
    \code{options(velbrook.chunks = )}. The results are the same whatever
    the grouping (see Details).}
  \item{refit}{\code{TRUE} to return the chosen candidate's fit on all the
    data (made already when the evidence took part).}
  \item{select}{how to choose: \code{"evidence"}, \code{"cv"} or
    \code{"both"} (see Details); the default \code{"auto"} takes
    \code{"cv"} for regression, and for classification \code{"both"} below
    150 cases, \code{"cv"} up to 1000 and \code{"evidence"} above.}
  \item{columns}{the column choices to compare, some of \code{"kernel"},
    \code{"features"} and \code{"both"} (see \code{\link{velbrook}}),
    \code{"selected"} and \code{"selected_both"}; \code{"features"} needs
    no \code{lambda} and is one candidate. \code{"selected"} is the kernel
    on the columns of \code{x} (a factor for all its indicators) whose
    feature columns the best \code{"both"} or \code{"features"} candidate
    selected in its fit on all the cases (\code{kernel_columns} of
    \code{\link{velbrook}}), on a grid of \code{lambda} of its own;
    \code{"selected_both"} the same kernel with the feature columns beside
    it. They need \code{"both"} or \code{"features"} among the choices.
    The default (\code{NULL}) is \code{"kernel"} and \code{"both"}, and
    with selection by the evidence also \code{"selected"} and
    \code{"selected_both"}; the evidence then only narrows to the best
    three, and cross-validation decides among them (on mlbench's DNA, "n"
    against the rest, it ranks the kernels on the selected columns poorly:
    their held-out accuracy was 0.951 where the evidence alone chose 0.944).
    Where cross-validation selects, the subset candidates did not help on the
    benchmark suite (BreastCancer, HouseVotes84, Soybean); their features
    are selected on all the cases, so their folds' scores flatter them.}
  \item{calibrate}{\code{TRUE} to calibrate the returned fit on
    out-of-fold predictions of the chosen candidate (see Details): the class
    probabilities (for two classes the choice of plain or moderated
    probabilities, as they are or with a temperature) and the predictive
    standard deviation and prediction intervals of regression.}
  \item{average}{the number of the best candidates by held-out log loss
    whose fits on all the cases the returned fit averages (its
    probabilities are their mean), for classification fits; \code{NULL},
    the default, takes 2 for two classes and 1 (the chosen candidate alone)
    otherwise. Only candidates scored by cross-validation and not
    degenerate take part, so a selection by the evidence alone gives the
    chosen fit alone. See Details.}
  \item{newdata}{the new cases, as for \code{\link{predict.velbrook}}.}
  \item{main}{the title of the plot.}
  \item{\dots}{for \code{cv.velbrook}, \code{basis}: left out, for
    classification of at most 1000 cases whose candidates (\code{lambda},
    \code{c}, \code{columns}) are left to the defaults, the kernel's
    eigenbasis (\code{velbrook(basis = "eigen")}) is scored on the same
    folds as the chosen candidate and taken where its out-of-fold log loss
    is lower by more than half a standard error of the paired difference;
    \code{"cases"} keeps the case basis, \code{"eigen"} takes the
    eigenbasis. Further arguments of
    \code{\link{velbrook}} (such as \code{bias}, \code{likelihood},
    \code{max_iterations}, \code{min_delta_log_alpha} or
    \code{candidates}), used for every fit (candidates given as indices
    name cases of all the data, and each fit takes those in its training
    part; a number of candidates beyond a training part takes all of its
    cases). They are checked once, before any fit, as
    \code{\link{velbrook}} checks them, and so are the folds: a training
    part (the cases outside a fold) that holds one class only, a constant
    response, a single case, or fewer than two of the candidates given as
    indices is refused, naming \code{foldid}, \code{nfolds} or the class
    of \code{y} with a single case. Arguments are matched by their full
    names only (\code{fold = 3} is refused, not taken for \code{foldid}).
    Case and class weights (\code{weights}, \code{class.weights}, as in
    \code{\link{velbrook}}) are resolved once on all the cases; each
    fold's fit takes the weights of its own cases, the fit on all the cases
    all of them, and the held-out scores of the selection are means
    weighted by the held-out cases' weights (the per-fold table
    \code{folds} and the calibration are not weighted);
    for \code{plot}, graphics arguments (\code{col}, \code{pch},
    \code{ylim}, \code{xlab}, \code{log}, ...) replacing the defaults; for
    \code{predict} and \code{coef}, the arguments of the methods of the
    fit (\code{type}, ...).}
}
\details{
  \strong{The default.} Measured on repeated stratified splits of mlbench's
  BreastCancer, HouseVotes84 and Soybean, 70-case subsets of DNA, MASS's
  Boston and a noisy sinc: with a few hundred cases cross-validation chose
  the candidates of lowest held-out log loss (0.11, 0.12 and 0.26 against
  0.15, 0.19 and 0.30 by the evidence); with a few dozen its folds were too
  small (60\% held-out accuracy against 76\%), and the evidence narrowing
  the candidates did as well as the evidence alone; past a thousand cases a
  fit costs tens of seconds and the evidence alone costs five times less
  than five folds. For regression the evidence grows as the noise estimate
  falls and preferred kernels peaked enough to fit the noise (Boston: RMS
  error 5.0 against 4.3).

  \strong{Evidence.} Every training run ends with the log marginal
  likelihood of its model, the Bayesian model's own criterion of how well
  the basis explains the data; comparing it across candidates costs one fit
  each, with no folds. With \code{select = "evidence"} the candidate of
  largest evidence wins.

  \strong{Cross-validation.} Each pair of fold and candidate is one fit on
  the other folds and one prediction of the held-out fold; these fits are
  the tasks spread over \code{cl}. The held-out predictions of all folds are
  pooled: the log loss is the mean of \eqn{-\log}{-log} of the predicted
  probability of each case's own class (probabilities below
  \code{.Machine$double.eps} count as that, so one confident mistake costs
  at most about 36), the accuracy the share of cases whose most probable
  class is their own, the RMS error that of the pooled predictions. The
  standard errors are the standard deviations of the per-fold scores
  divided by the square root of the number of folds. With \code{select =
  "cv"} the candidate of lowest log loss (RMS error) wins, and it is then
  fitted on all the data; with \code{"both"} the evidence ranks all
  candidates and cross-validation decides among the best three.

  \strong{Averaging.} With a few hundred cases the held-out log losses of
  the best candidates lie within a standard error of one another, so which
  one wins is partly the luck of the folds. A two-class fit therefore
  predicts with the mean of the probabilities of the \code{average} best
  candidates (each fitted on all the cases, the chosen one first; the
  evidence's own fits where it took part). On the benchmark suite (ten
  stratified splits) two against one: BreastCancer held-out accuracy
  0.962 against 0.958 and log loss 0.102 against 0.113, HouseVotes84 0.950
  against 0.943 and 0.145 against 0.173, DNA ("n" against the rest) 0.960
  against 0.951 and 0.137 against 0.142, for about 1.6 times the distinct
  relevance vectors and features; three gained little more (BreastCancer
  0.964, HouseVotes84 0.952) for half as many vectors again. With more
  classes, \code{average} above 1 gives each member a calibration of its
  own, fitted on its own out-of-fold links (see Calibration), and averages
  the calibrated probabilities. On Soybean's 19 classes (ten folds) two
  held out log loss 0.221 against 0.235 alone and accuracy 0.923 against
  0.921, but kept 87 distinct relevance vectors and features against 66
  (with today's grid 0.214 against 0.226 and 0.926 against 0.927, for 79
  against 63), so more classes keep the chosen fit alone unless told; regression always
  does. The fit's own weights (\code{coef}, \code{summary})
  are those of the chosen candidate; its \code{average} field holds the
  other members (\code{members}, each a \code{\link{velbrook}} fit with
  the call that makes it, and their \code{weights}), and
  \code{predict(fit, averaged = FALSE)} predicts with the chosen
  candidate alone.

  \strong{Calibration.} The fit returned is calibrated on out-of-fold
  predictions of the training cases at the chosen candidate: those of the
  cross-validation when it scored that candidate, else (selection by the
  evidence alone) those of \code{nfolds} extra fits at that candidate
  only. Only the training cases given to \code{cv.velbrook} take part. For
  regression the noise level is estimated anew from the held-out residuals
  \eqn{r}{r} (their mean square less the part the link's posterior
  variance \eqn{v}{v} explains) and replaces the fit's own in the
  predictive standard deviation \eqn{\sqrt{v + \sigma^2}}{sqrt(v +
  noise^2)}; prediction intervals at \code{level} take the held-out
  standardised residuals' own quantile (with the finite-sample step of split
  conformal prediction), so that they keep their level where the residuals
  are not Gaussian. With more than two classes the class probabilities are
  a multinomial logistic regression on the one-against-the-rest links
  \eqn{l_k}{l_k}, \eqn{p_k \propto \exp(a l_k + b_k)}{p_k
  proportional to exp(a l_k + b_k)}, fitted with a weak prior towards
  slope 1 and offsets 0 on the plain and on the moderated links; the one with the
  smaller held-out log loss is the default of \code{predict}. With two
  classes four choices are scored by out-of-fold log loss, each scale fitted
  on the other folds: the plain and the moderated probabilities, each as
  they are or with a temperature \eqn{p = \mathrm{plogis}(a l + b)}{p =
  plogis(a l + b)}; \code{print} and \code{summary} name the choice. A
  classification fit of \code{\link{velbrook}} is not calibrated (its
  regression fits are, on folds of their own cases); \code{predict(fit,
  calibrated = FALSE)} gives a calibrated fit's own probabilities and
  intervals.

  A candidate whose fit (on all cases, or on any fold) is degenerate (see
  \code{\link{velbrook}}) is marked in the table and does not win unless
  every candidate is. With \code{select = "cv"} the first fold of every
  candidate is fitted first, and a candidate degenerate (or failed) there
  is not fitted on the other folds, its score left \code{NA}: it could not
  win anyway, and degenerate runs tend to be those that go on to the
  iteration limit (on BreastCancer they took half the time of the
  selection). When no candidate is left, the skipped ones are scored on
  every fold. A fit that fails leaves its candidate unscored, with a
  warning. Cross-validation fits that reach \code{max_iterations} are
  counted in one warning of class \code{"velbrook_iteration_limit"}, which
  names the candidates they belong to by column choice and \code{lambda}
  (fields \code{columns}, \code{lambda}, \code{c_value} and \code{fits},
  the number of limited fits at each, and \code{max_iterations}); fits on
  all the cases in another, with the same fields.

  \strong{Print and plot.} \code{print} shows the table with the size of
  each candidate in words (\code{"1.3 vectors, 19.7 features"}: relevance
  vectors and selected features, means over the folds' fits for
  \code{"cv"}) and what went wrong with it in one column of notes.
  \code{plot} draws each candidate's score against \code{c}, as print
  shows the grid (on a log axis where the grid spans more than a factor of
  four), one line per column choice, the features alone as a horizontal
  line, the chosen candidate at the dotted vertical line: for
  \code{"cv"} the held-out score with its standard error, else the log
  marginal likelihood, with the candidates that cross-validation then
  decided among ringed and labelled with their held-out score and a note
  under the title. Degenerate candidates are crosses; candidates without
  a score are triangles at the foot of the plot, counted in the legend
  with the reason. The legend goes where it covers no point, the y axis
  growing to make room when no corner is free.


  \strong{Parallel work.} With \code{cl}, the tasks go to that cluster,
  one to each free worker. Without it, when \pkg{future.apply} is
  installed and a \code{future::plan()} other than the sequential one is
  set, they go to the plan's workers. A future costs from milliseconds
  (multisession) to seconds (a batch job, queued and polled), more than
  many fits take, so by default (\code{chunks = "auto"}) on a
  multisession, multicore or batch scheduler's plan
  (\pkg{future.batchtools}) the call makes one future per worker, whose
  worker connects back to this session and serves every fit of the call,
  as the workers of \code{cl} do; the fits start as the first worker
  connects. A worker shows it is one of the call's by a random key; the
  session listens on a port between 11000 and 30999 of this machine.
  Where the workers cannot connect (a batch cluster's nodes may not reach
  the login node: \code{options(velbrook.plan_host = )} names the host or
  address they should use; \code{options(velbrook.plan_connect = )} the
  seconds a worker tries, 30), a message says so and the fits go to the
  plan's futures. \code{options(velbrook.plan_workers = FALSE)} goes there
  directly: one chunk of fits per worker with \code{chunks = "worker"},
  one future per fit with \code{chunks = "fit"}. Smaller chunks share
  uneven fits out better (peaked kernels take longest). Each task runs
  on its own L'Ecuyer-CMRG random stream, drawn in advance from the
  session's generator, so for the same \code{set.seed} every way and
  every grouping gives the same folds, the same results and the same
  random numbers afterwards. The refit on all the data, when it has more
  than two classes, spreads its classes over the plan the same way. On a
  Slurm cluster, the whole call run as one job with a multicore plan
  inside saves the jobs' starts; the vignette (\code{vignette("velbrook")})
  shows both ways.

  \strong{Progress.} With \pkg{progressr} installed the tasks report their
  progress through it: nothing is shown unless asked for, as that framework
  has it (\code{progressr::handlers(global = TRUE)} in an interactive
  session, or \code{progressr::with_progress()} around the call; under
  \command{Rscript} progressr also needs \code{options(progressr.enable =
  TRUE)}). The steps come as the fits end: on \code{cl} as each result
  comes back (so too on a plan whose workers serve the call), on a
  cluster plan as each fit of a chunk ends, on a batch plan given chunks
  as each job ends. The refit on all the data, a fit
  of its own, reports its training iterations (see \code{\link{velbrook}}).
  With \code{verbose = TRUE} every fit prints one line when it ends (its
  fold, \code{lambda}, relevance vectors, iterations and time), and the
  refit shows its training trace.

  \code{predict} and \code{coef} use the refit (an error when there is
  none).
}
\value{
  An object of class \code{"cv.velbrook"}, a list with
  \item{table}{a data frame with one row per candidate: \code{columns},
    \code{lambda} and \code{c} (\code{NA} for the features alone; for the
    \code{"selected"} candidates on the number of their 0/1 columns),
    \code{log_ml} (evidence), \code{log_loss}, \code{log_loss_se} and
    \code{accuracy} (classification) or \code{rmse} and \code{rmse_se}
    (regression) where cross-validated, the number of relevance vectors
    \code{vectors} and selected \code{features} (means over the folds for
    \code{"cv"}; in every mode), the causes of a \code{degenerate} fit, whether a fit hit
    the iteration limit (\code{limit_hit}) or failed (\code{failed}), and the
    \code{chosen} one.}
  \item{lambda.min, columns}{the chosen \code{lambda} and column choice.}
  \item{kernel_columns}{the input columns of the \code{"selected"}
    candidates (numbers of columns of \code{x}), or \code{NULL} when there
    were none.}
  \item{input_names}{the names of the columns of \code{x} (\code{NULL}
    when it has none), for printing.}
  \item{folds}{where there was cross-validation, a data frame with one row
    per fit, ordered as the table by column choice and \code{lambda}, then
    by fold: \code{columns}, \code{lambda}, \code{c}, \code{fold}, the
    number of held-out \code{cases}, the held-out \code{log_loss} and
    \code{accuracy} (or \code{rmse}) of that fold alone, \code{vectors},
    \code{features}, \code{iterations} (the most of the fit's
    training runs), \code{limit_hit}, \code{seconds} and \code{error} (the
    message of a failed fit, else \code{NA}); \code{NULL} otherwise.}
  \item{average}{the number of candidates whose probabilities the fit
    averages (1: the chosen one alone).}
  \item{eigenbasis}{where the eigenbasis was weighed, its out-of-fold log
    loss against the case basis's, their difference with its standard
    error, and whether it was taken (\code{taken}); else \code{NULL}.}
  \item{fit}{the chosen candidate's fit on all the data (when
    \code{refit}), with its \code{average} (\code{NULL} when it predicts
    alone; see Details) and its \code{calibration} where one was fitted (else
    \code{NULL}): for regression a list with \code{type = "gaussian"},
    \code{noise_std} (the noise level of the held-out residuals),
    \code{scale} (the root mean square of the standardised held-out
    residuals), \code{abs_z} (their sorted absolute values), \code{n} and
    \code{folds}; for more classes \code{type = "multinomial"},
    \code{plain} and \code{moderated} (each a list of the slope \code{a}
    and the class offsets \code{b}), \code{default_moderated} (which of
    them \code{predict} uses by default), \code{log_loss} (the held-out
    log loss before and after, for each), \code{n} and \code{folds}.}
  \item{select, foldid, likelihood, n_features, call, seconds}{how the
    choice was made, the folds, the likelihood, the number of features, the
    call and the total training time of the selection's fits.}
}
\seealso{\code{\link{velbrook}}; \code{\link{tidy.cv.velbrook}} for the
  table as a tidy data frame.}
\examples{
x <- fingerprints[1:160, -1]
y <- fingerprints$activity[1:160]
sel <- cv.velbrook(x, y)
sel
plot(sel)
mean(predict(sel$fit, fingerprints[161:240, -1], type = "class") ==
     fingerprints$activity[161:240])
set.seed(1)
cv <- cv.velbrook(fingerprints[, -1], fingerprints$activity, c = c(0.5, 1, 2),
                  nfolds = 3, select = "cv", columns = "kernel")
cv$folds[, c("lambda", "fold", "log_loss", "vectors")]
head(predict(cv, fingerprints[, -1], type = "class"))

\donttest{
# Evidence to narrow, cross-validation to decide, on two worker processes
if (requireNamespace("parallel", quietly = TRUE)) {
  cl <- parallel::makeCluster(2)
  set.seed(1)
  both <- cv.velbrook(x, y, select = "both", nfolds = 3, cl = cl)
  parallel::stopCluster(cl)
  both$table
}

# The same on whatever future plan is set, with a progress bar
if (requireNamespace("future.apply", quietly = TRUE) &&
    requireNamespace("progressr", quietly = TRUE)) {
  old <- future::plan(future::multisession, workers = 2)
  progressr::with_progress(
    cv3 <- cv.velbrook(fingerprints[, -1], fingerprints$activity,
                       c = c(0.5, 1, 2), foldid = cv$foldid, select = "cv",
                       columns = "kernel"))
  future::plan(old)
  all.equal(cv$table, cv3$table)
}
}
}
\keyword{classif}
