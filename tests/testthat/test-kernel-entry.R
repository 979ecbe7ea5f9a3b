pair <- rbind(c(0, 1, 1), c(1, 1, 0))

test_that("aakernel gives the worked value and the special lambdas", {
  k <- matrix(c_aakernel(pair, 0.8), 2)
  expect_equal(k[1, 2], 0.2^2 * 0.8, tolerance = 1e-15)
  expect_identical(k[1, 1], 0.8^3)
  expect_identical(c_aakernel(pair, 0.5), rep(0.125, 4))
  expect_identical(c_aakernel(pair, 1), c(1, 0, 0, 1))
  expect_identical(c_aakernel(pair, 0), c(0, 0, 0, 0))
  expect_identical(c_aakernel(rbind(c(0, 1), c(1, 0)), 0), c(0, 1, 1, 0))
  expect_identical(c_aakernel(pair[, 0, drop = FALSE], 0.8), rep(1, 4))
})

test_that("NaN in a case propagates to every entry involving it", {
  cases <- rbind(c(0, 1), c(NaN, 1), c(1, 0))
  n <- 3L
  k <- matrix(.C("aakernel", as.double(cases), 0.7, kernel = double(9), n, 2L,
                 NAOK = TRUE, PACKAGE = "velbrook")$kernel, 3)
  expect_true(all(is.nan(k[2, ])) && all(is.nan(k[, 2])))
  expect_false(anyNA(k[-2, -2]))
})

test_that("the training kernel is symmetric and aapredict on the same cases is identical", {
  set.seed(1)
  cases <- matrix(rbinom(40 * 25, 1, 0.3), 40)
  for (lambda in c(0.3, 0.505, 0.9)) {
    k <- matrix(c_aakernel(cases, lambda), 40)
    expect_identical(k, t(k))
    expect_identical(c_aapredict(cases, cases, lambda), k)
  }
})

test_that("zero sizes write nothing", {
  out <- .C("aakernel", c(0, 1), 0.8, kernel = rep(-1, 4), 0L, 1L,
            PACKAGE = "velbrook")$kernel
  expect_identical(out, rep(-1, 4))
  out <- .C("aapredict", c(0, 1), c(0, 1), 0.8, kernel = rep(-1, 4), 2L, 1L,
            0L, PACKAGE = "velbrook")$kernel
  expect_identical(out, rep(-1, 4))
})

test_that("registration rejects arguments of the wrong type", {
  expect_error(.C("aakernel", c(0, 1), 0.8, double(4), 2, 1L, PACKAGE = "velbrook"),
               "wrong type for argument 4")
  expect_error(.C("aapredict", 1L, c(0, 1), 0.8, double(2), 1L, 1L, 2L,
                  PACKAGE = "velbrook"),
               "wrong type for argument 1")
  expect_error(.C("aakernel", c(0, 1), 0.8, double(4), 2L, PACKAGE = "velbrook"),
               "Incorrect number of arguments")
})

test_that("the kernel of real binary data has the expected shape and values", {
  skip_if_not_installed("mlbench")
  data("DNA", package = "mlbench", envir = environment())
  x <- sapply(DNA[1:60, 1:180], function(f) as.numeric(as.character(f)))
  k <- matrix(c_aakernel(x, 0.505), 60)
  expect_identical(k, t(k))
  expect_identical(diag(k), rep(0.505^180, 60))
  d <- sum(x[1, ] != x[2, ])
  expect_equal(k[1, 2], 0.495^d * 0.505^(180 - d), tolerance = 1e-14)
})
