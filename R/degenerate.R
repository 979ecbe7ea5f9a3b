# Fits that are unlikely to be what the user wants say so: each case gives a
# warning of class "velbrook_degenerate_model" whose field `cause` names it,
# with the likely reason and what to try in the message.
#
#   one_basis_function  a run kept a single basis function
#   one_class           the fit predicts one class for every training case
#   below_majority      training accuracy below the share of the largest class
#   interpolation       a Gaussian fit keeps nearly every case with a noise
#                       estimate far below the spread of y
#   cycling             a run reached its limit still adding and deleting
#   numerical           a run's numbers broke down (a log marginal likelihood
#                       that is not finite, or a linear predictor beyond 1e4
#                       for classification)

# The thresholds are velbrook_control()'s (bench/decisions.md#degeneracy-thresholds); the checks that
# differ by likelihood are the family's (`degenerate`).

degenerate_causes <- function(fit) {
  control <- control_of(fit)
  out <- list()
  add <- function(cause, message) out[[length(out) + 1L]] <<- list(cause = cause, message = message)
  runs <- fit$runs
  multi <- nrow(runs) > 1L
  of_run <- function(j) if (multi) gettextf(" of class %s against the rest", sQuote(runs$class[j], FALSE)) else ""
  kernel_fit <- fit$kernel$type == "aitchison-aitken" && !identical(fit$kernel$columns, "features")
  kept <- runs$vectors + (if (is.null(runs$features)) 0L else runs$features) +
    vapply(seq_len(nrow(runs)), function(j) as.integer(fit$bias && fit$bias_weights[j] != 0), integer(1))
  for (j in which(kept <= 1L))
    add("one_basis_function", gettextf(
      "the training run%s kept a single basis function, so its model is nearly constant: %s",
      of_run(j), if (kernel_fit) gettextf(
        "lambda = %s is probably too near 0.5 (every kernel column nearly the same); try a lambda farther from 0.5 or cv.velbrook()",
        format(fit$kernel$lambda, digits = 6))
      else "try other basis columns, the intercept (bias = TRUE) or a smaller min_delta_log_alpha"))
  for (j in which(runs$broken %in% TRUE))
    add("numerical", gettextf(
      "the training run%s broke down numerically (log marginal likelihood %s, linear predictor up to %s): its predictions cannot be trusted; %s",
      of_run(j), format(runs$log_ml[j], digits = 4),
      format(max(abs(fit$linear.predictors[, j])), digits = 3),
      if (kernel_fit) "try a lambda nearer 0.5, columns = \"kernel\", or a larger min_delta_log_alpha"
      else "the basis may have nearly dependent columns, or columns that separate the classes exactly; drop them"))
  for (j in which(!runs$converged &
                  runs$deleted >= pmax(control$cycling_deletions,
                                       control$cycling_share * runs$iterations)))
    add("cycling", gettextf(
      "the training run%s reached its iteration limit while still adding and deleting basis functions (%d additions, %d deletions): %s",
      of_run(j), runs$added[j], runs$deleted[j], if (kernel_fit) gettextf(
        "lambda = %s probably makes the kernel nearly diagonal; try a lambda nearer 0.5, or a larger min_delta_log_alpha",
        format(fit$kernel$lambda, digits = 6))
      else "the basis may have columns that depend linearly on each other; drop them, or try a larger min_delta_log_alpha"))
  family_of(fit)$degenerate(fit, control, kernel_fit, add)
  out
}

check_degenerate <- function(fit) {
  for (d in degenerate_causes(fit))
    velbrook_warning("velbrook_degenerate_model", d$message, cause = d$cause)
  invisible(fit)
}
