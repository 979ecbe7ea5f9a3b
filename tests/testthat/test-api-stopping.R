# When a training run stops: the change of ln alpha, the gain in log
# marginal likelihood per case beside it, and what a run that reaches its
# iteration limit leads to.

stop_kernel <- aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)
stop_basis <- cbind(stop_kernel, 1)
stop_labels <- as.double(fp_y == levels(fp_y)[2L])
set.seed(5)
stop_score <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(nrow(fp_x), sd = 0.3)

# One native run, the stopping rule passed as R/native.R passes it: `gain`
# NULL passes none (the entry's run before the rule existed).
stop_run <- function(basis, targets, gain = NULL, patience = NULL, likelihood = 1L,
                     threshold = 1e-3, max_iterations = 1000L, noise_std = 1) {
  rule <- threshold
  if (!is.null(gain)) attr(rule, "min_gain_per_case") <- gain
  if (!is.null(patience)) attr(rule, "gain_patience") <- patience
  out <- NULL
  utils::capture.output(out <- .Call(velbrook:::C_vb_train, basis, as.double(targets),
                                     as.integer(max_iterations), likelihood, noise_std, rule))
  out
}

test_that("a tolerance of 0 trains exactly the run of the change of ln alpha alone", {
  cases <- list(
    list(targets = stop_labels, likelihood = 1L, threshold = 1e-3, noise_std = 1),
    list(targets = stop_labels, likelihood = 1L, threshold = 1, noise_std = 1),
    list(targets = stop_score, likelihood = 0L, threshold = 1e-3, noise_std = 0.3))
  for (case in cases) {
    run <- function(...) stop_run(stop_basis, case$targets, likelihood = case$likelihood,
                                  threshold = case$threshold, noise_std = case$noise_std, ...)
    before <- run()
    label <- sprintf("likelihood %d, threshold %g", case$likelihood, case$threshold)
    expect_true(before$ok, label = label)
    for (patience in c(1L, 3L))
      expect_identical(run(gain = 0, patience = patience), before, label = label)
  }
  # Through the API: the default tolerance applies to classification on more
  # than 4000 cases only, and a regression fit has none; on a few hundred
  # cases the default fit is the fit of the change of ln alpha alone, and
  # an explicit tolerance stops none of these runs either. The fit keeps
  # what it used.
  expect_identical(velbrook(fp_x, fp_y)$control$min_gain_per_case, 0)
  expect_identical(suppressWarnings(velbrook(fp_x, stop_score))$control$min_gain_per_case, 0)
  expect_identical(velbrook_defaults(4000, 180, 2)$min_gain_per_case, 0)
  expect_identical(velbrook_defaults(4001, 180, 2)$min_gain_per_case, 1e-4)
  expect_identical(velbrook_defaults(4001, 180, likelihood = "gaussian")$min_gain_per_case, 0)
  for (columns in c("kernel", "both")) {
    default <- velbrook(fp_x, fp_y, columns = columns,
                        control = velbrook_control(min_gain_per_case = 1e-4))
    alone <- velbrook(fp_x, fp_y, columns = columns,
                      control = velbrook_control(min_gain_per_case = 0))
    expect_identical(default$index, alone$index, label = columns)
    expect_identical(default$weights, alone$weights, label = columns)
    expect_identical(default$runs$iterations, alone$runs$iterations, label = columns)
  }
})

test_that("the gain per case stops a run that the change of ln alpha lets grow", {
  cases <- list(
    list(targets = stop_labels, likelihood = 1L, noise_std = 1, gain = 1e-3),
    list(targets = stop_score, likelihood = 0L, noise_std = 0.3, gain = 3e-3))
  for (case in cases) {
    run <- function(...) stop_run(stop_basis, case$targets, likelihood = case$likelihood,
                                  noise_std = case$noise_std, ...)
    label <- sprintf("likelihood %d", case$likelihood)
    grown <- run()
    stops <- vapply(c(1L, 3L, 6L), function(p) {
      r <- run(gain = case$gain, patience = p)
      expect_true(r$ok && r$converged, label = paste(label, "patience", p))
      r$iterations
    }, integer(1))
    # Every patience stops well before the run without the rule.
    expect_true(max(stops) * 3L < grown$iterations,
                label = paste(label, toString(stops), grown$iterations))
    # Without a noise to re-estimate the count changes nothing until the run
    # stops: a longer patience follows the same run and never stops sooner,
    # and the stopping iteration applies no action, so the model is the
    # run's own after one iteration less. (A Gaussian run re-estimates its
    # noise on a stop, which may withdraw it and take the run elsewhere.)
    if (case$likelihood == 1L) {
      expect_true(all(diff(stops) >= 0) && stops[1L] < stops[3L],
                  label = paste(label, toString(stops)))
      stopped <- run(gain = case$gain, patience = 3L)
      capped <- run(max_iterations = stopped$iterations - 1L)
      for (field in c("columns", "weights", "alpha", "sigma", "log_ml"))
        expect_identical(stopped[[field]], capped[[field]], label = paste(label, field))
    }
  }
})

