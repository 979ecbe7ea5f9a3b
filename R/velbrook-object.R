# The fit object: one constructor, one validator.
#
# A "velbrook" fit is a list with these parts (each set here or by the
# training in R/train.R, fit_models()):
#   likelihood, levels, y, n_cases      the family, the classes of the fit
#                                       (NULL for regression), the response
#   index, weights                      relevance vectors (case numbers, or
#                                       basis columns) and their weights,
#                                       one column per model
#   feature_index, feature_weights      selected feature columns (numbers
#                                       among kernel$feature_index)
#   bias, bias_weights                  the constant and its weights
#   linear.predictors, link_variance    the training cases' link and its
#                                       posterior variance
#   runs, log_ml, noise_std, posterior  the runs' table, evidence, noise
#                                       level and weight posteriors
#   multiclass                          for more than two classes, "rest"
#                                       (a model per class) or "pairs" (a
#                                       model per pair, R/multiclass.R)
#   control                             the run's settings and the
#                                       velbrook_control() constants
#   candidates                          the candidate cases (absent: all)
#   case_weights, class_weights         the weights of the training cases
#                                       (class weights included) and the
#                                       class weights given (absent: every
#                                       case counted once)
#   call, kernel                        the call and the model's spec (type
#                                       "aitchison-aitken" or "basis")
#   response_levels, response_from_character
#   vectors, vector_names, feature_names
# cv.velbrook() adds `calibration` and `average`; the default fit's column
# choice adds `column_choice`.

# The fit from the gathered runs `models` (fit_models()), its call, kernel
# spec, encoded training cases (NULL for a basis) and response, and the
# candidate cases `candidates` (NULL: all).
new_velbrook <- function(models, call, kernel, train_x, response, candidates = NULL) {
  fit <- models
  fit$candidates <- candidates
  fit$call <- call
  fit$kernel <- kernel
  fit$response_levels <- response$all_levels
  fit$response_from_character <- isTRUE(response$from_character)
  if (!is.null(train_x)) {
    fit$vectors <- case_rows(train_x, fit$index, kernel$kernel_columns %||% seq_len(ncol(train_x)))
    names_of <- rownames(train_x)
  } else {
    names_of <- kernel$names
  }
  fit$vector_names <- if (is.null(names_of)) as.character(fit$index) else names_of[fit$index]
  if (!is.null(kernel$feature_index))
    fit$feature_names <- colnames(train_x)[kernel$feature_index][fit$feature_index] %||%
      as.character(kernel$feature_index[fit$feature_index])
  class(fit) <- "velbrook"
  fit
}

# A fit object may come from a file, written by another version of the
# package or edited by hand. Prediction and printing check the parts they
# rely on first, so that a damaged object stops with a message saying what
# is wrong instead of predicting something else without a word.
validate_velbrook <- function(object, arg = "object") {
  problem <- fit_problem(object)
  if (!is.null(problem))
    stop(gettextf("'%s' is not a usable velbrook fit: %s; fit the model again",
                  arg, problem), call. = FALSE)
  invisible(object)
}

check_fit <- validate_velbrook

