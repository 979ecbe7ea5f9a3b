# The package's policy: every default that depends on the data, in one place.
#
# velbrook(), cv.velbrook() and predict() take each data-dependent default
# from the functions of this file and from nothing else, and
# velbrook_defaults() shows the user what they do for a given size of data.
# Each rule's measurements (data, splits, figures and the command that
# reproduces them) are recorded once in bench/decisions.md under the anchor
# that its line names. The technical constants (caps, retry steps,
# degeneracy thresholds, tolerances) are velbrook_control()'s.

# The constants of the rules. Changing one changes fitted results: measure it
# first, on many sets, as bench/decisions.md describes.
policy <- list(
  # Kernel value of two cases at the median disagreement (bench/decisions.md#kernel-target).
  kernel_target = 0.25,
  # Classification columns by cases per encoded 0/1 column n / p: the kernel
  # alone up to 1/2, both choices fitted and the larger evidence kept up to
  # `evidence_upto`, less one nat per kept column above 1
  # (bench/decisions.md#kernel-alone-rule, bench/decisions.md#evidence-choice-below-p,
  # bench/decisions.md#evidence-penalty, bench/decisions.md#evidence-choice-limit).
  kernel_alone_upto = 0.5,
  evidence_upto = 10,
  evidence_penalty_above = 1,
  evidence_penalty = 1,
  # Candidate columns: every case up to `threshold`, then a share of the
  # cases clamped to threshold..count (bench/decisions.md#candidate-count).
  candidate_threshold = 250L,
  candidate_share = 0.25,
  candidate_count = 500L,
  # cv.velbrook()'s selection mode by cases (bench/decisions.md#select-auto).
  few_cases = 150L,
  many_cases = 1000L,
  # Folds: 10 for more than two classes where cross-validation selects, else
  # 5 (bench/decisions.md#default-nfolds).
  folds = 5L,
  many_class_folds = 10L,
  # Starting grids as kernel values at the median disagreement
  # (bench/decisions.md#starting-grid).
  grid = list(held_out = c(0.12, 0.25, 0.5, 0.75, 0.9),
              peaked = c(0.05, 0.12, 0.25, 0.5)),
  # Candidates averaged for two classes (bench/decisions.md#average).
  average_two_classes = 2L,
  # A Gaussian run's starting noise level, as a share of the spread of y
  # (bench/decisions.md#noise-start).
  noise_share = 0.1,
  # The kernel's attributes chosen for classification up to `relevance_upto`
  # cases and `relevance_attributes` attributes, searched on at most
  # `relevance_rows` cases with at most `relevance_fits` fits (a step drops
  # the share `relevance_share` of the attributes left, at least one; the
  # search stops once its merit falls `relevance_fall` nats below the best),
  # checked on `relevance_folds` folds: kept when better in out-of-fold log
  # loss by `relevance_margin` standard errors
  # (bench/decisions.md#attribute-relevance).
  relevance_upto = 1000L,
  relevance_attributes = 100L,
  relevance_rows = 500L,
  relevance_fits = 150L,
  relevance_share = 0.25,
  relevance_fall = 20,
  relevance_folds = 5L,
  relevance_margin = 1,
  # A classification run also stops once its best action gains less than
  # this in log marginal likelihood per case, three iterations in a row
  # (bench/decisions.md#gain-per-case), on more than `min_gain_from` cases.
  min_gain_per_case = 1e-4,
  min_gain_from = 4000L,
  # A classification run on more than `refresh_from` cases refreshes its
  # posterior mode every `refresh_every` actions and takes rank-one updates
  # at the latest curvature in between (bench/decisions.md#refresh-every); a
  # regression run's posterior is closed-form and has nothing to refresh.
  refresh_every = 20L,
  refresh_from = 400L,
  # velbrook()'s regression fit calibrates its predictive sd on this many
  # folds of its own cases, up to `fit_folds_upto` cases
  # (bench/decisions.md#regression-intervals).
  fit_folds = 10L,
  fit_folds_upto = 2000L,
  # The kernel's eigenbasis (R/basis.R): the kernel values at the median
  # disagreement whose lambdas its fit tries, kept by the evidence; and
  # cv.velbrook()'s guard, which weighs it up to `eigen_upto` cases and takes
  # it over the case basis only where its out-of-fold log loss is lower by
  # more than `eigen_margin` standard errors of the paired per-case
  # difference (bench/decisions.md#eigenbasis).
  eigen_targets = c(0.05, 0.12, 0.25, 0.5),
  eigen_upto = 1000L,
  eigen_margin = 0.5)

