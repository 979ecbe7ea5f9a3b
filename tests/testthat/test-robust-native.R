# Malformed input straight through the native entry points, .C and .Call, as
# any R caller can produce it: each call gives a clear R error or the result
# the routines document, and the session goes on. (.C passes bare pointers:
# lengths that disagree with the sizes passed are beyond what native code can
# see, which is why the R API checks them first.)

no_index <- -7L
no_weight <- -123.5

basis3 <- diag(3) + 0.25
labels3 <- c(1, 0, 1)

# .C("initial") with every argument given; `...` replaces any of them.
c_initial_args <- function(...) {
  args <- list(basis_values = as.double(basis3), target_values = labels3,
               n_cases = 3L, n_basis = 3L, used_out = rep(no_index, 3),
               weights_out = rep(no_weight, 3), max_iterations = 50L,
               likelihood = 1L, noise_std = 1, min_delta_log_alpha = 0.1)
  changes <- list(...)
  naok <- isTRUE(changes$NAOK)
  changes$NAOK <- NULL
  args[names(changes)] <- changes
  c(unname(args), NAOK = naok, PACKAGE = "velbrook")
}

c_initial <- function(...) {
  console <- utils::capture.output(out <- do.call(.C, c("initial", c_initial_args(...))))
  list(used = out[[5]], weights = out[[6]], console = console)
}

vb_train <- function(basis = basis3, targets = labels3, max_iterations = 50L,
                     likelihood = 1L, noise_std = 1, min_delta_log_alpha = 0.1) {
  console <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, basis, targets, max_iterations,
                 likelihood, noise_std, min_delta_log_alpha))
  res$console <- console
  res
}

vb_kernel <- function(x, y = NULL, lambda = 0.7, scaled = FALSE)
  .Call(velbrook:::C_vb_kernel, x, y, lambda, scaled)

# The kernel routines on two cases of two features.
c_kernel <- function(n = 2L, p = 2L, lambda = 0.7, NAOK = FALSE)
  .C("aakernel", c(0, 1, 1, 1), lambda, kernel = double(4), n, p, NAOK = NAOK,
     PACKAGE = "velbrook")$kernel
c_cross <- function(m = 2L, p = 2L, n = 2L, lambda = 0.7)
  .C("aapredict", c(0, 1, 1, 1), c(0, 1, 1, 1), lambda, kernel = double(4), m, p, n,
     PACKAGE = "velbrook")$kernel

untouched <- function(run)
  identical(run$used, rep(no_index, 3)) && identical(run$weights, rep(no_weight, 3))

