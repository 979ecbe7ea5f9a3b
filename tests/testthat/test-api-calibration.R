# cv.velbrook()'s fit calibrates its probabilities (more than two classes)
# and its predictive intervals (regression) on out-of-fold predictions.

# Three classes that the first features decide, with some noise.
cal_y <- local({
  set.seed(21)
  k <- 1L + fp_x[, 1] + fp_x[, 2] * (1 - fp_x[, 1]) * 2L
  flip <- runif(240) < 0.15
  k[flip] <- sample(1:3, sum(flip), replace = TRUE)
  factor(c("a", "b", "c")[k])
})

test_that("the calibration of more classes is fitted on the folds' held-out cases alone", {
  set.seed(2)
  foldid <- rep_len(1:3, 160)
  cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], cal_y[1:160], c = c(1, 2), foldid = foldid,
                                     select = "cv", columns = "kernel"))
  cal <- cv$fit$calibration
  expect_identical(cal$type, "multinomial")
  expect_identical(c(cal$n, cal$folds), c(160L, 3L))
  # The same calibration from fits that never saw the cases they predict.
  ns <- asNamespace("velbrook")
  link <- variance <- matrix(0, 160, 3)
  for (f in 1:3) {
    held <- foldid == f
    fit <- suppressWarnings(velbrook(fp_x[1:160, ][!held, ], cal_y[1:160][!held],
                                     lambda = cv$lambda.min, columns = "kernel"))
    parts <- ns$held_out_parts(fit, fp_x[1:160, ][held, ])
    link[held, ] <- parts$link
    variance[held, ] <- parts$variance
  }
  again <- ns$fit_calibration("bernoulli", list(link = link, variance = variance, foldid = foldid),
                              cal_y[1:160], 3L, levels(cal_y))
  expect_equal(again, cal, tolerance = 1e-6)

  new <- fp_x[161:240, ]
  prob <- predict(cv$fit, new, type = "prob")
  expect_true(all(prob >= 0 & prob <= 1))
  expect_equal(unname(rowSums(prob)), rep(1, 80), tolerance = 1e-12)
  expect_identical(predict(cv$fit, new), prob)
  # The calibrated probabilities: a multinomial logistic of the links.
  l <- predict(cv$fit, new, type = "link")
  eta <- sweep(cal$plain$a * l, 2, cal$plain$b, "+")
  expect_equal(unname(predict(cv$fit, new, moderated = FALSE)),
               unname(exp(eta) / rowSums(exp(eta))), tolerance = 1e-10)
  expect_identical(predict(cv$fit, new, moderated = cal$default_moderated), prob)
  # calibrated = FALSE gives the plain fit's probabilities.
  plain_fit <- suppressWarnings(velbrook(fp_x[1:160, ], cal_y[1:160], lambda = cv$lambda.min,
                                         columns = "kernel"))
  expect_equal(predict(cv$fit, new, calibrated = FALSE), predict(plain_fit, new),
               tolerance = run_tolerance)
  expect_equal(predict(cv$fit, type = "class"),
               factor(levels(cal_y)[max.col(predict(cv$fit), ties.method = "first")],
                      levels = levels(cal_y)), ignore_attr = TRUE)
  expect_output(print(cv$fit), "Probabilities calibrated on 3-fold out-of-fold predictions of the 160 training cases",
                fixed = TRUE)
  expect_error(predict(plain_fit, new, calibrated = TRUE), "this fit carries no calibration",
               fixed = TRUE)
})

test_that("selection by the evidence runs folds at the chosen candidate only for the calibration", {
  set.seed(4)
  calls <- count_native_calls(
    cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], cal_y[1:160], c = c(1, 2), nfolds = 3,
                                       select = "evidence", columns = "kernel")))
  # One fit per candidate and three folds at the chosen one, three classes each.
  expect_identical(calls[["training"]], 3L * (nrow(cv$table) + 3L))
  expect_identical(cv$fit$calibration$folds, 3L)
  off <- suppressWarnings(cv.velbrook(fp_x[1:160, ], cal_y[1:160], c = c(1, 2), nfolds = 3,
                                      select = "evidence", columns = "kernel", calibrate = FALSE))
  expect_null(off$fit$calibration)
  # Two classes choose their probabilities on the same folds: one model each.
  calls <- count_native_calls(
    two <- cv.velbrook(fp_x[1:160, ], fp_y[1:160], c = c(1, 2), nfolds = 3,
                       select = "evidence", columns = "kernel", average = 1))
  expect_identical(calls[["training"]], nrow(two$table) + 3L)
  expect_identical(two$fit$calibration$type, "binary")
})

test_that("calibrated prediction intervals hold their level on held-out cases", {
  set.seed(9)
  # Noise the kernel's evidence underrates: heavy-tailed, and a signal in
  # more features than the fit tends to keep.
  signal <- drop(fp_x[, 1:8] %*% c(1, -1, 0.8, 0.6, -0.5, 0.4, 0.3, -0.3))
  y <- signal + 0.4 * rt(240, df = 4)
  train <- 1:160
  cv <- suppressWarnings(cv.velbrook(fp_x[train, ], y[train], c = c(0.5, 1), nfolds = 4,
                                     columns = "kernel"))
  cal <- cv$fit$calibration
  expect_identical(cal$type, "gaussian")
  new <- fp_x[-train, ]
  out <- predict(cv$fit, new, se.fit = TRUE)
  own <- predict(cv$fit, new, se.fit = TRUE, calibrated = FALSE)
  expect_equal(out$se.fit^2 - cal$noise_std^2, own$se.fit^2 - cv$fit$noise_std^2,
               tolerance = 1e-10)
  expect_identical(out$residual.scale, cal$noise_std)
  cover <- function(level, calibrated = TRUE) {
    iv <- predict(cv$fit, new, interval = "prediction", level = level, calibrated = calibrated)
    mean(iv[, "lwr"] <= y[-train] & y[-train] <= iv[, "upr"])
  }
  # The fit's own noise estimate (0.28) is below the held-out error (0.62):
  # its 95 % intervals cover 76 % of the new cases.
  expect_lt(cover(0.95, calibrated = FALSE), 0.85)
  expect_gt(cover(0.95), 0.9)
  expect_lt(abs(cover(0.5) - 0.5), 0.2)
  # The intervals grow with the level, and the confidence interval is the model's own.
  iv <- lapply(c(0.5, 0.8, 0.99), function(l) predict(cv$fit, new, interval = "prediction", level = l))
  expect_true(all(iv[[1]][, "upr"] < iv[[2]][, "upr"] & iv[[2]][, "upr"] < iv[[3]][, "upr"]))
  expect_identical(predict(cv$fit, new, interval = "confidence"),
                   predict(cv$fit, new, interval = "confidence", calibrated = FALSE))
  expect_output(print(cv$fit), "Predictive sd calibrated on 4-fold out-of-fold predictions",
                fixed = TRUE)
})