# ------------------------------------------------------------ the rules
# Each takes what the rule depends on and nothing else.

classifies <- function(likelihood) velbrook_family(likelihood)$classifies

# The kernel parameter putting two cases at `disagreement` at kernel value
# `target` (bench/decisions.md#kernel-target), capped so that the kernel is never diagonal.
lambda_for_target <- function(target, disagreement, control = velbrook_control())
  min(stats::plogis(-log(target) / max(disagreement, 1)), control$lambda_cap)

# The stopping threshold for a run of `n` cases on `m` basis columns
# (bench/decisions.md#stopping-threshold-classification,
# bench/decisions.md#stopping-threshold-regression).
# Each family gives the range of N x M over which the threshold rises from
# 1e-3 to 1 on the log scale (`threshold_range`; c(0, 0): 1 at every size).
default_threshold <- function(likelihood, n, m) {
  r <- log10(velbrook_family(likelihood)$threshold_range)
  if (!all(is.finite(r))) return(1)
  at <- min(max((log10(max(n * m, 1)) - r[1L]) / (r[2L] - r[1L]), 0), 1)
  10^(-3 + 3 * at)
}

# The tolerance on the gain per case (bench/decisions.md#gain-per-case):
# classification runs on more than `min_gain_from` cases only (below, the
# test stopped a parity concept on its plateau and gained nothing); a
# regression run keeps the change of ln alpha alone, whose threshold rises
# with the size already.
default_min_gain <- function(likelihood, n)
  if (classifies(likelihood) && n > policy$min_gain_from) policy$min_gain_per_case else 0

# Actions between full refreshes of a classification run's posterior mode
# (bench/decisions.md#refresh-every), on more than `refresh_from` cases: below,
# a refresh costs little beside the rest of a fit, which takes milliseconds.
# 1 (every action) otherwise, and for a regression run, whose closed-form
# updates are exact.
default_refresh_every <- function(likelihood, n)
  if (classifies(likelihood) && n > policy$refresh_from) policy$refresh_every else 1L

# The columns of a default fit (bench/decisions.md#default-columns): `columns` the one fitted,
# or with `choose` the choices fitted side by side and kept by the evidence
# less `penalty` nats per kept column.
default_columns <- function(likelihood, n, p, basis = FALSE) {
  if (basis || !classifies(likelihood)) return(list(columns = "kernel"))
  if (n <= policy$kernel_alone_upto * p) return(list(columns = "kernel"))
  if (n <= policy$evidence_upto * p)
    return(list(columns = "both", choose = c("kernel", "both"),
                penalty = if (n > policy$evidence_penalty_above * p) policy$evidence_penalty else 0))
  list(columns = "both")
}

# Whether the default fit chooses the attributes its kernel compares cases
# on (R/relevance.R, bench/decisions.md#attribute-relevance): for
# classification with the default lambda, candidates, columns and kernel
# (the caller of velbrook() names the columns), from two attributes to
# `relevance_attributes`, up to `relevance_upto` cases.
default_relevance <- function(likelihood, n, attributes, settings = list()) {
  if (!classifies(likelihood) || !is.null(settings$lambda) || !is.null(settings$kernel_columns) ||
      !is.null(settings$candidates))
    return(FALSE)
  attributes >= 2L && attributes <= policy$relevance_attributes && n <= policy$relevance_upto
}

