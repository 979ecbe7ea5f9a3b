# The training routine through its plain .C interface, as any R caller makes
# the call, and the .Call entry that runs the same training for the R API.

# A .C run beside the same run through the .Call entry: one console, one
# model, and the run's counts as the .Call entry reports them. The console's
# format is pinned by the native tests, whose trace reader is the only one.
c_initial_reported <- function(basis, targets, max_iterations = 1000L,
                               likelihood = 1L, noise_std = 1,
                               min_delta_log_alpha = 1e-3) {
  run <- c_initial(basis, targets, max_iterations, likelihood, noise_std,
                   min_delta_log_alpha)
  res <- native_fit(basis, targets, likelihood, max_iterations, noise_std,
                    min_delta_log_alpha)
  expect_identical(res$console, run$console)
  expect_true(res$ok)
  expect_identical(res$columns, run$columns + 1L)
  expect_identical(res$weights, run$w)
  c(run, as.list(res$counts), list(iterations = res$iterations,
                                   updates = res$updates, converged = res$converged))
}

dna <- local({
  data("DNA", package = "mlbench", envir = environment())
  set.seed(20240501)
  rows <- sample(nrow(DNA), 600)
  x <- sapply(DNA[rows, 1:180], function(f) as.numeric(as.character(f)))
  y <- as.numeric(DNA$Class[rows] == "n")
  train <- 1:300
  test <- 301:600
  lambda <- 0.505
  n <- length(train)
  k <- matrix(c_aakernel(x[train, ], lambda), n)
  kt <- .C("aapredict", as.double(x[test, ]), as.double(x[train, ]), lambda,
           kernel = double(length(test) * n), length(test), 180L, n,
           PACKAGE = "velbrook")$kernel
  list(k = k, kt = matrix(kt, length(test)), y = y[train], y_test = y[test])
})

sinc <- local({
  set.seed(7)
  x <- seq(-10, 10, length.out = 100)
  truth <- ifelse(x == 0, 1, sin(x) / x)
  y <- truth + rnorm(100, sd = 0.1)
  k <- exp(-outer(x, x, "-")^2 / 4)
  list(k = k, y = y, truth = truth)
})

test_that("a DNA classifier trains and predicts held-out cases", {
  skip_if_not_installed("mlbench")
  run <- c_initial_reported(dna$k, dna$y, min_delta_log_alpha = 0.1)
  trace <- run
  expect_true(run$converged)
  # Bernoulli: one likelihood update per applied action.
  expect_identical(trace$updates, trace$added + trace$deleted + trace$reestimated)
  expect_identical(run$size, 1L + trace$added - trace$deleted)
  expect_true(all(run$columns >= 0 & run$columns < ncol(dna$k)))
  expect_false(anyDuplicated(run$columns) > 0)
  expect_true(all(run$used[-seq_len(run$size)] == no_index))
  expect_true(all(run$weights[-seq_len(run$size)] == no_weight))
  eta <- dna$kt[, run$columns + 1, drop = FALSE] %*% run$w
  accuracy <- mean((eta > 0) == (dna$y_test == 1))
  chance <- max(mean(dna$y_test), 1 - mean(dna$y_test))
  expect_gt(accuracy, chance + 0.2)
})

test_that("weights refer to the caller's unscaled columns", {
  skip_if_not_installed("mlbench")
  # Scaling columns by powers of two leaves the unit-length basis the run
  # works on identical to the bit, so the model must be the same and only
  # the reported weights change, by exactly the inverse factors.
  set.seed(3)
  factors <- 2^sample(-6:6, ncol(dna$k), replace = TRUE)
  scaled <- sweep(dna$k, 2, factors, "*")
  plain <- c_initial(dna$k, dna$y, min_delta_log_alpha = 0.1)
  rescaled <- c_initial(scaled, dna$y, min_delta_log_alpha = 0.1)
  expect_identical(rescaled$columns, plain$columns)
  expect_identical(rescaled$w * factors[plain$columns + 1], plain$w)
  expect_identical(scaled[, rescaled$columns + 1, drop = FALSE] %*% rescaled$w,
                   dna$k[, plain$columns + 1, drop = FALSE] %*% plain$w)
  expect_identical(rescaled$console, plain$console)
})

test_that("a Gaussian regression of a noisy sinc trains and fits", {
  run <- c_initial_reported(sinc$k, sinc$y, likelihood = 0L, noise_std = 0.3)
  trace <- run
  expect_true(run$converged)
  # Gaussian: the noise refreshes count as updates too (ten at least).
  expect_gte(trace$updates, trace$added + trace$deleted + trace$reestimated + 10L)
  expect_lt(run$size, 30)
  fit <- sinc$k[, run$columns + 1, drop = FALSE] %*% run$w
  expect_lt(sqrt(mean((fit - sinc$truth)^2)), 0.05)
  res <- call_train(sinc$k, sinc$y, 1000L, 0L, 0.3, 1e-3)
  expect_equal(res$noise_std, 0.1, tolerance = 0.25)
})

test_that("the iteration limit ends a run with its summary and results", {
  skip_if_not_installed("mlbench")
  for (limit in c(1L, 12L)) {
    run <- c_initial_reported(dna$k, dna$y, max_iterations = limit, min_delta_log_alpha = 0.1)
    trace <- run
    expect_false(run$converged)
    expect_identical(trace$iterations, limit)
    expect_identical(trace$added + trace$deleted + trace$reestimated + trace$deferred,
                     limit)
    expect_identical(run$size, 1L + trace$added - trace$deleted)
    expect_false(anyDuplicated(run$columns) > 0)
  }
})

