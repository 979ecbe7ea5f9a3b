# The R API's runs may compute their large products by the package's own
# kernels instead of R's BLAS (velbrook_control(products =)): the same model
# to rounding, whichever BLAS R uses, and the .C routine never changes.

test_that("the own products train the BLAS's model: same members and iterations, weights to rounding", {
  set.seed(21)
  n <- 300
  x <- matrix(rbinom(n * 30, 1, 0.4), n)
  yb <- factor((rowSums(x[, 1:4]) + rnorm(n)) > 2)
  yg <- rowSums(x[, 1:6]) + rnorm(n, sd = 0.5)
  k <- aa_kernel(x, lambda = 0.6, scaled = TRUE)
  # Long runs on purpose (the fit on a basis and the regression reach their
  # iteration limit): the regression's hundred members' weights then agree
  # to 1e-9 relative rather than 1e-10; the members and iterations are the
  # same.
  quiet <- function(expr) suppressWarnings(expr)
  cases <- list(
    list(name = "classification on x", new = x[1:20, ], fit = function(p)
      velbrook(x, yb, control = velbrook_control(products = p))),
    list(name = "classification on a basis", new = k[1:20, ], fit = function(p)
      quiet(velbrook(y = yb, basis = k, min_delta_log_alpha = 0.01,
                     control = velbrook_control(products = p)))),
    list(name = "regression on x", new = x[1:20, ], tolerance = 1e-8, fit = function(p)
      quiet(velbrook(x, yg, control = velbrook_control(products = p)))),
    list(name = "three classes", new = x[1:20, ], fit = function(p)
      quiet(velbrook(x, cut(yg, 3), control = velbrook_control(products = p)))))
  for (cs in cases) {
    blas <- cs$fit("blas")
    own <- cs$fit("own")
    expect_identical(own$index, blas$index, info = cs$name)
    expect_identical(own$feature_index, blas$feature_index, info = cs$name)
    expect_identical(own$runs$iterations, blas$runs$iterations, info = cs$name)
    tol <- if (is.null(cs$tolerance)) 1e-10 else cs$tolerance
    expect_equal(unname(coef(own)), unname(coef(blas)), tolerance = tol, info = cs$name)
    expect_equal(predict(own, cs$new, type = "link"), predict(blas, cs$new, type = "link"),
                 tolerance = tol, info = cs$name)
  }
})

test_that("'auto' takes the own products exactly where R uses the reference BLAS", {
  ns <- asNamespace("velbrook")
  expect_identical(ns$own_products("auto"), identical(velbrook_blas()$name, "reference"))
  expect_true(ns$own_products("own"))
  expect_false(ns$own_products("blas"))
  # The choice reaches the run: the native entry sees it as an attribute of
  # its stopping threshold.
  rule <- ns$stopping_rule(velbrook_control(products = "own"))
  expect_true(attr(rule, "own_products"))
  expect_false(attr(ns$stopping_rule(velbrook_control(products = "blas")), "own_products"))
})

test_that("bad product settings are refused before any run", {
  for (bad in list("fast", c("own", "blas"), NA_character_, TRUE, 1))
    expect_error(velbrook_control(products = bad), "'products' must be", info = format(bad))
  basis <- aa_kernel(matrix(rbinom(40, 1, 0.5), 10), lambda = 0.6, scaled = TRUE)
  threshold <- structure(0.01, own_products = NA)
  expect_error(.Call(velbrook:::C_vb_train, basis, as.double(rep(0:1, 5)), 100L, 1L, 1, threshold),
               "'own_products' must be TRUE or FALSE")
})
