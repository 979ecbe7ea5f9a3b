# Case and class weights: a case of weight k counts as k copies of it in the
# training run's likelihood. The fits below are set against fits on rows
# repeated k times on the same columns (a precomputed basis keeps the
# candidate set fixed), so that any weighting that is not "k copies" shows.

weights_fixture <- local({
  set.seed(21)
  n <- 36
  # Distinct cases: two equal kernel columns would tie, and which of them a
  # run tries first is a matter of rounding.
  x <- unique(matrix(rbinom(2 * n * 10, 1, 0.5), 2 * n))[seq_len(n), ]
  k <- aa_kernel(x, lambda = 0.565, scaled = TRUE)
  list(n = n, x = x, basis = k,
       class = factor(ifelse(x[, 1] + x[, 2] - x[, 3] + rnorm(n, 0, 0.6) > 0.5, "b", "a")),
       value = drop(x[, 1:3] %*% c(1, -1, 0.5)) + rnorm(n, 0, 0.3))
})

# The fit on the basis with its rows repeated `times` times each (0: left
# out), every column kept.
repeated_rows_fit <- function(y, basis, times, ...) {
  rows <- rep(seq_along(y), times)
  velbrook(y = y[rows], basis = basis[rows, , drop = FALSE], ...)
}

expect_same_fit <- function(a, b, tolerance = 1e-6) {
  expect_identical(a$index, b$index)
  expect_equal(a$weights, b$weights, tolerance = tolerance)
  expect_equal(a$bias_weights, b$bias_weights, tolerance = tolerance)
  expect_equal(a$log_ml, b$log_ml, tolerance = tolerance)
  expect_equal(a$noise_std, b$noise_std, tolerance = tolerance)
}

test_that("whole weights fit as the rows repeated, for both likelihoods", {
  d <- weights_fixture
  pattern <- c(0, 1, 2, 3)[(seq_len(d$n) * 7L) %% 4L + 1L]
  cases <- list(
    list(what = "classes, every case twice", y = d$class, w = rep(2, d$n)),
    list(what = "regression, every case twice", y = d$value, w = rep(2, d$n)),
    list(what = "classes, weights 0 to 3", y = d$class, w = pattern),
    list(what = "regression, weights 0 to 3", y = d$value, w = pattern))
  for (case in cases) {
    # The threshold is given: its default reads the number of rows. Every
    # value given twice lets the regression interpolate, weighted and
    # repeated alike (the degeneracy warning is the same for both).
    quiet <- function(expr) suppressWarnings(expr, classes = "velbrook_degenerate_model")
    weighted <- quiet(velbrook(y = case$y, basis = d$basis, weights = case$w,
                               min_delta_log_alpha = 0.1))
    repeated <- quiet(repeated_rows_fit(case$y, d$basis, case$w, min_delta_log_alpha = 0.1))
    expect_same_fit(weighted, repeated)
    expect_identical(weighted$case_weights, case$w)
    # The weights changed the fit: an unweighted one is another model.
    plain <- velbrook(y = case$y, basis = d$basis, min_delta_log_alpha = 0.1)
    expect_false(isTRUE(all.equal(plain$log_ml, weighted$log_ml)), info = case$what)
  }
})

test_that("a case of weight 0 moves nothing but stays a candidate", {
  d <- weights_fixture
  for (y in list(d$class, d$value)) {
    for (j in c(1L, 17L)) {
      w <- rep(1, d$n)
      w[j] <- 0
      fit <- velbrook(y = y, basis = d$basis, weights = w, min_delta_log_alpha = 0.1)
      without <- velbrook(y = y[-j], basis = d$basis[-j, ], min_delta_log_alpha = 0.1)
      expect_same_fit(fit, without)
      # The case is still a training case of the fit, with its link.
      expect_equal(fit$n_cases, d$n)
      expect_length(predict(fit, type = "link"), d$n)
    }
  }
})

