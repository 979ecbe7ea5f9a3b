# Malformed input through the R API, of the kinds a user produces by
# accident: wrong types, empty or degenerate shapes, non-finite values and
# settings, bad cross-validation plans. Each gets an error naming the
# argument before any native code runs, or the documented result; then the
# session trains as before.

robust_x <- fp_x[1:60, ]
robust_y <- fp_y[1:60]

test_that("malformed input to the R API is refused before any native call", {
  x <- robust_x
  y <- robust_y
  n <- nrow(x)
  with_inf <- function(m) { m[2, 3] <- Inf; m }
  bad <- list(
    # Shapes.
    list(quote(velbrook(x[0, ], y[0])), "at least two cases are needed; 'y' has 0"),
    list(quote(velbrook(x[, 0], y)), "'x' has no columns"),
    list(quote(velbrook(x[, 1], y)), "'x' must be a numeric or logical matrix or a data frame"),
    list(quote(velbrook(array(0, c(n, 2, 2)), y)),
         "'x' must be a numeric or logical matrix or a data frame"),
    list(quote(velbrook(as.list(as.data.frame(x)), y)),
         "'x' must be a numeric or logical matrix or a data frame"),
    list(quote(velbrook(y = y, basis = matrix(0, n, 0))), "'basis' has no columns"),
    list(quote(velbrook(y = y[1], basis = matrix(1, 1, 3))),
         "at least two cases are needed; 'y' has 1"),
    list(quote(velbrook(y = y, basis = rep(1, n))),
         "'basis' must be a numeric matrix, one row per case and one column per basis function"),
    list(quote(velbrook(y = y, basis = matrix("1", n, 3))),
         "'basis' must be a numeric matrix, one row per case and one column per basis function"),
    list(quote(velbrook(x, as.list(y))), "'y' must be a vector or a factor"),
    list(quote(velbrook(x, data.frame(y))), "'y' must be a vector or a factor"),
    list(quote(velbrook(x, matrix(as.integer(y)))), "'y' must be a vector or a factor"),
    # Values and settings out of range.
    list(quote(velbrook(with_inf(x), y)),
         "'x' must hold 0/1 features: column 'bit03' has the value Inf"),
    list(quote(velbrook(x, y, lambda = Inf)), "'lambda' must be a single number in (0, 1]"),
    list(quote(velbrook(x, y, lambda = 1e300)), "'lambda' must be a single number in (0, 1]"),
    list(quote(velbrook(x, y, lambda = "0.6")), "'lambda' must be a single number in (0, 1]"),
    # Below 0.5 the kernel rewards disagreement (on 2000 features its scaled
    # values are all 0 at 0.3): refused, naming the lambda given.
    list(quote(velbrook(x, y, lambda = 0.3)),
         "'lambda' = 0.3 is below 0.5, where the Aitchison-Aitken kernel grows with the number of features on which two cases disagree"),
    list(quote(velbrook(cbind(x, x, x, x)[, rep(1:256, 8)], y, lambda = 0.3)),
         "'lambda' = 0.3 is below 0.5"),
    list(quote(velbrook(x, y, lambda = 1e-10)), "'lambda' = 1e-10 is below 0.5"),
    list(quote(velbrook(x, y, max_iterations = NA)),
         "'max_iterations' must be a whole number of at least 1"),
    list(quote(velbrook(x, y, max_iterations = 3e9)),
         "'max_iterations' must be a whole number of at least 1"),
    list(quote(velbrook(x, y, max_iterations = "10")),
         "'max_iterations' must be a whole number of at least 1"),
    list(quote(velbrook(x, rnorm(n), noise_std = NA)), "'noise_std' must be a single positive number"),
    list(quote(velbrook(x, rnorm(n), noise_std = Inf)), "'noise_std' must be a single positive number"),
    list(quote(velbrook(x, rnorm(n), noise_std = -1)), "'noise_std' must be a single positive number"),
    # The Gaussian run works in units of the spread of 'y', which must be a
    # normal double.
    list(quote(velbrook(x, rnorm(n) * 1e-310)), "outside the normal range of double precision"),
    list(quote(velbrook(x, rep(c(-1, 1), n / 2) * 1.79e308)),
         "'y' has a standard deviation of Inf, outside the normal range of double precision"),
    list(quote(velbrook(x, rnorm(n), min_delta_log_alpha = 0)),
         "'min_delta_log_alpha' must be a single positive number"),
    list(quote(velbrook(x, y, min_delta_log_alpha = Inf)),
         "'min_delta_log_alpha' must be a single positive number"),
    list(quote(velbrook(x, y, min_delta_log_alpha = NA)),
         "'min_delta_log_alpha' must be a single positive number"),
    # The kernel on its own.
    list(quote(aa_kernel(x[, 0], lambda = 0.6)), "'x' has no columns"),
    list(quote(aa_kernel(x[1, ], lambda = 0.6)),
         "'x' must be a numeric or logical matrix or a data frame"),
    list(quote(aa_kernel(matrix("a", 2, 2), lambda = 0.6)),
         "'x' must be a numeric or logical matrix or a data frame"),
    list(quote(aa_kernel(with_inf(x), lambda = 0.6)),
         "'x' must hold 0/1 features: column 'bit03' has the value Inf"),
    list(quote(aa_kernel(x, lambda = Inf)), "'lambda' must be a single number in (0, 1]"),
    # Cross-validation plans.
    list(quote(cv.velbrook(x, y, nfolds = 1)),
         "'nfolds' must be a whole number from 2 to the number of cases (60)"),
    list(quote(cv.velbrook(x, y, nfolds = 61)),
         "'nfolds' must be a whole number from 2 to the number of cases (60)"),
    list(quote(cv.velbrook(x, y, nfolds = NA)),
         "'nfolds' must be a whole number from 2 to the number of cases (60)"),
    list(quote(cv.velbrook(x, y, c = -1)), "'c' must be a vector of positive numbers"),
    list(quote(cv.velbrook(x, y, lambda = c(0.6, 2))), "'lambda' must be a vector of numbers in (0, 1]"),
    list(quote(cv.velbrook(x, y, foldid = 1:5)),
         "'foldid' must hold one whole fold number per case (60)"),
    list(quote(cv.velbrook(x, y, foldid = c(NA, rep(1:5, length.out = n - 1)))),
         "'foldid' must hold one whole fold number per case (60)"),
    list(quote(cv.velbrook(x, y, cl = "cluster")),
         "'cl' must be a cluster made by package parallel, e.g. parallel::makeCluster(2)"))
  for (b in bad) {
    label <- deparse(b[[1]], width.cutoff = 500L)
    calls <- count_native_calls(expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }

  fit <- velbrook(x, y)
  bad_new <- list(
    list(quote(predict(fit, x[1, ])), "'newdata' must be a numeric or logical matrix or a data frame"),
    list(quote(predict(fit, with_inf(x[1:3, ]))),
         "'newdata' must hold 0/1 features: column 'bit03' has the value Inf"),
    list(quote(predict(fit, matrix("1", 3, ncol(x)))),
         "'newdata' must be a numeric or logical matrix or a data frame"))
  for (b in bad_new) {
    label <- deparse(b[[1]], width.cutoff = 500L)
    calls <- count_native_calls(expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, label = label))
    expect_identical(calls[["kernel"]], 0L, label = label)
  }
})