# What is wrong with a fit object, or NULL. Every part that prediction,
# printing and the methods read is checked here, so that an edited or
# damaged fit stops with what is wrong before anything computes with it
# (a native pass would refuse it in its own words, or R compute NA).
fit_problem <- function(f) {
  is_count <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) &&
    v >= 1 && v == round(v)
  is_real_matrix <- function(v) is.matrix(v) && is.numeric(v) && all(is.finite(v))
  is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)
  if (!is.list(f)) return("it is not a list")
  if (!(is.character(f$likelihood) && length(f$likelihood) == 1L &&
        f$likelihood %in% family_names()))
    return(gettextf("its likelihood is neither %s",
                    paste(dQuote(family_names(), FALSE), collapse = " nor ")))
  family <- velbrook_family(f$likelihood)
  k <- f$kernel
  if (!is.list(k) || !(is.character(k$type) && length(k$type) == 1L &&
                       k$type %in% c("aitchison-aitken", "basis")))
    return("its kernel has no known type")
  idx <- f$index
  if (!is.numeric(idx) || anyNA(idx) || any(idx < 1) || any(idx != round(idx)))
    return("its index of relevance vectors is not a vector of case numbers")
  w <- f$weights
  if (!is_real_matrix(w) || nrow(w) != length(idx) || ncol(w) < 1L)
    return("its weights are not a finite matrix with one row per relevance vector")
  if (!(is.numeric(f$bias_weights) && length(f$bias_weights) == ncol(w) &&
        all(is.finite(f$bias_weights))))
    return("its bias weights do not match its weights")
  if (!is_flag(f$bias))
    return("it does not say whether it has a bias (TRUE or FALSE)")
  if (!f$bias && any(f$bias_weights != 0))
    return("it says it has no bias, yet its bias weights are not 0")
  lp <- f$linear.predictors
  if (!(is.matrix(lp) && is.numeric(lp) && ncol(lp) == ncol(w)))
    return("its linear predictors do not match its weights")
  if (!is_count(f$n_cases) || nrow(lp) != f$n_cases)
    return("its number of cases does not match its linear predictors")
  if (family$classifies) {
    lev <- f$levels
    mc <- f$multiclass
    if (!(is.null(mc) || (is.character(mc) && length(mc) == 1L && mc %in% c("rest", "pairs"))))
      return("its way of combining models of more than two classes is neither \"rest\" nor \"pairs\"")
    pairs <- identical(mc, "pairs")
    if (!(is.character(lev) && !anyNA(lev) && !anyDuplicated(lev) &&
          (if (ncol(w) == 1L) length(lev) == 2L && !pairs
           else if (pairs) length(lev) > 2L && ncol(w) == choose(length(lev), 2L)
           else length(lev) == ncol(w) && ncol(w) > 2L)))
      return(gettextf("its class levels do not match its weights (%s)",
                      if (ncol(w) == 1L) "a model of two classes needs two levels"
                      else if (pairs) gettextf("one model per pair of classes needs %d models for its %d levels",
                                               choose(length(lev), 2L), length(lev))
                      else gettextf("one model per class needs %d levels", ncol(w))))
    if (!(is.factor(f$y) && identical(levels(f$y), lev) && length(f$y) == f$n_cases))
      return(gettextf("its likelihood \"%s\" (classification) does not match its response, which is no factor of its %d classes",
                      f$likelihood, length(lev)))
  } else {
    if (ncol(w) != 1L) return("a regression fit has one column of weights")
    if (!is.null(f$levels) || !(is.numeric(f$y) && length(f$y) == f$n_cases))
      return(gettextf("its likelihood \"%s\" (regression) does not match its response, which is no numeric vector of its %d cases",
                      f$likelihood, as.integer(f$n_cases)))
    if (!(is.numeric(f$noise_std) && length(f$noise_std) == 1L && is.finite(f$noise_std) &&
          f$noise_std > 0))
      return("its noise standard deviation is not a positive number")
  }
  problem <- case_weights_problem(f, family)
  if (!is.null(problem)) return(problem)
  fidx <- f$feature_index %||% integer()
  fw <- f$feature_weights %||% matrix(0, 0L, ncol(w))
  offered <- length(k$feature_index)
  if (!(is.numeric(fidx) && !anyNA(fidx) && all(fidx >= 1 & fidx <= offered) &&
        all(fidx == round(fidx)) && is_real_matrix(fw) && nrow(fw) == length(fidx) &&
        ncol(fw) == ncol(w)))
    return("its selected features and their weights do not match the features it was offered")
  problem <- posterior_problem(f, length(idx) + length(fidx) + f$bias, ncol(w))
  if (!is.null(problem)) return(problem)
  problem <- kernel_problem(f, k, idx, is_count, is_real_matrix, is_flag)
  if (!is.null(problem)) return(problem)
  problem <- calibration_problem(f$calibration, family, ncol(w), is_count, is_flag,
                                 identical(f$multiclass, "pairs"))
  if (!is.null(problem)) return(problem)
  average_problem(f)
}

