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
#   control                             the run's settings and the
#                                       velbrook_control() constants
#   candidates                          the candidate cases (absent: all)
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
    fit$vectors <- train_x[fit$index, kernel$kernel_columns %||% seq_len(ncol(train_x)),
                           drop = FALSE]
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

# What is wrong with a fit object, or NULL.
fit_problem <- function(f) {
  is_count <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) &&
    v >= 1 && v == round(v)
  is_real_matrix <- function(v) is.matrix(v) && is.numeric(v) && all(is.finite(v))
  if (!is.list(f)) return("it is not a list")
  if (!(is.character(f$likelihood) && length(f$likelihood) == 1L &&
        f$likelihood %in% family_names()))
    return(gettextf("its likelihood is neither %s",
                    paste(dQuote(family_names(), FALSE), collapse = " nor ")))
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
  lp <- f$linear.predictors
  if (!(is.matrix(lp) && is.numeric(lp) && ncol(lp) == ncol(w)))
    return("its linear predictors do not match its weights")
  if (velbrook_family(f$likelihood)$classifies) {
    lev <- f$levels
    if (!(is.character(lev) && length(lev) >= 2L && !anyNA(lev) &&
          (ncol(w) == 1L || ncol(w) == length(lev))))
      return("its class levels do not match its weights")
  } else if (ncol(w) != 1L) {
    return("a regression fit has one column of weights")
  }
  if (k$type == "basis") {
    if (!is_count(k$n_columns)) return("its kernel has no number of basis columns")
    if (any(idx > k$n_columns)) return("its relevance vectors lie outside its basis")
    return(NULL)
  }
  # A fit without relevance vectors never evaluates its kernel, and may
  # carry no lambda (NA).
  if (!(is.numeric(k$lambda) && length(k$lambda) == 1L &&
        (if (is.na(k$lambda)) !length(idx) else k$lambda > 0 && k$lambda <= 1)))
    return(gettextf("its kernel lambda is %s, not a number in (0, 1]",
                    if (length(k$lambda) == 1L) format(k$lambda) else "missing"))
  if (!(is.logical(k$scaled) && length(k$scaled) == 1L && !is.na(k$scaled)))
    return("its kernel does not say whether it is scaled (TRUE or FALSE)")
  if (!is_count(k$n_features)) return("its kernel has no number of features")
  enc <- k$encoding
  if (!(is.list(enc) && is.character(enc$type) && length(enc$type) == 1L &&
        enc$type %in% c("matrix", "data.frame") &&
        length(enc$features) %in% c(0L, k$n_features)))
    return("its encoding of the inputs is missing or does not match its features")
  v <- f$vectors
  width <- if (is.null(k$kernel_columns)) k$n_features else length(k$kernel_columns)
  if (!(is_real_matrix(v) && nrow(v) == length(idx) && ncol(v) == width &&
        all(v == 0 | v == 1)))
    return("its relevance vectors are not a 0/1 matrix with one row per vector and one column per feature")
  NULL
}