test_that("every case repeated two or four times gives nearly the same model by the gain per case", {
  # The change of ln alpha does not scale with the number of cases while the
  # evidence does: repeated cases make that rule's run another length. The
  # gain per case is the same for repeated cases.
  # One refresh rule at every size (the default's changes above 400 cases).
  fits <- function(gain) lapply(c(1L, 2L, 4L), function(times) {
    rows <- rep(seq_len(nrow(stop_kernel)), each = times)
    suppressWarnings(velbrook(y = fp_y[rows], basis = stop_kernel[rows, ], min_delta_log_alpha = 1e-3,
                              control = velbrook_control(min_gain_per_case = gain,
                                                         refresh_every = 1)))
  })
  iterations <- function(f) vapply(f, function(x) x$runs$iterations, integer(1))
  sizes <- function(f) vapply(f, function(x) length(x$index), integer(1))
  by_gain <- fits(1e-3)
  expect_true(all(vapply(by_gain, function(x) x$runs$converged, logical(1))))
  expect_lte(max(iterations(by_gain)) / min(iterations(by_gain)), 1.25)
  expect_lte(diff(range(sizes(by_gain))), 2L)
  # On the cases themselves the models say nearly the same (the repeated
  # cases weigh more against the prior: the links are sharper, not other).
  links <- vapply(by_gain, function(x) as.vector(predict(x, stop_kernel, type = "link")),
                  double(nrow(stop_kernel)))
  expect_gt(min(stats::cor(links)), 0.9)
  by_alpha <- fits(0)
  expect_gt(max(iterations(by_alpha)) / min(iterations(by_alpha)), 2)
})

test_that("a large run at its limit is named so and fitted again at no other lambda", {
  # At the default lambda, a run of 60 iterations on these cases reaches its
  # limit with deletions enough to count as cycling on few cases.
  fit_at <- function(cycling_cases) {
    warned <- list()
    calls <- NULL
    fit <- NULL
    calls <- count_native_calls(fit <- withCallingHandlers(
      velbrook(fp_x, fp_y, columns = "kernel", max_iterations = 60, min_delta_log_alpha = 1e-3,
               control = velbrook_control(cycling_cases = cycling_cases)),
      warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }))
    list(fit = fit, runs = calls[["training"]], warned = warned)
  }
  default_lambda <- velbrook:::default_lambda(fp_x)
  small <- fit_at(5000)
  large <- fit_at(100)
  # Up to cycling_cases cases: cycling, and a fit again at a moved lambda.
  expect_gt(small$runs, 1L)
  expect_false(isTRUE(all.equal(small$fit$kernel$lambda, default_lambda)))
  # Above: one run at the default lambda, whose warning names the limit and
  # what the run was still doing; no degenerate model is diagnosed.
  expect_identical(large$runs, 1L)
  expect_identical(large$fit$kernel$lambda, default_lambda)
  expect_length(large$warned, 1L)
  w <- large$warned[[1L]]
  expect_s3_class(w, "velbrook_iteration_limit")
  expect_match(conditionMessage(w),
               sprintf("reached 'max_iterations' (60) before converging, still adding and deleting basis functions (%d additions, %d deletions)",
                       large$fit$runs$added, large$fit$runs$deleted), fixed = TRUE)
  expect_false("cycling" %in% vapply(velbrook:::degenerate_causes(large$fit), `[[`, "", "cause"))
})

test_that("the stopping rule's settings are checked", {
  refused <- list(
    list(list(min_gain_per_case = -1e-5), "'min_gain_per_case'"),
    list(list(min_gain_per_case = NaN), "'min_gain_per_case'"),
    list(list(min_gain_per_case = Inf), "'min_gain_per_case'"),
    list(list(min_gain_per_case = c(0, 1)), "'min_gain_per_case'"),
    list(list(min_gain_per_case = "0"), "'min_gain_per_case'"),
    list(list(gain_patience = 0), "'gain_patience'"),
    list(list(gain_patience = 1.5), "'gain_patience'"),
    list(list(cycling_cases = -1), "'cycling_cases'"))
  for (case in refused)
    expect_error(do.call(velbrook_control, case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  native <- list(
    list(list(gain = -1), "'min_gain_per_case' must be one finite double, not negative"),
    list(list(gain = NaN), "'min_gain_per_case' must be one finite double, not negative"),
    list(list(gain = 1L), "'min_gain_per_case' must be one finite double, not negative"),
    list(list(gain = c(0, 0)), "'min_gain_per_case' must be one finite double, not negative"),
    list(list(gain = 0, patience = 0L), "'gain_patience' must be one integer of at least 1"),
    list(list(gain = 0, patience = NA_integer_), "'gain_patience' must be one integer of at least 1"),
    list(list(gain = 0, patience = 3), "'gain_patience' must be one integer of at least 1"))
  for (case in native)
    expect_error(do.call(stop_run, c(list(stop_basis, stop_labels), case[[1]])), case[[2]],
                 fixed = TRUE, label = deparse(case[[1]]))
})