test_that("degenerate but well-formed input gives a usable result", {
  x <- robust_x
  y <- robust_y
  fit <- velbrook(x, y)
  # No new cases, no predictions.
  expect_identical(unname(predict(fit, x[0, ])), double())
  expect_identical(dim(aa_kernel(x[0, ], lambda = 0.6)), c(0L, 0L))
  expect_identical(dim(aa_kernel(x, x[0, ], lambda = 0.6)), c(nrow(x), 0L))
  # Data that carry no information still give a model of finite weights,
  # and say that it is degenerate: every case alike (one kernel column, all
  # others its copies), all features zero, two cases only.
  for (case in list(list(x[rep(1, 20), ], factor(rep(c("a", "b"), 10))),
                    list(x * 0, y),
                    list(x[1:2, ], factor(c("a", "b"))))) {
    causes <- character()
    f <- withCallingHandlers(velbrook(case[[1]], case[[2]]),
                             velbrook_degenerate_model = function(w) {
                               causes <<- c(causes, w$cause)
                               invokeRestart("muffleWarning")
                             })
    expect_gt(length(causes), 0L)
    expect_true(all(is.finite(coef(f))))
    expect_true(all(is.finite(predict(f, case[[1]]))))
  }
  # A basis given as integers or as logical values is a numeric basis.
  b <- aa_kernel(x, lambda = fp_lambda)
  ref <- velbrook(y = y, basis = b)
  for (basis in list((b > 0.5) * 1L, b > 0.5))
    expect_true(all(is.finite(coef(suppressWarnings(
      velbrook(y = y, basis = basis), classes = "velbrook_degenerate_model")))))
  expect_true(all(is.finite(predict(ref, b))))
})
