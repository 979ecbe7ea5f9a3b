# Averaging the best few candidates of a model selection. With a few
# hundred cases the held-out log losses of the best candidates lie within a
# standard error of one another, so which one wins is partly the luck of the
# folds, and each is a sparse model that missed something the others kept.
# The average of their probabilities is sharper where they agree and more
# careful where they do not. For more classes each member carries a
# calibration of its own, fitted on its own held-out links, and the average
# is that of the calibrated probabilities (one calibration fitted on the
# chosen candidate's links and applied to another's would not fit it). How
# many are averaged by default is the policy's (default_average(),
# bench/decisions.md#average).

check_average <- function(average, likelihood, n_levels) {
  if (is.null(average)) return(default_average(likelihood, n_levels))
  if (!is.numeric(average) || length(average) != 1L || !is.finite(average) ||
      average < 1 || average != round(average))
    stop("'average' must be a whole number of candidates, 1 or more", call. = FALSE)
  if (average > 1 && !velbrook_family(likelihood)$classifies)
    stop("'average' above 1 is for classification fits: a regression predicts with the best candidate alone",
         call. = FALSE)
  as.integer(average)
}

# The candidates whose fits are averaged, the chosen one first: those with a
# held-out score that are usable (no failed or degenerate fold), by that
# score. Only the chosen one when it has no held-out score (the evidence
# alone selected).
average_members <- function(sel, k) {
  ev <- sel$ev
  scored <- which(!is.na(ev$cv) & is.na(ev$error) &
                    (is.na(ev$degenerate) | !nzchar(ev$degenerate)))
  if (k < 2L || !sel$best %in% scored) return(sel$best)
  others <- setdiff(scored[order(ev$cv[scored])], sel$best)
  c(sel$best, utils::head(others, k - 1L))
}

# The averaged probability of the second class (of each class, a matrix,
# for more classes): the members' probabilities, each as predict() gives it
# (moderated or not, calibrated or not; NULL leaves each member its own
# default, which for more classes is its own calibration's link), weighted.
averaged_probability <- function(object, newdata, moderated, calibrated = NULL) {
  single <- object
  single$average <- NULL
  fits <- c(list(single), object$average$members)
  w <- object$average$weights
  p <- 0
  for (j in seq_along(fits)) {
    pj <- if (is.null(newdata))
            predict(fits[[j]], type = "response", moderated = moderated, calibrated = calibrated)
          else predict(fits[[j]], newdata, type = "response", moderated = moderated,
                       calibrated = calibrated)
    p <- p + w[j] * pj
  }
  p
}

# What an averaged fit says of its members in print() and summary().
describe_average <- function(object) {
  m <- object$average$members
  what <- vapply(m, function(f) {
    k <- f$kernel
    if (is.na(k$lambda %||% NA_real_)) return("the features alone")
    gettextf("lambda = %s%s%s", format(k$lambda, digits = 6),
             if (!is.null(k$kernel_inputs))
               gettextf(" on %d input columns", length(k$kernel_inputs)) else "",
             if (identical(k$columns, "both")) " with the features" else "")
  }, character(1))
  kept <- kept_by_average(object)
  gettextf("Predictions average the probabilities of this fit and %d other candidate%s of the selection (%s), with equal weights; together they keep %d relevance vectors and %d features\n",
           length(m), if (length(m) == 1L) "" else "s", paste(what, collapse = "; "),
           kept$vectors, kept$features)
}

# The distinct cases (relevance vectors) and features that an averaged
# fit's members keep together, or those of a single fit.
kept_by_average <- function(object) {
  fits <- c(list(object), object$average$members)
  cases <- unique(unlist(lapply(fits, function(f) f$index)))
  features <- unique(unlist(lapply(fits, function(f)
    f$kernel$feature_index[f$feature_index])))
  list(vectors = length(cases), features = length(features))
}