# The number of candidate columns for `n` cases (bench/decisions.md#candidate-count).
default_candidate_number <- function(n) {
  if (n <= policy$candidate_threshold) return(as.integer(n))
  as.integer(min(max(policy$candidate_threshold, floor(policy$candidate_share * n)),
                 policy$candidate_count))
}

# cv.velbrook()'s selection mode (bench/decisions.md#select-auto).
default_select <- function(likelihood, n) {
  if (!classifies(likelihood)) return("cv")
  if (n < policy$few_cases) "both" else if (n > policy$many_cases) "evidence" else "cv"
}

# cv.velbrook()'s number of folds (bench/decisions.md#default-nfolds), one
# case per fold at most.
default_nfolds <- function(likelihood, classes, n)
  min(if (classifies(likelihood) && classes > 2L && n >= policy$few_cases &&
          n <= policy$many_cases) policy$many_class_folds else policy$folds, n)

# cv.velbrook()'s candidate columns (bench/decisions.md#column-choices).
default_column_choices <- function(select)
  c("kernel", "both", if (select == "evidence") subset_choices)

# The starting grid's kernel values for a selection mode (bench/decisions.md#starting-grid).
default_grid_targets <- function(select, likelihood)
  policy$grid[[if (select == "evidence" || !classifies(likelihood)) "peaked" else "held_out"]]

# The number of candidates cv.velbrook() averages (bench/decisions.md#average).
default_average <- function(likelihood, classes)
  if (classifies(likelihood) && classes == 2L) policy$average_two_classes else 1L

# Whether predict() moderates probabilities of a fit without a calibration
# (bench/decisions.md#moderation): two classes yes, more classes no.
default_moderated <- function(n_models) n_models == 1L

# Which fits cv.velbrook() calibrates (bench/decisions.md#calibration): every
# one; two classes too, since their choice of probabilities
# (bench/decisions.md#probability-choice).
default_calibrated <- function(likelihood, n_models) TRUE

# The folds on which velbrook() calibrates its fit, 0 for none
# (bench/decisions.md#regression-intervals): regression fits of up to
# `fit_folds_upto` cases.
default_fit_folds <- function(likelihood, n)
  if (!classifies(likelihood) && n <= policy$fit_folds_upto) min(policy$fit_folds, n) else 0L

# How a fit of more than two classes is made (R/multiclass.R,
# bench/decisions.md#multiclass): one model per class against the rest.
default_multiclass <- function(classes, n) "rest"

# How a fit of more than two classes is made (R/multiclass.R,
# bench/decisions.md#multiclass): one model per class against the rest.
default_multiclass <- function(classes, n) "rest"

# Whether cv.velbrook() weighs the kernel's eigenbasis against the case
# basis it selected (R/basis.R, bench/decisions.md#eigenbasis): for
# classification of up to `eigen_upto` cases (above, on the sets of
# thousands of cases, its Nystrom basis on the candidate cases lost to the
# case basis wherever the folds preferred it), when the caller left the
# candidates to the defaults (a caller who names the columns or the grid of
# lambda asks for those candidates; 'basis' = "eigen" adds the eigenbasis).
default_eigenbasis <- function(likelihood, n, candidates_named = FALSE)
  classifies(likelihood) && n <= policy$eigen_upto && !candidates_named

# The guard (bench/decisions.md#eigenbasis): the eigenbasis is taken only
# where its out-of-fold log loss is below the case basis's by more than
# `eigen_margin` standard errors of the paired difference `difference`.
default_eigen_taken <- function(difference, se)
  isTRUE(is.finite(difference) && is.finite(se) && difference < -policy$eigen_margin * se)

# A Gaussian run's starting noise level (bench/decisions.md#noise-start).
default_noise_std <- function(y_scale) policy$noise_share * y_scale

# ------------------------------------------------------------ for the user

