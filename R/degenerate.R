# Fits that are unlikely to be what the user wants say so: each case gives a
# warning of class "velbrook_degenerate_model" whose field `cause` names it,
# with the likely reason and what to try in the message.
#
#   one_basis_function  a run kept a single basis function
#   one_class           the fit predicts one class for every training case
#   below_majority      training accuracy below the share of the largest class
#   interpolation       a Gaussian fit keeps nearly every case with a noise
#                       estimate far below the spread of y
#   cycling             a run on at most control$cycling_cases cases reached
#                       its limit still adding and deleting (a larger run
#                       that does so is still growing with its data: its
#                       velbrook_iteration_limit warning names the limit,
#                       and no lambda is moved for it)
#   numerical           a run's numbers broke down (a log marginal likelihood
#                       that is not finite, or a linear predictor beyond 1e4
#                       for classification)

# The thresholds are velbrook_control()'s (bench/decisions.md#degeneracy-thresholds); the checks that
# differ by likelihood are the family's (`degenerate`).

# What the kernel's lambda does to the training cases `cases` (the 0/1
# columns the kernel reads): two cases that disagree on the median number d
# of features (at least 1) get the scaled kernel value ((1 - lambda) /
# lambda)^d, against policy$kernel_target at the default lambda. Above it
# the kernel columns are more alike than the default makes them (lambda is
# nearer 0.5 than the default for these cases), below it more peaked
# (farther from 0.5); `side` says which ("nearer", "farther" or "default",
# or "identical" when half the pairs of cases or more are equal). NULL
# without the cases or for a fit without kernel columns.
kernel_reach <- function(fit, cases, control) {
  lambda <- fit$kernel$lambda
  if (is.null(cases) || !is.numeric(lambda) || is.na(lambda)) return(NULL)
  median_d <- median_disagreement(cases, control)
  d <- max(median_d, 1)
  value <- ((1 - lambda) / lambda)^d
  target <- policy$kernel_target
  default <- lambda_for_target(target, d, control)
  # Half the pairs or more identical: no lambda tells those apart.
  side <- if (median_d == 0) "identical"
          else if (isTRUE(abs(lambda - default) <= 1e-9 * default)) "default"
          else if (value > target) "nearer" else "farther"
  list(d = d, value = value, default = default, target = target, side = side)
}

# The words that say where lambda stands for these cases, and which way to
# move it: "lambda = 0.99 is far from 0.5 for these cases: two of them that
# disagree on 1 feature (the median) get kernel value 0.0101 (the default
# lambda, 0.8, gives them 0.25)".
describe_reach <- function(lambda, reach) {
  if (reach$side == "identical")
    return(gettextf("half the pairs of training cases or more are identical, so their kernel columns are copies of one another at any lambda (%s here)",
                    format(lambda, digits = 6)))
  where <- switch(reach$side,
                  nearer = "is too near 0.5 for these cases",
                  farther = "is far from 0.5 for these cases",
                  default = "(the default for these cases)")
  paste0(gettextf("lambda = %s %s: two of them that disagree on %s feature%s (the median) get kernel value %s",
                  format(lambda, digits = 6), where, format(reach$d, digits = 4),
                  if (reach$d == 1) "" else "s", format(reach$value, digits = 3)),
         if (reach$side != "default")
           gettextf(" (the default lambda, %s, gives them %s)", format(reach$default, digits = 6),
                    format(reach$target)))
}

# What to try with lambda after a degenerate fit, by where it stands.
lambda_hint <- function(reach) {
  if (is.null(reach) || reach$side == "default") "another lambda (cv.velbrook() chooses one)"
  else if (reach$side == "identical") "cases that differ more (no lambda tells identical cases apart)"
  else if (reach$side == "nearer") "a lambda farther from 0.5"
  else "a lambda nearer 0.5"
}