# The weights of the training cases (predict() does not read them; print,
# summary and update() do): one per case, finite, none negative, not all 0,
# and class weights only of a classification's classes.
case_weights_problem <- function(f, family) {
  cw <- f$case_weights
  if (!is.null(cw) && !(is.numeric(cw) && is.null(dim(cw)) && length(cw) == f$n_cases &&
                        all(is.finite(cw)) && all(cw >= 0) && any(cw > 0)))
    return("its case weights are not one finite weight per case, none negative and not all 0")
  k <- f$class_weights
  if (!is.null(k) && !(family$classifies && is.numeric(k) && !is.null(names(k)) &&
                       all(names(k) %in% f$levels) && all(is.finite(k)) && all(k >= 0)))
    return("its class weights are not finite weights named by its classes")
  if (!is.null(k) && is.null(cw)) return("it has class weights but no case weights")
  NULL
}

# The posterior of the weights, one per model (NULL for a fit of a version
# that kept none): positions among the `width` kept columns (vectors,
# features, the constant), and their covariance; the training link's
# variance. A fit on a basis that training multiplied by powers of two keeps
# the posterior on those columns (its kernel's `exponents`). A Gaussian fit
# of a y beyond some 1e154 has covariances beyond the range of doubles (they
# scale with the square of y): infinite entries, and a training variance
# that is then not a number, are its own, but no NA is.
posterior_problem <- function(f, width, models) {
  post <- f$posterior
  if (is.null(post)) return(NULL)
  if (!(is.list(post) && length(post) == models))
    return("its posterior does not hold one part per model")
  for (j in seq_along(post)) {
    r <- post[[j]]
    at <- r$position
    s <- r$sigma
    if (!(is.list(r) && is.numeric(at) && !anyNA(at) && all(at >= 1 & at <= width) &&
          all(at == round(at)) && !anyDuplicated(at)))
      return(gettextf("the posterior of model %d does not place its weights among the %d kept columns",
                      j, width))
    if (!(is.matrix(s) && is.numeric(s) && nrow(s) == length(at) && ncol(s) == length(at) &&
          !anyNA(s)))
      return(gettextf("the posterior covariance of model %d is not a %d x %d matrix of numbers",
                      j, length(at), length(at)))
  }
  beyond <- any(vapply(post, function(r) any(is.infinite(r$sigma)), logical(1)))
  v <- f$link_variance
  if (!is.null(v) && !(is.matrix(v) && is.numeric(v) && all(dim(v) == dim(f$linear.predictors)) &&
                       all(v[!is.na(v)] >= 0) && (beyond || !anyNA(v))))
    return("the variance of its training link is not a matrix of non-negative numbers like its linear predictors")
  NULL
}

kernel_problem <- function(f, k, idx, is_count, is_real_matrix, is_flag) {
  if (k$type == "basis") {
    if (!is_count(k$n_columns)) return("its kernel has no number of basis columns")
    if (any(idx > k$n_columns)) return("its relevance vectors lie outside its basis")
    if (!is.null(k$names) && !(is.character(k$names) && length(k$names) == k$n_columns))
      return("its basis column names are not one per basis column")
    e <- k$exponents
    if (!is.null(e) && !(is.numeric(e) && length(e) == k$n_columns && !anyNA(e) &&
                         all(e == round(e)) && all(abs(e) <= 1100)))
      return("the powers of two of its basis columns are not one whole number per column")
    return(NULL)
  }
  # A fit without relevance vectors never evaluates its kernel, and may
  # carry no lambda (NA).
  if (!(is.numeric(k$lambda) && length(k$lambda) == 1L &&
        (if (is.na(k$lambda)) !length(idx) else k$lambda > 0 && k$lambda <= 1)))
    return(gettextf("its kernel lambda is %s, not a number in (0, 1]",
                    if (length(k$lambda) == 1L) format(k$lambda) else "missing"))
  if (!is_flag(k$scaled))
    return("its kernel does not say whether it is scaled (TRUE or FALSE)")
  if (!is_count(k$n_features)) return("its kernel has no number of features")
  enc <- k$encoding
  if (!(is.list(enc) && is.character(enc$type) && length(enc$type) == 1L &&
        enc$type %in% c("matrix", "data.frame") &&
        length(enc$features) %in% c(0L, k$n_features)))
    return("its encoding of the inputs is missing or does not match its features")
  in_features <- function(v) is.numeric(v) && !anyNA(v) && all(v >= 1 & v <= k$n_features) &&
    all(v == round(v))
  if (!is.null(k$kernel_columns) && !(in_features(k$kernel_columns) && length(k$kernel_columns)))
    return("its kernel's columns are not features of its inputs")
  if (!is.null(k$feature_index) && !in_features(k$feature_index))
    return("its offered feature columns are not features of its inputs")
  v <- f$vectors
  width <- if (is.null(k$kernel_columns)) k$n_features else length(k$kernel_columns)
  if (!(is_real_matrix(v) && nrow(v) == length(idx) && ncol(v) == width &&
        all(v == 0 | v == 1)))
    return("its relevance vectors are not a 0/1 matrix with one row per vector and one column per feature")
  NULL
}