test_that("unweighted fits train as before weights existed", {
  # The .Call run's doubles, recorded before case weights were added: the
  # unweighted run keeps its own arithmetic. Its products go through the
  # BLAS here: the package's own product kernels are chosen for the
  # processor at run time, and their last bits may differ from one
  # processor (or compilation) to another, the BLAS's do not.
  skip_if_not(reference_blas(), "the pinned doubles hold under the reference BLAS only")
  set.seed(11)
  n <- 60
  x <- matrix(rbinom(n * 8, 1, 0.5), n)
  yb <- factor(ifelse(x[, 1] + x[, 2] - x[, 3] + rnorm(n, 0, 0.6) > 0.5, "b", "a"))
  yg <- drop(x[, 1:3] %*% c(1, -1, 0.5)) + rnorm(n, 0, 0.3)
  fingerprint <- function(f) list(index = f$index,
                                  weights = sprintf("%a", sum(f$weights * seq_along(f$weights))),
                                  bias = sprintf("%a", f$bias_weights),
                                  log_ml = sprintf("%a", f$log_ml),
                                  noise = sprintf("%a", f$noise_std))
  ctl <- velbrook_control(products = "blas")
  expect_identical(fingerprint(velbrook(x, yb, lambda = 0.7, columns = "kernel", control = ctl)),
                   list(index = c(1L, 6L, 15L, 16L, 24L, 43L, 53L),
                        weights = "-0x1.cd1146899f1ebp+5", bias = "0x0p+0",
                        log_ml = "-0x1.e1e475295c0bap+4", noise = "NA"))
  expect_identical(fingerprint(velbrook(x, yg, lambda = 0.7, columns = "kernel", control = ctl)),
                   list(index = c(1L, 2L, 3L, 4L, 6L, 9L, 11L, 16L, 18L, 20L, 23L, 25L, 26L,
                                  29L, 32L, 33L, 36L, 37L, 39L, 40L, 41L, 43L, 45L, 47L, 54L,
                                  55L, 56L, 57L, 58L, 59L, 60L),
                        weights = "-0x1.4606b4ee30dd6p+6", bias = "0x1.473d4bebcf233p-1",
                        log_ml = "0x1.2f1829f89b412p+5", noise = "0x1.440bd5f3ccbf6p-3"))
})

test_that("weights of 1 give the unweighted fit", {
  d <- weights_fixture
  for (y in list(d$class, d$value))
    expect_same_fit(velbrook(y = y, basis = d$basis, weights = rep(1, d$n)),
                    velbrook(y = y, basis = d$basis), tolerance = 1e-10)
})

test_that("class weights weigh every case of their class, in each model against the rest", {
  d <- weights_fixture
  # Two classes: a class weight is the case weight of its cases, on top of
  # the case weights; classes left unnamed weigh 1.
  w <- rep(c(1, 2), length.out = d$n)
  by_class <- velbrook(y = d$class, basis = d$basis, weights = w, class.weights = c(b = 3),
                       min_delta_log_alpha = 0.1)
  by_case <- velbrook(y = d$class, basis = d$basis, weights = w * ifelse(d$class == "b", 3, 1),
                      min_delta_log_alpha = 0.1)
  expect_same_fit(by_class, by_case, tolerance = 1e-12)
  expect_identical(by_class$class_weights, c(a = 1, b = 3))
  # Three classes, one model per class: weight 2 for class "c" is its cases
  # given twice in every one of them.
  y3 <- factor(c("a", "b", "c")[1L + (d$x[, 1] + d$x[, 4]) %% 3L])
  weighted <- velbrook(y = y3, basis = d$basis, class.weights = c(c = 2),
                       min_delta_log_alpha = 0.1)
  repeated <- repeated_rows_fit(y3, d$basis, ifelse(y3 == "c", 2, 1), min_delta_log_alpha = 0.1)
  expect_same_fit(weighted, repeated)
  expect_identical(ncol(weighted$weights), 3L)
})