test_that("a failed start and bad arguments leave the session and the outputs alone", {
  # q^2 < p: a negative first precision, and the first factorisation fails.
  run <- c_initial(diag(2), c(0.5, 0.2), likelihood = 0L, noise_std = 1)
  expect_identical(run$console, c(
    "Initialise", "Initialising with maximally aligned basis vector (1)",
    "Initial Alpha = -1.333333", "***Warning ** Ill conditioned Hessian (1.000000)"))
  expect_identical(run$used, rep(no_index, 2))
  expect_identical(run$weights, rep(no_weight, 2))

  k <- diag(3)
  y <- c(1, 0, 1)
  bad <- list(
    list(args = list(likelihood = 2L),
         message = "initial: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not 2"),
    list(args = list(max_iterations = 0L),
         message = "initial: 'max_iterations' must be at least 1, not 0"),
    list(args = list(likelihood = 0L, noise_std = 0),
         message = "initial: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not 0"))
  for (b in bad)
    expect_error(do.call(c_initial, c(list(k, y), b$args)), b$message, fixed = TRUE)
  expect_error(
    .C("initial", 1, 1, 1L, 1L, integer(1), double(1), 10L, 1L, 1, 0.1,
       PACKAGE = "velbrook"),
    "initial: 'n_cases' must be at least 2, not 1", fixed = TRUE)
  expect_error(
    .C("initial", 1, c(1, 0), 2L, 0L, integer(1), double(1), 10L, 1L, 1, 0.1,
       PACKAGE = "velbrook"),
    "initial: 'n_basis' must be at least 1, not 0", fixed = TRUE)

  # Claimed sizes too large to hold: reported, nothing written.
  console <- utils::capture.output(
    out <- .C("initial", 1, c(1, 0), .Machine$integer.max, .Machine$integer.max,
              used = rep(no_index, 2), weights = rep(no_weight, 2), 10L, 1L, 1, 0.1,
              PACKAGE = "velbrook"))
  expect_identical(console,
                   "** Error: not enough memory for the training run; no results written")
  expect_identical(out$used, rep(no_index, 2))
  expect_identical(out$weights, rep(no_weight, 2))

  # The session goes on.
  expect_gte(c_initial(k, y, likelihood = 1L)$size, 1L)
})

test_that("the .Call entry trains exactly like .C", {
  skip_if_not_installed("mlbench")
  cases <- list(
    list(k = dna$k, y = dna$y, likelihood = 1L, noise = 1, min = 0.1, limit = 1000L),
    list(k = dna$k, y = dna$y, likelihood = 1L, noise = 1, min = 0.1, limit = 7L),
    list(k = sinc$k, y = sinc$y, likelihood = 0L, noise = 0.3, min = 1e-3, limit = 1000L))
  for (cs in cases) {
    plain <- c_initial(cs$k, cs$y, cs$limit, cs$likelihood, cs$noise, cs$min)
    res <- call_train(cs$k, cs$y, cs$limit, cs$likelihood, cs$noise, cs$min)
    expect_identical(res$console, plain$console)
    expect_true(res$ok)
    expect_identical(res$failure, "")
    expect_identical(res$columns, plain$columns + 1L)
    expect_identical(res$weights, plain$w)
    expect_identical(res$converged, cs$limit > 7L)
    if (cs$limit <= 7L) expect_identical(res$iterations, cs$limit)
    counts <- res$counts
    expect_identical(names(counts), c("added", "deleted", "reestimated", "deferred"))
    expect_identical(length(res$columns), 1L + counts[["added"]] - counts[["deleted"]])
    if (cs$likelihood == 1L)
      expect_identical(res$updates, sum(counts[c("added", "deleted", "reestimated")]))
    expect_true(is.finite(res$log_ml))
    if (cs$likelihood == 1L) expect_identical(res$noise_std, NA_real_)
    else expect_true(res$noise_std > 0)
  }
})

test_that("the .Call entry reports failures and rejects malformed arguments", {
  res <- call_train(diag(2), c(0.5, 0.2), 10L, 0L, 1, 0.1)
  expect_false(res$ok)
  expect_identical(res$failure, "cholesky")
  expect_identical(res$columns, integer())
  expect_identical(res$weights, double())

  k <- diag(3)
  y <- c(1, 0, 1)
  bad <- list(
    list(list(as.vector(k), y, 10L, 1L, 1, 0.1), "vb_train: 'basis' must be a double matrix"),
    list(list(k[1, , drop = FALSE], 1, 10L, 1L, 1, 0.1),
         "vb_train: 'basis' must have at least 2 rows, not 1"),
    list(list(k, y[-1], 10L, 1L, 1, 0.1),
         "vb_train: 'targets' must be a double vector of length 3 (the rows of 'basis')"),
    list(list(k, y, 10, 1L, 1, 0.1), "vb_train: 'max_iterations' must be one integer"),
    list(list(k, y, 10L, c(1L, 1L), 1, 0.1), "vb_train: 'likelihood' must be one integer"),
    list(list(k, y, 10L, 3L, 1, 0.1),
         "vb_train: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not 3"),
    list(list(k, y, 10L, 0L, Inf, 0.1),
         "vb_train: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not inf"),
    list(list(k, y, 10L, 1L, 1, 1L), "vb_train: 'min_delta_log_alpha' must be one double"))
  for (b in bad)
    expect_error(do.call(call_train, b[[1]]), b[[2]], fixed = TRUE)
})