test_that("malformed native calls are refused with an error that names the argument", {
  bad <- list(
    # R's own checks of a registered .C routine: types, count, NA/NaN/Inf.
    list(quote(c_initial(basis_values = 1:9)), "wrong type for argument 1 in call to initial"),
    list(quote(c_initial(n_cases = 3)), "wrong type for argument 3 in call to initial"),
    list(quote(c_initial(used_out = double(3))), "wrong type for argument 5 in call to initial"),
    list(quote(.C("initial", 1, 1, 1L, 1L, 1L, 1, 1L, 1L, 1, PACKAGE = "velbrook")),
         "Incorrect number of arguments (9), expecting 10 for 'initial'"),
    list(quote(c_initial(basis_values = c(1, NA, rep(1, 7)))),
         "NA/NaN/Inf in foreign function call (arg 1)"),
    list(quote(c_initial(target_values = c(1, Inf, 0))),
         "NA/NaN/Inf in foreign function call (arg 2)"),
    list(quote(c_initial(likelihood = NA_integer_)), "NAs in foreign function call (arg 8)"),
    list(quote(.C("aapredict", c(0, 1), c(0, 1), Inf, double(4), 2L, 1L, 2L,
                  PACKAGE = "velbrook")),
         "NA/NaN/Inf in foreign function call (arg 3)"),
    # Sizes and settings the training cannot work with, negative ones
    # included, refused by initial itself before anything is allocated.
    list(quote(c_initial(n_cases = -3L)), "initial: 'n_cases' must be at least 2, not -3"),
    list(quote(c_initial(n_basis = -1L)), "initial: 'n_basis' must be at least 1, not -1"),
    list(quote(c_initial(max_iterations = -1L)),
         "initial: 'max_iterations' must be at least 1, not -1"),
    list(quote(c_initial(likelihood = -1L)),
         "initial: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not -1"),
    list(quote(c_initial(likelihood = 0L, noise_std = NaN, NAOK = TRUE)),
         "initial: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not nan"),
    # The kernel routines refuse negative sizes and a lambda outside [0, 1]
    # (the length of the output stays the caller's to get right).
    list(quote(c_kernel(n = -5L)), "aakernel: 'n_cases' must not be negative, not -5"),
    list(quote(c_kernel(p = -3L)), "aakernel: 'n_features' must not be negative, not -3"),
    list(quote(c_kernel(lambda = 1.7)), "aakernel: 'lambda' must be in [0, 1], not 1.7"),
    list(quote(c_kernel(lambda = -1e-300)), "aakernel: 'lambda' must be in [0, 1], not -1e-300"),
    list(quote(c_kernel(lambda = NaN, NAOK = TRUE)), "aakernel: 'lambda' must be in [0, 1], not nan"),
    list(quote(c_cross(m = -1L)), "aapredict: 'n_new' must not be negative, not -1"),
    list(quote(c_cross(p = -1L)), "aapredict: 'n_features' must not be negative, not -1"),
    list(quote(c_cross(n = -2L)), "aapredict: 'n_cases' must not be negative, not -2"),
    list(quote(c_cross(lambda = 1e300)), "aapredict: 'lambda' must be in [0, 1], not 1e+300"),
    # The .Call entries check what would make their pointers unsafe.
    list(quote(vb_train(basis = matrix(1L, 3, 3))), "vb_train: 'basis' must be a double matrix"),
    list(quote(vb_train(basis = as.data.frame(basis3))), "vb_train: 'basis' must be a double matrix"),
    list(quote(vb_train(basis = basis3[, 0])), "vb_train: 'basis' must have at least 1 column, not 0"),
    list(quote(vb_train(basis = matrix(0, 0, 3), targets = double())),
         "vb_train: 'basis' must have at least 2 rows, not 0"),
    list(quote(vb_train(targets = c(1L, 0L, 1L))),
         "vb_train: 'targets' must be a double vector of length 3 (the rows of 'basis')"),
    list(quote(vb_train(targets = c(labels3, 1))),
         "vb_train: 'targets' must be a double vector of length 3 (the rows of 'basis')"),
    list(quote(vb_train(max_iterations = NA_integer_)),
         "vb_train: 'max_iterations' must be at least 1, not -2147483648"),
    list(quote(vb_train(likelihood = NA_integer_)),
         "vb_train: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not -2147483648"),
    list(quote(vb_train(likelihood = 0L, noise_std = NA_real_)),
         "vb_train: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not nan"),
    list(quote(vb_train(min_delta_log_alpha = double())),
         "vb_train: 'min_delta_log_alpha' must be one double"),
    list(quote(vb_kernel(matrix(0L, 2, 2))), "'x' must be a double matrix"),
    list(quote(vb_kernel(c(0, 1))), "'x' must be a double matrix"),
    list(quote(vb_kernel(diag(2), data.frame(a = 1, b = 0))), "'y' must be a double matrix or NULL"),
    list(quote(vb_kernel(diag(3), diag(2))), "'x' has 3 columns but 'y' has 2"),
    list(quote(vb_kernel(diag(2), lambda = c(0.6, 0.7))), "'lambda' must be one number"),
    list(quote(vb_kernel(diag(2), lambda = 1L)), "'lambda' must be one number"),
    list(quote(.Call(velbrook:::C_vb_basis, diag(3), NULL, 0.6, TRUE, diag(2), 1L, TRUE, NULL)),
         "'cases' must have 3 rows, not 2"),
    # A feature column past the cases' last would be read outside them.
    list(quote(.Call(velbrook:::C_vb_basis, diag(3), NULL, 0.6, TRUE, diag(3), c(1L, 4L), TRUE, NULL)),
         "'feature_index' must hold column numbers from 1 to 3"),
    list(quote(.Call(velbrook:::C_vb_basis, diag(3), NULL, 0.6, TRUE, diag(3), 1, TRUE, NULL)),
         "'feature_index' must be an integer vector or NULL"),
    list(quote(.Call(velbrook:::C_vb_basis, diag(3), NULL, 0.6, TRUE, diag(3), 1L, TRUE,
                     matrix(0, 3, 4))),
         "'into' must be a double matrix of 3 x 5 or NULL"),
    list(quote(.Call(velbrook:::C_vb_check_binary, list(1))),
         "'x' must be a double, integer or logical array"),
    # A position past the constant would read outside the kernel row.
    list(quote(.Call(velbrook:::C_vb_variance, diag(2), diag(2), 0.6, TRUE, list(4L), list(1),
                     matrix(0, 2, 1))),
         "'positions' of model 1 must lie in 0..3"),
    list(quote(.Call(velbrook:::C_vb_variance, diag(2), diag(2), 0.6, TRUE, list(0:1), list(1),
                     NULL)),
         "'sigmas' must hold a 2 x 2 double matrix for model 1"),
    list(quote(.Call(velbrook:::C_vb_variance, diag(2), diag(2), 0.6, TRUE, list(0L), list(1),
                     matrix(0, 3, 1))),
         "'features' must be a double matrix of 2 rows or NULL"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, info = deparse(b[[1]]))
  # None of that touched the session.
  expect_false(untouched(c_initial()))
})

test_that("odd but well-formed native input gives the documented result", {
  # The kernel does not check the data: a value of 2 gives what the formula
  # gives.
  k <- .C("aakernel", c(0, 2), 0.8, kernel = double(4), 2L, 1L,
          PACKAGE = "velbrook")$kernel
  expect_equal(k, c(0.8, 0.2^2 / 0.8, 0.2^2 / 0.8, 0.8), tolerance = 1e-15)
  # No cases, no features.
  expect_identical(.C("aakernel", double(), 0.7, kernel = double(), 0L, 3L,
                      PACKAGE = "velbrook")$kernel, double())
  expect_identical(vb_kernel(matrix(0, 0, 3)), matrix(0, 0, 0))
  expect_identical(vb_kernel(matrix(0, 2, 0)), matrix(1, 2, 2))
  expect_identical(vb_kernel(diag(2), matrix(0, 0, 2)), matrix(0, 2, 0))
  # NaN passes through the kernel into every entry of its case.
  expect_true(all(is.nan(vb_kernel(matrix(c(0, NaN), 1), diag(2))[1, ])))

  # Labels other than 0 and 1 make the Bernoulli log-odds NaN; the first
  # factorisation refuses the model and nothing is written.
  for (targets in list(c(2, 0, 2), c(0.5, -0.5, 0.5))) {
    run <- c_initial(target_values = targets)
    expect_true(untouched(run))
    expect_match(run$console[length(run$console)], "^\\*\\*\\*Warning \\*\\* Ill conditioned Hessian")
  }
  # A NaN in the basis (passed to .C on purpose) spoils its column's scale,
  # so that column never gains and is never chosen; the model of the others
  # is finite. The .Call entry refuses it instead (test-native-refusals.R).
  set.seed(2)
  x <- matrix(rbinom(60, 1, 0.5), 10)
  k <- vb_kernel(x * 1)
  k[3, 4] <- NaN
  y <- c(1, 0, 1, 1, 0, 0, 1, 0, 1, 0)
  for (likelihood in 0:1) {
    run <- c_initial(basis_values = as.double(k), target_values = y, n_cases = 10L,
                     n_basis = 10L, used_out = rep(no_index, 10),
                     weights_out = rep(no_weight, 10), max_iterations = 100L,
                     likelihood = likelihood, min_delta_log_alpha = 0.01, NAOK = TRUE)
    kept <- run$used != no_index
    expect_true(any(kept))
    expect_false(3L %in% run$used[kept])
    expect_true(all(is.finite(run$weights[kept])))
    expect_identical(vb_train(k, y, 100L, likelihood, 1, 0.01)$failure, "invalid_input")
  }
})

test_that("degenerate targets never pass NaN weights off as a model", {
  # Equal targets, fitted exactly by a constant column: the noise estimate
  # of an exact fit is infinite and must not become the precision.
  basis <- cbind(1, c(0.5, 0.25, 0.25, 1, 0.75, 1))
  res <- vb_train(basis, rep(0.75, 6), 100L, 0L, 1, 1e-3)
  expect_true(res$ok)
  expect_true(all(is.finite(res$weights)))
  # The precision passed 1e30 before the fit became exact, so the shrinkage
  # is far below the double precision of the fitted values.
  expect_equal(drop(basis[, res$columns, drop = FALSE] %*% res$weights), rep(0.75, 6),
               tolerance = 1e-15)

  # Zero targets: rounding lets a negative first precision through and the
  # model turns NaN; the run ends without results and says why.
  basis <- matrix(c(0.25, 0.5, 0.5, 0.75, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5, 0.25, 1), 4)
  res <- vb_train(basis, rep(0, 4), 100L, 0L, 0.57578021610067642, 1e-3)
  expect_false(res$ok)
  expect_identical(res$failure, "non_finite")
  expect_identical(res$columns, integer())
  expect_identical(res$console[length(res$console)],
                   "** Error: the weights of the model are not finite; no results written")
  run <- c_initial(basis_values = as.double(basis), target_values = rep(0, 4), n_cases = 4L,
                   likelihood = 0L, noise_std = 0.57578021610067642, max_iterations = 100L,
                   min_delta_log_alpha = 1e-3)
  expect_true(untouched(run))
})