velbrook_defaults <- function(n, p, classes = 2L, likelihood = NULL, basis = FALSE) {
  count <- function(v, what, low = 1)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < low || v != round(v))
      stop(gettextf("'%s' must be a whole number of at least %d", what, low), call. = FALSE)
  count(n, "n", 2)
  count(p, "p")
  if (is.null(likelihood)) likelihood <- if (is.null(classes) || classes >= 2) "bernoulli" else "gaussian"
  family <- velbrook_family(likelihood)
  if (family$classifies) count(classes, "classes", 2) else classes <- 0L
  basis <- check_flag(basis, "basis")
  n <- as.integer(n)
  p <- as.integer(p)
  classes <- as.integer(classes)
  n_models <- if (classes > 2L) classes else 1L
  cols <- default_columns(likelihood, n, p, basis)
  candidates <- if (basis) NA_integer_ else default_candidate_number(n)
  m <- if (basis) NA_integer_ else candidates + 1L
  select <- if (!basis) default_select(likelihood, n)
  out <- list(
    n = n, p = p, classes = classes, likelihood = likelihood, basis = basis,
    kernel_target = if (!basis) policy$kernel_target,
    threshold = if (!is.na(m)) default_threshold(likelihood, n, m)
                else if (all(family$threshold_range == 0)) 1 else NA_real_,
    min_gain_per_case = default_min_gain(likelihood, n),
    refresh_every = default_refresh_every(likelihood, n),
    columns = cols$columns, columns_choice = cols$choose, columns_penalty = cols$penalty,
    candidates = candidates,
    noise_std_share = if (!family$classifies) policy$noise_share,
    select = select,
    nfolds = if (!basis) default_nfolds(likelihood, classes, n),
    column_choices = if (!basis) default_column_choices(select),
    grid = if (!basis) default_grid_targets(select, likelihood),
    average = if (!basis) default_average(likelihood, classes),
    multiclass = if (family$classifies && classes > 2L) default_multiclass(classes, n),
    moderated = if (family$classifies) default_moderated(n_models),
    calibrated = if (!basis) default_calibrated(likelihood, n_models),
    fit_folds = if (!basis) default_fit_folds(likelihood, n))
  class(out) <- "velbrook_defaults"
  out
}

print.velbrook_defaults <- function(x, ...) {
  cat(gettextf("velbrook's defaults for %d cases, %s%s:\n", x$n,
               if (x$basis) "a precomputed basis" else gettextf("%d encoded 0/1 columns", x$p),
               if (!classifies(x$likelihood)) ", regression (Gaussian likelihood)"
               else gettextf(", %d classes (Bernoulli likelihood)", x$classes)))
  rows <- list()
  add <- function(what, value) rows[[length(rows) + 1L]] <<- c(what, value)
  if (!x$basis)
    add("lambda", gettextf("from the cases: kernel value %s at their median disagreement",
                           format(x$kernel_target)))
  add("min_delta_log_alpha",
      if (is.na(x$threshold)) "from 1e-3 to 1 by the basis's size N x M"
      else format(x$threshold, digits = 3))
  add("min_gain_per_case",
      if (x$min_gain_per_case > 0)
        gettextf("%s (gain in log marginal likelihood per case, %d iterations running)",
                 format(x$min_gain_per_case), velbrook_control()$gain_patience)
      else "0 (none)")
  if (!is.null(x$refresh_every) && x$refresh_every > 1L)
    add("refresh_every",
        gettextf("%d (actions between refreshes of the posterior mode)", x$refresh_every))
  if (!classifies(x$likelihood))
    add("noise_std", gettextf("%s sd(y) to start", format(x$noise_std_share)))
  if (!is.null(x$fit_folds))
    add("calibration", if (x$fit_folds > 0L) gettextf("on %d folds of the training cases", x$fit_folds)
                       else "none (cv.velbrook() calibrates)")
  add("columns",
      if (!is.null(x$columns_choice))
        paste0("the kernel alone or with the features, by the log marginal likelihood",
               if (x$columns_penalty > 0) " less one nat per kept column" else "")
      else if (x$columns == "both") "the kernel and the features"
      else if (x$basis) "the basis"
      else "the kernel alone")
  if (!x$basis) {
    add("candidates",
        if (x$candidates >= x$n) "every case" else gettextf("%d spread-out cases", x$candidates))
    add("cv.velbrook(): select", x$select)
    add("cv.velbrook(): nfolds", x$nfolds)
    add("cv.velbrook(): columns", paste(x$column_choices, collapse = ", "))
    add("cv.velbrook(): grid", paste0("kernel values ", paste(format(x$grid), collapse = ", ")))
    add("cv.velbrook(): average", gettextf("%d candidate%s", x$average,
                                           if (x$average == 1L) "" else "s"))
    add("cv.velbrook(): calibrate", if (x$calibrated) "yes" else "no")
  }
  if (!is.null(x$multiclass))
    add("classes", if (x$multiclass == "pairs") "a model per pair of classes, probabilities coupled"
                   else "a model per class against the rest, probabilities normalised")
  if (!is.null(x$moderated))
    add("predict(): moderated", if (x$moderated) "yes (unless a calibration chose)"
                                else "no (unless a calibration chose)")
  tab <- do.call(rbind, rows)
  width <- max(nchar(tab[, 1L]))
  cat(paste0("  ", formatC(tab[, 1L], width = -width), "  ", tab[, 2L], "\n"), sep = "")
  cat("The rules: ?velbrook_defaults.\n")
  invisible(x)
}