test_that("\"inverse\" class weights give the classes equal totals and keep the number of cases", {
  d <- weights_fixture
  y <- factor(ifelse(seq_len(d$n) <= 6L, "rare", "common"), levels = c("common", "rare"))
  w <- rep(c(0.5, 1.5), length.out = d$n)
  fit <- velbrook(d$x, y, weights = w, class.weights = "inverse", lambda = 0.75,
                  columns = "kernel")
  totals <- as.vector(tapply(fit$case_weights, y, sum))
  expect_equal(totals, rep(sum(w) / 2, 2))
  expect_equal(sum(fit$case_weights), sum(w))
  # What the weighting is for: the rare class gets more probability.
  plain <- velbrook(d$x, y, weights = w, lambda = 0.75, columns = "kernel")
  expect_gt(mean(predict(fit, type = "response")[y == "rare"]),
            mean(predict(plain, type = "response")[y == "rare"]))
})

test_that("weights and class weights are checked before any native call", {
  d <- weights_fixture
  y <- d$class
  bad <- list(
    list(args = list(weights = rep(-1, d$n)), msg = "finite and not negative: case 1 has -1"),
    list(args = list(weights = c(1, NA, rep(1, d$n - 2))), msg = "missing values.*case 2"),
    list(args = list(weights = c(Inf, rep(1, d$n - 1))), msg = "finite and not negative"),
    list(args = list(weights = rep(1, d$n - 1)), msg = "has 35 values but 'y' has 36"),
    list(args = list(weights = rep(0, d$n)), msg = "all 0"),
    list(args = list(weights = rep("1", d$n)), msg = "numeric vector"),
    list(args = list(weights = matrix(1, d$n, 2)), msg = "numeric vector"),
    list(args = list(weights = ifelse(y == "a", 1, 0)), msg = "only the cases of class 'a'"),
    list(args = list(class.weights = c(z = 2)), msg = "names 'z', which is no class"),
    list(args = list(class.weights = c(2, 3)), msg = "named by the classes"),
    list(args = list(class.weights = c(a = -1)), msg = "finite and not negative"),
    list(args = list(class.weights = c(a = 0)), msg = "only the cases of class 'b'"),
    list(args = list(class.weights = "equal"), msg = "or \"inverse\""),
    list(args = list(weights = ifelse(y == "a", 1, 0), class.weights = "inverse"),
         msg = "class 'b' weigh 0 in all"),
    list(args = list(case.weights = rep(1, d$n)), msg = "given as 'weights'"))
  for (case in bad) {
    counts <- count_native_calls(expect_error(
      do.call(velbrook, c(list(y = y, basis = d$basis), case$args)), case$msg))
    expect_identical(counts[["training"]], 0L, info = case$msg)
  }
  expect_error(velbrook(y = d$value, basis = d$basis, class.weights = c(a = 2)),
               "a regression has none")
})

test_that("a formula fit reads its weights from 'data', subset with the rows", {
  d <- weights_fixture
  frame <- data.frame(d$x, y = d$class, wt = rep(c(1, 3), length.out = d$n))
  keep <- seq_len(d$n) != 5L
  fit <- velbrook(y ~ . - wt, data = frame, weights = wt,
                  subset = keep, lambda = 0.75, columns = "kernel")
  direct <- velbrook(d$x[keep, ], d$class[keep], weights = frame$wt[keep], lambda = 0.75,
                     columns = "kernel")
  expect_same_fit(fit, direct, tolerance = 1e-12)
  expect_identical(fit$case_weights, frame$wt[keep])
  # update() fits again with the weights of the call, or new ones.
  expect_same_fit(update(fit), fit, tolerance = 1e-12)
  expect_null(update(fit, weights = NULL)$case_weights)
})

test_that("print and summary say that a fit is weighted", {
  d <- weights_fixture
  fit <- velbrook(y = d$class, basis = d$basis, class.weights = c(b = 2))
  expect_output(print(fit), "Weighted likelihood: case weights 1 to 2, total .* over 36 cases; class weights a = 1, b = 2")
  expect_output(print(summary(fit)), "Weighted likelihood")
  expect_false(any(grepl("Weighted", utils::capture.output(print(velbrook(y = d$class, basis = d$basis))))))
})

