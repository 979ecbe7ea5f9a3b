# How a run ended, as the .Call entry reports it: the posterior of the kept
# weights on the caller's columns, the failure's reason and message as
# fields, and a Ctrl-C that reaches R as an interrupt.

# A smooth regression and a classification on one Gaussian-bump basis whose
# columns have very different lengths, so that the run's scaling of the
# columns to unit length shows if anything is mapped back wrongly.
bump_problem <- function(n = 60, seed = 3) {
  set.seed(seed)
  x <- sort(runif(n, -5, 5))
  basis <- cbind(exp(-outer(x, x, "-")^2 / 2), 1)
  basis <- sweep(basis, 2L, exp(seq(-2, 2, length.out = n + 1)), "*")
  y <- sin(x) / x + rnorm(n, sd = 0.1)
  list(basis = basis, y = y, class = as.double(y > 0.2))
}

test_that("a Gaussian run reports the posterior of its kept weights on the caller's columns", {
  p <- bump_problem()
  res <- native_fit(p$basis, p$y, 0L, max_iterations = 1000L, noise_std = 0.3,
                    min_delta_log_alpha = 1e-3)
  expect_true(res$ok)
  m <- length(res$columns)
  expect_gt(m, 2L)
  expect_identical(res$message, "")
  expect_length(res$alpha, m)
  expect_identical(dim(res$sigma), c(m, m))
  expect_true(all(res$alpha > 0))
  # Sigma = (beta Phi'Phi + diag(alpha))^-1 on the kept unscaled columns, and
  # the weights are its posterior mean beta Sigma Phi'y. The run's last noise
  # update may move beta by up to 1e-6 in the logarithm without a refresh.
  phi <- p$basis[, res$columns, drop = FALSE]
  beta <- 1 / res$noise_std^2
  sigma <- solve(beta * crossprod(phi) + diag(res$alpha, m))
  expect_equal(res$sigma, sigma, tolerance = 1e-6)
  expect_equal(res$weights, drop(beta * sigma %*% crossprod(phi, p$y)), tolerance = 1e-6)
  expect_equal(res$sigma, t(res$sigma), tolerance = 1e-14)
})

test_that("a Bernoulli run reports the Laplace posterior at its mode", {
  p <- bump_problem()
  res <- native_fit(p$basis, p$class, 1L, max_iterations = 1000L,
                    min_delta_log_alpha = 0.1)
  expect_true(res$ok)
  m <- length(res$columns)
  expect_identical(dim(res$sigma), c(m, m))
  phi <- p$basis[, res$columns, drop = FALSE]
  prob <- stats::plogis(drop(phi %*% res$weights))
  # The weights are the mode: the gradient of the log posterior vanishes...
  gradient <- crossprod(phi, p$class - prob) - res$alpha * res$weights
  expect_lt(max(abs(gradient)), 1e-5)
  # ... and sigma is the inverse Hessian there.
  hessian <- crossprod(phi * (prob * (1 - prob)), phi) + diag(res$alpha, m)
  expect_equal(res$sigma, solve(hessian), tolerance = 1e-8)
})

test_that("a failed run has an empty model and its reason as a message", {
  res <- call_train(diag(2), c(0.5, 0.2), 10L, 0L, 1, 0.1)
  expect_false(res$ok)
  expect_identical(res$failure, "cholesky")
  expect_identical(res$message, "***Warning ** Ill conditioned Hessian (1.000000)")
  expect_identical(res$alpha, double())
  expect_identical(dim(res$sigma), c(0L, 0L))
})

# A regression that never meets its stopping test: it runs until
# 'max_iterations' (minutes: far longer than the signal takes to come, even on
# a loaded machine or under the sanitizers) unless it is interrupted.
endless <- local({
  x <- fp_x
  set.seed(1)
  list(x = x, y = rnorm(nrow(x)))
})
# Stopped soon after the signal: well under the minutes of a whole run.
stop_bound <- 20
endless_fit <- function(...) {
  velbrook(endless$x, endless$y, lambda = fp_lambda, likelihood = "gaussian",
           max_iterations = 200000L, min_delta_log_alpha = 1e-300, ...)
}

test_that("Ctrl-C during training reaches R as an interrupt, printing nothing", {
  skip_on_os("windows")
  # The native run sees it, stops and says so on its console.
  basis <- cbind(aa_kernel(endless$x, lambda = fp_lambda), 1)
  # On a loaded machine the signal can come before the run has started, and
  # R itself takes it (the value is then "interrupt"): signal later and again.
  for (delay in c(0.5, 2, 5)) {
    run <- with_ctrl_c(call_train(basis, endless$y, 200000L, 0L, 1, 0), delay = delay)
    if (is.list(run$value)) break
  }
  expect_type(run$value, "list")
  expect_identical(run$value$failure, "interrupted")
  # Stopped on the way, not before the first iteration.
  expect_match(run$value$message, "^\\*\\* Interrupted at iteration [1-9][0-9]*: no results written$")
  expect_gt(run$seconds, 0.3)
  expect_identical(run$value$columns, integer())
  expect_lt(run$seconds, stop_bound)

  # Through the R API it is an interrupt: tryCatch(interrupt = ) sees it,
  # try() and error handlers do not swallow it, nothing is printed.
  for (wrap in list(function(e) e, function(e) try(e, silent = TRUE),
                    function(e) tryCatch(e, error = function(err) "error"))) {
    out <- utils::capture.output(run <- with_ctrl_c(wrap(endless_fit())))
    expect_identical(run$value, "interrupt")
    expect_identical(run$messages, character())
    expect_identical(out, character())
    expect_lt(run$seconds, stop_bound)
  }
  # The session goes on and trains as before.
  expect_s3_class(velbrook(fp_x, fp_y, lambda = fp_lambda), "velbrook")
})

test_that("Ctrl-C stops a whole cross-validation", {
  skip_on_os("windows")
  run <- with_ctrl_c(suppressWarnings(
    cv.velbrook(endless$x, endless$y, lambda = fp_lambda, nfolds = 3L,
                likelihood = "gaussian", max_iterations = 200000L,
                min_delta_log_alpha = 1e-300, refit = FALSE)))
  expect_identical(run$value, "interrupt")
  expect_lt(run$seconds, stop_bound)
})
