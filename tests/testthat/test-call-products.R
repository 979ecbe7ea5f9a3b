# The R API trains through the .Call entry, which (asked for R's BLAS and
# the .C routine's stopping rule) runs its one-column products by dgemv and
# keeps freed work arrays on the heap. Under the reference BLAS that is the
# .C routine's arithmetic element for element;
# under an optimised BLAS the model is the same to rounding. Two fixtures: a
# model of many members (wide products with its weights, many deletions and
# re-additions), and a tall basis of few columns (2000 x 70, the shape of a
# candidate subset, where every product with the model's weights is a long
# dgemv). The Gaussian's .Call runs are compared with .C in
# test-initial.R; through the API its targets are standardised first.

products_fixture <- local({
  set.seed(3)
  n <- 240
  x <- matrix(rbinom(n * 40, 1, 0.5), n)
  y <- as.numeric((rowSums(x[, 1:5]) + rnorm(n)) > 2.5)
  flip <- runif(n) < 0.15
  y[flip] <- 1 - y[flip]
  set.seed(4)
  big_n <- 2000
  big_x <- matrix(rbinom(big_n * 30, 1, 0.5), big_n)
  big_y <- as.numeric(rowSums(big_x[, 1:4]) + rnorm(big_n) > 2)
  list(k = aa_kernel(x, lambda = 0.6, scaled = TRUE), y = y,
       big_k = aa_kernel(big_x, big_x[1:70, ], lambda = 0.6, scaled = TRUE), big_y = big_y)
})

# The .C routine's model in the R API's terms: kept columns in increasing
# order, their weights, and the iteration its console stopped at.
c_model <- function(basis, targets, likelihood, noise_std, min_delta) {
  run <- c_initial(basis, targets, 1000L, likelihood, noise_std, min_delta)
  order <- order(run$columns)
  stop_line <- grep("Stopping at iteration", run$console, value = TRUE)
  list(index = run$columns[order] + 1L, weights = run$w[order],
       iterations = as.integer(sub(".*Stopping at iteration ([0-9]+).*", "\\1", stop_line)))
}

test_that("fits through the API keep the .C routine's model", {
  # The .C routine's stopping rule (no gain per case), its refresh after
  # every action and R's BLAS for every product (test-api-products.R
  # compares the package's own products).
  c_rule <- velbrook_control(min_gain_per_case = 0, refresh_every = 1, products = "blas")
  f <- products_fixture
  cases <- list(
    list(name = "many members", basis = f$k, y = f$y, likelihood = 1L, min = 0.01,
         fit = function() velbrook(y = factor(f$y), basis = f$k, bias = FALSE,
                                   min_delta_log_alpha = 0.01, control = c_rule)),
    list(name = "tall basis", basis = f$big_k, y = f$big_y, likelihood = 1L, min = 0.01,
         fit = function() velbrook(y = factor(f$big_y), basis = f$big_k, bias = FALSE,
                                   min_delta_log_alpha = 0.01, control = c_rule)))
  for (cs in cases) {
    fit <- cs$fit()
    want <- c_model(cs$basis, cs$y, cs$likelihood, 1, cs$min)
    expect_identical(fit$index, want$index, info = cs$name)
    expect_identical(fit$runs$iterations[1], want$iterations, info = cs$name)
    if (cs$name == "many members") expect_gt(length(fit$index), 100L)
    got <- unname(drop(fit$weights))
    if (reference_blas()) expect_identical(got, want$weights, info = cs$name)
    else expect_equal(got, want$weights, tolerance = 1e-10, info = cs$name)
  }
})