test_that("a fit with damaged weights is refused", {
  d <- weights_fixture
  fit <- velbrook(y = d$class, basis = d$basis, weights = rep(1:2, length.out = d$n))
  damaged <- list(
    function(f) { f$case_weights <- f$case_weights[-1]; f },
    function(f) { f$case_weights[3] <- -1; f },
    function(f) { f$case_weights[] <- 0; f },
    function(f) { f$class_weights <- c(z = 1); f })
  for (damage in damaged)
    expect_error(print(damage(fit)), "not a usable velbrook fit: its (case|class) weights")
})

test_that("cross-validation weighs every fit and the held-out scores by the cases' weights", {
  d <- weights_fixture
  foldid <- rep_len(1:3, d$n)
  w <- rep(c(1, 2), length.out = d$n)
  cv <- cv.velbrook(d$x, d$class, lambda = c(0.7, 0.8), foldid = foldid, columns = "kernel",
                    weights = w, calibrate = FALSE)
  # Each fold's fit is the weighted fit of its training part; the held-out
  # log loss is the weighted mean over the held-out cases.
  loss <- numeric(d$n)
  for (f in 1:3) {
    part <- foldid != f
    fit_f <- velbrook(d$x[part, ], d$class[part], lambda = cv$lambda.min, columns = "kernel",
                      weights = w[part])
    p <- predict(fit_f, d$x[!part, ], type = "prob")
    loss[!part] <- -log(p[cbind(seq_len(sum(!part)), as.integer(d$class[!part]))])
  }
  expect_equal(cv$table$log_loss[cv$table$chosen], sum(w * loss) / sum(w), tolerance = 1e-8)
  # The final fit is the weighted fit on all the cases.
  expect_same_fit(cv$fit, velbrook(d$x, d$class, lambda = cv$lambda.min, columns = "kernel",
                                   weights = w), tolerance = 1e-12)
  expect_identical(cv$fit$case_weights, w)
})

test_that("a weighted cross-validation on a cluster is the serial one", {
  d <- weights_fixture
  w <- rep(c(1, 2, 0.5), length.out = d$n)
  run <- function(cl = NULL) {
    set.seed(4)
    cv.velbrook(d$x, d$class, nfolds = 3, weights = w, class.weights = "inverse", cl = cl)
  }
  serial <- run()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  spread <- run(cl)
  keep <- setdiff(names(serial$table), "seconds")
  expect_identical(spread$table[keep], serial$table[keep])
  expect_identical(coef(spread), coef(serial))
  expect_identical(spread$fit$case_weights, serial$fit$case_weights)
})

test_that("the training entry refuses case weights it cannot train on", {
  d <- weights_fixture
  basis <- cbind(d$basis, 1)
  y <- as.double(d$class == "b")
  entry <- function(w) {
    utils::capture.output(res <- .Call(velbrook:::C_vb_train, basis, y, 100L, 1L, 1,
                                       structure(1, case_weights = w)))
    res
  }
  bad <- list(
    list(w = rep(1, d$n - 1), msg = "double vector of length 36"),
    list(w = rep(1L, d$n), msg = "double vector of length 36"),
    list(w = c(-1, rep(1, d$n - 1)), msg = "entry 1 is -1"),
    list(w = c(1, NaN, rep(1, d$n - 2)), msg = "entry 2 is nan"),
    list(w = c(rep(1, d$n - 1), Inf), msg = "entry 36 is inf"),
    list(w = rep(0, d$n), msg = "must not all be 0"))
  for (case in bad) expect_error(entry(case$w), case$msg, fixed = TRUE)
  # What passes trains, weighted: a weight of 2 everywhere is another run.
  once <- entry(rep(1, d$n))
  twice <- entry(rep(2, d$n))
  expect_true(once$ok && twice$ok)
  expect_false(isTRUE(all.equal(once$log_ml, twice$log_ml)))
})