# ------------------------------------------------------------ technical constants

velbrook_control <- function(lambda_cap = 0.99, lambda_retries = 3L,
                             lambda_steps = c(farther = 2, nearer = 0.5),
                             disagreement_rows = 400L, scale_in_place = TRUE,
                             broken_link = 1e4, broken_response = 1e6,
                             interpolation_share = 0.8, interpolation_noise = 0.05,
                             cycling_deletions = 5, cycling_share = 0.05,
                             target_digits = 10L, qr_tol = 1e-7, gram_pivot = 1e-3,
                             selection_extensions = 3L, selection_narrow = 3L,
                             log_loss_floor = .Machine$double.eps, calibration_prior = 1,
                             predict_chunk_rows = 10000L,
                             min_gain_per_case = NA_real_,
                             gain_patience = 3L, cycling_cases = 5000L,
                             refresh_every = NA_integer_, candidate_gram = FALSE,
                             products = "auto", multiclass = "auto") {
  positive <- function(v, name, upto = Inf)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0 || v > upto)
      stop(gettextf("velbrook_control(): '%s' must be a single positive number%s", name,
                    if (is.finite(upto)) gettextf(" up to %s", format(upto)) else ""),
           call. = FALSE)
  whole <- function(v, name, low = 0)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < low || v != round(v))
      stop(gettextf("velbrook_control(): '%s' must be a whole number of at least %d", name, low),
           call. = FALSE)
  if (!is.numeric(lambda_cap) || length(lambda_cap) != 1L || !is.finite(lambda_cap) ||
      lambda_cap <= 0.5 || lambda_cap > 1)
    stop("velbrook_control(): 'lambda_cap' must be a number in (0.5, 1]", call. = FALSE)
  whole(lambda_retries, "lambda_retries")
  if (!is.numeric(lambda_steps) || length(lambda_steps) != 2L || !all(is.finite(lambda_steps)) ||
      !(lambda_steps[[1L]] > 1 && lambda_steps[[2L]] > 0 && lambda_steps[[2L]] < 1))
    stop("velbrook_control(): 'lambda_steps' must be two factors, the first above 1 and the second in (0, 1)",
         call. = FALSE)
  whole(disagreement_rows, "disagreement_rows", 2)
  check_flag(scale_in_place, "scale_in_place")
  for (nm in c("broken_link", "broken_response", "qr_tol", "gram_pivot", "log_loss_floor",
               "calibration_prior"))
    positive(get(nm), nm)
  for (nm in c("interpolation_share", "interpolation_noise", "cycling_share"))
    positive(get(nm), nm, 1)
  whole(cycling_deletions, "cycling_deletions")
  whole(target_digits, "target_digits", 1)
  whole(selection_extensions, "selection_extensions")
  whole(selection_narrow, "selection_narrow", 1)
  whole(predict_chunk_rows, "predict_chunk_rows", 1)
  # NA takes the policy's tolerance for the likelihood; 0 keeps the stopping
  # rule of the change of ln alpha alone.
  if (!(is.atomic(min_gain_per_case) && length(min_gain_per_case) == 1L &&
        (is.na(min_gain_per_case) && !is.nan(min_gain_per_case) ||
         is.numeric(min_gain_per_case) && is.finite(min_gain_per_case) &&
         min_gain_per_case >= 0)))
    stop("velbrook_control(): 'min_gain_per_case' must be NA (the default for the likelihood) or a single number, 0 or more",
         call. = FALSE)
  whole(gain_patience, "gain_patience", 1)
  whole(cycling_cases, "cycling_cases")
  check_flag(candidate_gram, "candidate_gram")
  # NA takes the policy's for the likelihood; 1 refreshes a classification
  # run's statistics after every action, the run before rank-one actions.
  if (!(is.atomic(refresh_every) && length(refresh_every) == 1L &&
        (is.na(refresh_every) && !is.nan(refresh_every) ||
         is.numeric(refresh_every) && is.finite(refresh_every) && refresh_every >= 1 &&
         refresh_every == round(refresh_every))))
    stop("velbrook_control(): 'refresh_every' must be NA (the default for the likelihood) or a whole number of at least 1",
         call. = FALSE)
  if (!is.character(products) || length(products) != 1L ||
      !products %in% c("auto", "blas", "own"))
    stop("velbrook_control(): 'products' must be \"auto\", \"blas\" or \"own\"", call. = FALSE)
  # How a fit of more than two classes is made of binary models
  # (R/multiclass.R); "auto" is the policy's (default_multiclass()).
  if (!is.character(multiclass) || length(multiclass) != 1L || !multiclass %in% multiclass_methods)
    stop("velbrook_control(): 'multiclass' must be \"auto\", \"rest\" or \"pairs\"", call. = FALSE)
  structure(list(lambda_cap = as.double(lambda_cap), lambda_retries = as.integer(lambda_retries),
                 lambda_steps = c(farther = as.double(lambda_steps[[1L]]),
                                  nearer = as.double(lambda_steps[[2L]])),
                 disagreement_rows = as.integer(disagreement_rows),
                 scale_in_place = scale_in_place,
                 broken_link = as.double(broken_link), broken_response = as.double(broken_response),
                 interpolation_share = as.double(interpolation_share),
                 interpolation_noise = as.double(interpolation_noise),
                 cycling_deletions = as.double(cycling_deletions),
                 cycling_share = as.double(cycling_share),
                 target_digits = as.integer(target_digits), qr_tol = as.double(qr_tol),
                 gram_pivot = as.double(gram_pivot),
                 selection_extensions = as.integer(selection_extensions),
                 selection_narrow = as.integer(selection_narrow),
                 log_loss_floor = as.double(log_loss_floor),
                 calibration_prior = as.double(calibration_prior),
                 predict_chunk_rows = as.integer(predict_chunk_rows),
                 min_gain_per_case = as.double(min_gain_per_case),
                 gain_patience = as.integer(gain_patience),
                 cycling_cases = as.double(cycling_cases),
                 refresh_every = as.integer(refresh_every),
                 candidate_gram = candidate_gram,
                 products = products, multiclass = multiclass),
            class = "velbrook_control")
}

check_control_object <- function(control) {
  if (!inherits(control, "velbrook_control"))
    stop("'control' must be made by velbrook_control()", call. = FALSE)
  control
}

# The constants of a fit made before fits kept them are the defaults.
control_of <- function(object)
  if (inherits(object$control, "velbrook_control")) object$control else velbrook_control()
