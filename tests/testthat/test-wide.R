# Wide binary data: the scaled kernel trains where the raw one underflows,
# and gives the raw kernel's model wherever that one is representable.

# Fingerprint-like data: 600 cases x 2048 sparse bits; the two classes differ
# in the rates of the first 300 bits (0.2 against 0.05, background 0.1).
wide_data <- function() {
  set.seed(10)
  n <- 600
  p <- 2048
  cls <- rep(0:1, length.out = n)
  rate <- matrix(0.1, n, p)
  rate[cls == 1, 1:300] <- 0.2
  rate[cls == 0, 1:300] <- 0.05
  list(x = matrix(as.numeric(runif(n * p) < rate), n, p),
       y = factor(ifelse(cls == 1, "b", "a")))
}

test_that("2048 bits train on the scaled kernel where the raw kernel is all zero", {
  d <- wide_data()
  train <- 1:400
  lambda <- 0.5 + 3 / 2048
  # The raw values: 0.5015^2048 and less, every one 0 in double precision.
  raw <- aa_kernel(d$x[1:50, ], lambda = lambda)
  expect_true(all(raw == 0))
  expect_error(velbrook(d$x[train, ], d$y[train], lambda = lambda, scaled = FALSE),
               "with 2048 features and 'lambda' = 0.5014648 every entry of the raw kernel is 0 or subnormal",
               fixed = TRUE)
  scaled <- aa_kernel(d$x[1:50, ], lambda = lambda, scaled = TRUE)
  expect_identical(diag(scaled), rep(1, 50))
  expect_true(all(scaled > 0))
  # The run at this lambda reaches its limit with a nearly diagonal kernel,
  # and the fit says so, but it still generalises.
  expect_warning(expect_warning(
    fit <- velbrook(d$x[train, ], d$y[train], lambda = lambda, min_delta_log_alpha = 0.1),
    class = "velbrook_iteration_limit"), class = "velbrook_degenerate_model")
  expect_true(fit$kernel$scaled)
  held <- setdiff(seq_along(d$y), train)
  expect_gt(mean(predict(fit, d$x[held, ], type = "class") == d$y[held]), 0.85)
})

test_that("from about 1022 features on, the raw values are subnormal", {
  set.seed(11)
  x <- matrix(rbinom(4 * 1050, 1, 0.5), 4)
  raw <- aa_kernel(x, lambda = 0.5)
  expect_true(all(raw > 0 & raw < .Machine$double.xmin))
  # A subnormal keeps only the bits left above 2^-1074: 0.5^1050 has 24.
  expect_identical(raw[1, 1], 2^-1050)
  expect_identical(unname(aa_kernel(x, lambda = 0.5, scaled = TRUE)), matrix(1, 4, 4))
  # Below 0.5 the scaled form divides by (1 - lambda)^p instead.
  x2 <- matrix(rbinom(3 * 40, 1, 0.5), 3)
  k <- aa_kernel(x2, lambda = 0.3)
  expect_equal(aa_kernel(x2, lambda = 0.3, scaled = TRUE), k / 0.7^40, tolerance = 1e-13)
})

test_that("cross-validation on 2048 bits lays lambda out as 0.5 + c / p", {
  d <- wide_data()
  set.seed(12)
  # The peaked c = 10 fits may stop at the iteration limit; only their score
  # matters here.
  cv <- suppressWarnings(
    cv.velbrook(d$x[1:300, ], d$y[1:300], c = c(3, 10), nfolds = 3, refit = FALSE,
                select = "cv", columns = "kernel",
                min_delta_log_alpha = 0.1))
  expect_identical(cv$table$lambda, 0.5 + c(3, 10) / 2048)
  # c = 3 (lambda 0.5015) learns from 200 cases; c = 10 (lambda 0.505) is
  # too peaked to generalise.
  expect_identical(cv$lambda.min, 0.5 + 3 / 2048)
  expect_gt(cv$table$accuracy[1], 0.8)
  expect_lt(cv$table$accuracy[2], 0.65)
})

test_that("on 180 features the scaled kernel gives the raw kernel's model", {
  skip_if_not_installed("mlbench")
  dna <- dna_rows(1:300)
  held <- dna_rows(2001:2300)
  y <- dna$class == "n"
  for (bias in c(FALSE, TRUE)) {
    raw <- velbrook(dna$x, y, lambda = 0.505, scaled = FALSE, bias = bias)
    scaled <- velbrook(dna$x, y, lambda = 0.505, scaled = TRUE, bias = bias)
    expect_false(raw$kernel$scaled)
    expect_identical(raw$index, scaled$index)
    expect_identical(raw$runs$iterations, scaled$runs$iterations)
    # Training scales every column to unit length, so the two bases agree to
    # the rounding of each column's scale (about 1e-16 relative); some 500
    # Newton refreshes and factorisations grow that to about 1e-11 in the
    # weights here, and 1e-9 leaves a margin of a hundred.
    expect_equal(raw$weights * 0.505^180, scaled$weights, tolerance = 1e-9)
    expect_equal(raw$bias_weights, scaled$bias_weights, tolerance = 1e-9)
    expect_equal(predict(raw, held$x, type = "link"), predict(scaled, held$x, type = "link"),
                 tolerance = 1e-9)
    expect_identical(predict(raw, held$x, type = "class"), predict(scaled, held$x, type = "class"))
  }
})