# `cases`: the 0/1 training cases that the kernel reads, when at hand (the
# messages then say where lambda stands for them).
degenerate_causes <- function(fit, cases = NULL) {
  control <- control_of(fit)
  out <- list()
  add <- function(cause, message) out[[length(out) + 1L]] <<- list(cause = cause, message = message)
  runs <- fit$runs
  multi <- nrow(runs) > 1L
  of_run <- function(j) if (multi) gettextf(" of class %s against the rest", sQuote(runs$class[j], FALSE)) else ""
  kernel_fit <- fit$kernel$type == "aitchison-aitken" && !identical(fit$kernel$columns, "features")
  reach <- if (kernel_fit) kernel_reach(fit, cases, control)
  kept <- runs$vectors + (if (is.null(runs$features)) 0L else runs$features) +
    vapply(seq_len(nrow(runs)), function(j) as.integer(fit$bias && fit$bias_weights[j] != 0), integer(1))
  for (j in which(kept <= 1L))
    add("one_basis_function", gettextf(
      "the training run%s kept a single basis function, so its model is nearly constant: %s",
      of_run(j), if (kernel_fit) single_function_advice(fit, reach)
      else "try other basis columns, the intercept (bias = TRUE) or a smaller min_delta_log_alpha"))
  for (j in which(runs$broken %in% TRUE))
    add("numerical", gettextf(
      "the training run%s broke down numerically (log marginal likelihood %s, linear predictor up to %s): its predictions cannot be trusted; %s",
      of_run(j), format(runs$log_ml[j], digits = 4),
      format(max(abs(fit$linear.predictors[, j])), digits = 3),
      if (kernel_fit) "try a lambda nearer 0.5, columns = \"kernel\", or a larger min_delta_log_alpha"
      else "the basis may have nearly dependent columns, or columns that separate the classes exactly; drop them"))
  for (j in which(still_adding_and_deleting(runs, control) &
                  fit$n_cases <= (control$cycling_cases %||% Inf)))
    add("cycling", gettextf(
      "the training run%s reached its iteration limit while still adding and deleting basis functions (%d additions, %d deletions): %s",
      of_run(j), runs$added[j], runs$deleted[j], if (kernel_fit) cycling_advice(fit, reach)
      else "the basis may have columns that depend linearly on each other; drop them, or try a larger min_delta_log_alpha"))
  family_of(fit)$degenerate(fit, control, kernel_fit, add, if (kernel_fit) lambda_hint(reach))
  out
}

# The runs that reached their limit while still adding and deleting basis
# functions (bench/decisions.md#degeneracy-thresholds). On few cases that is
# cycling: the same columns go in and out, and a moved lambda fits again in
# little time. On many cases the run is still finding evidence for more
# vectors at the limit; a fit again from scratch at a moved lambda costs a
# whole run or more and keeps no better model (bench/decisions.md#gain-per-case),
# so those runs are only said to have reached the limit.
still_adding_and_deleting <- function(runs, control)
  !runs$converged &
    runs$deleted >= pmax(control$cycling_deletions, control$cycling_share * runs$iterations)

# A kernel run that kept one function: its kernel columns are all nearly the
# same (lambda too near 0.5 for the cases), or each is nearly its own case's
# indicator, which explains nothing the constant does not (too far).
single_function_advice <- function(fit, reach) {
  lambda <- format(fit$kernel$lambda, digits = 6)
  if (is.null(reach))
    return(gettextf("no kernel column at lambda = %s explains the response better than the constant; try another lambda or cv.velbrook()",
                    lambda))
  paste0(describe_reach(fit$kernel$lambda, reach),
         switch(reach$side,
                nearer = ", so every kernel column is nearly the same; try a lambda farther from 0.5 or cv.velbrook()",
                farther = ", so each kernel column marks little more than its own case; try a lambda nearer 0.5 or cv.velbrook()",
                identical = ": the cases carry too little to learn from; try columns = \"both\" for the features themselves",
                default = ", and still no kernel column explains the response better than the constant; try cv.velbrook(), or columns = \"both\" for the features themselves"))
}

# A kernel run that cycled: nearly dependent kernel columns, from a kernel
# that is nearly diagonal or whose columns are nearly alike.
cycling_advice <- function(fit, reach) {
  if (is.null(reach) || reach$side %in% c("default", "identical"))
    return(gettextf("at lambda = %s the kernel columns probably depend on each other nearly linearly; try another lambda (cv.velbrook() chooses one), or a larger min_delta_log_alpha",
                    format(fit$kernel$lambda, digits = 6)))
  paste0(describe_reach(fit$kernel$lambda, reach),
         if (reach$side == "farther")
           ", so the kernel is nearly diagonal; try a lambda nearer 0.5, or a larger min_delta_log_alpha"
         else ", so the kernel columns are nearly alike; try a lambda farther from 0.5, or a larger min_delta_log_alpha")
}

check_degenerate <- function(fit, cases = NULL) {
  for (d in degenerate_causes(fit, cases))
    velbrook_warning("velbrook_degenerate_model", d$message, cause = d$cause)
  invisible(fit)
}