# cv.velbrook()'s calibration, as its family made it (R/family-*.R).
calibration_problem <- function(cal, family, models, is_count, is_flag, pairs = FALSE) {
  if (is.null(cal)) return(NULL)
  finite_number <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v)
  ok <- is.list(cal) && is.character(cal$type) && length(cal$type) == 1L &&
    is_count(cal$n) && is_count(cal$folds)
  if (ok && family$classifies) {
    # A fit of pairs has one temperature (an offset of 0).
    link <- function(par) is.list(par) && finite_number(par$a) &&
      is.numeric(par$b) && length(par$b) == (if (pairs) 1L else models) && all(is.finite(par$b))
    # Two classes a temperature, more classes a multinomial logistic, pairs
    # of classes a temperature before the coupling; a calibration of before
    # the choice of a scale always scales.
    ok <- ((cal$type == "multinomial" && models > 1L && !pairs) ||
           (cal$type == "pairs" && pairs) || (cal$type == "binary" && models == 1L)) &&
      link(cal$plain) && link(cal$moderated) && (is.null(cal$scaled) || is_flag(cal$scaled)) &&
      is_flag(cal$default_moderated) && is.matrix(cal$log_loss) && is.numeric(cal$log_loss) &&
      all(c("uncalibrated", "calibrated") %in% rownames(cal$log_loss)) &&
      all(c("plain", "moderated") %in% colnames(cal$log_loss))
  } else if (ok) {
    z <- cal$abs_z
    ok <- cal$type == "gaussian" && finite_number(cal$noise_std) && cal$noise_std > 0 &&
      finite_number(cal$scale) && cal$scale > 0 && is.numeric(z) && length(z) == cal$n &&
      all(is.finite(z)) && all(z >= 0) && !is.unsorted(z)
  }
  if (!ok)
    return(gettextf("its calibration is not one that cv.velbrook() makes for a %s fit%s",
                    if (family$classifies) "classification" else "regression",
                    ""))
  NULL
}

# cv.velbrook()'s average: members that are fits of the same classes, and
# one weight per fit (this one first), non-negative and summing to 1.
average_problem <- function(f) {
  avg <- f$average
  if (is.null(avg)) return(NULL)
  if (!(is.list(avg) && is.list(avg$members) && length(avg$members) >= 1L))
    return("its average holds no member fits")
  for (j in seq_along(avg$members)) {
    m <- avg$members[[j]]
    problem <- if (!is.list(m)) "it is not a list" else fit_problem(m)
    if (is.null(problem) && !(identical(m$likelihood, f$likelihood) && identical(m$levels, f$levels)))
      problem <- "its likelihood or classes differ from the fit's"
    if (!is.null(problem))
      return(gettextf("member %d of its average is not usable (%s)", j, problem))
  }
  wt <- avg$weights
  if (!(is.numeric(wt) && length(wt) == length(avg$members) + 1L && all(is.finite(wt)) &&
        all(wt >= 0) && abs(sum(wt) - 1) < 1e-8))
    return(gettextf("its average weights are not %d non-negative numbers that sum to 1",
                    length(avg$members) + 1L))
  NULL
}
