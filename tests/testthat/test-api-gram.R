# velbrook_control(candidate_gram = TRUE): a regression run reads basis'
# basis of its candidates instead of summing over the cases for each
# addition and refresh. The same sums in another order: the same fit to
# rounding; a classification run does not use it.

gram_cases <- local({
  set.seed(8)
  n <- 150
  x <- matrix(rbinom(n * 12, 1, 0.5), n)
  list(x = x, value = drop(x[, 1:4] %*% c(1.5, -1, 0.5, 1)) + rnorm(n, 0, 0.4),
       class = factor(ifelse(x[, 1] + x[, 2] - x[, 3] + rnorm(n, 0, 0.6) > 0.5, "b", "a")))
})

test_that("velbrook_control() takes TRUE or FALSE for candidate_gram", {
  expect_false(velbrook_control()$candidate_gram)
  expect_true(velbrook_control(candidate_gram = TRUE)$candidate_gram)
  for (bad in list(NA, "yes", 1, c(TRUE, FALSE), NULL))
    expect_error(velbrook_control(candidate_gram = bad), "'candidate_gram' must be TRUE or FALSE",
                 info = deparse(bad))
})

test_that("a regression fit with the Gram is the fit without it to rounding", {
  d <- gram_cases
  gram <- velbrook_control(candidate_gram = TRUE)
  cases <- list(
    list(what = "the default fit", fit = function(ctl) velbrook(d$x, d$value, control = ctl)),
    list(what = "weighted cases on a basis",
         fit = function(ctl) velbrook(y = d$value, basis = aa_kernel(d$x, lambda = 0.51, scaled = TRUE),
                                      weights = rep(c(1, 3), length.out = nrow(d$x)),
                                      min_delta_log_alpha = 0.1, control = ctl)))
  # Rounding apart: the members' covariance amplifies it (on this basis at
  # lambda 0.52 the weights part at 1e-5), and a run that interpolates its
  # cases (at 0.56 with min_delta_log_alpha = 1e-3) can take another column
  # on a near-tie.
  for (cs in cases) {
    plain <- cs$fit(velbrook_control())
    with_gram <- cs$fit(gram)
    expect_identical(with_gram$index, plain$index, info = cs$what)
    expect_identical(with_gram$runs$iterations, plain$runs$iterations, info = cs$what)
    expect_equal(with_gram$weights, plain$weights, tolerance = 1e-6, info = cs$what)
    expect_equal(with_gram$noise_std, plain$noise_std, tolerance = 1e-6, info = cs$what)
    expect_equal(with_gram$log_ml, plain$log_ml, tolerance = 1e-6, info = cs$what)
    expect_gt(length(plain$index), 3L)
    expect_true(all(plain$runs$converged), info = cs$what)
  }
})

test_that("a classification fit does not use the Gram", {
  d <- gram_cases
  plain <- velbrook(d$x, d$class)
  with_gram <- velbrook(d$x, d$class, control = velbrook_control(candidate_gram = TRUE))
  expect_identical(with_gram[c("index", "weights", "log_ml", "runs")],
                   plain[c("index", "weights", "log_ml", "runs")])
})

test_that("the .Call entry refuses a malformed candidate_gram", {
  k <- aa_kernel(gram_cases$x, lambda = 0.56, scaled = TRUE)
  for (bad in list(NA, 1L, "TRUE", c(TRUE, TRUE)))
    expect_error(call_train(k, gram_cases$value, 1000L, 0L, 0.3,
                            structure(1e-3, candidate_gram = bad)),
                 "'candidate_gram' must be TRUE or FALSE", info = deparse(bad))
})
