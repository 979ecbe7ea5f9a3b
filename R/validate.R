# A fit object may come from a file, written by another version of the
# package or edited by hand. Prediction and printing check the parts they
# rely on first, so that a damaged object stops with a message saying what
# is wrong instead of predicting something else without a word.

check_fit <- function(object, arg = "object") {
  problem <- fit_problem(object)
  if (!is.null(problem))
    stop(gettextf("'%s' is not a usable velbrook fit: %s; fit the model again",
                  arg, problem), call. = FALSE)
  invisible(object)
}

# What is wrong with a fit object, or NULL.
fit_problem <- function(f) {
  is_count <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) &&
    v >= 1 && v == round(v)
  is_real_matrix <- function(v) is.matrix(v) && is.numeric(v) && all(is.finite(v))
  if (!is.list(f)) return("it is not a list")
  if (!(is.character(f$likelihood) && length(f$likelihood) == 1L &&
        f$likelihood %in% c("bernoulli", "gaussian")))
    return("its likelihood is neither \"bernoulli\" nor \"gaussian\"")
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
  if (f$likelihood == "bernoulli") {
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
