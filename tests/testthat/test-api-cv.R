# cv.velbrook(): the grid, the scores, and the same results on a cluster.

test_that("the scores of a grid point are the pooled held-out scores of its fits", {
  set.seed(1)
  cv <- cv.velbrook(fp_x, fp_y, c = c(0.5, 1, 2), nfolds = 3)
  tab <- cv$table
  expect_identical(tab$lambda, 0.5 + c(0.5, 1, 2) / 64)
  expect_identical(tab$c, c(0.5, 1, 2))
  expect_setequal(unique(cv$foldid), 1:3)
  # Every class spread over the folds: fold sizes per class differ by at most 1.
  expect_true(all(apply(table(cv$foldid, fp_y), 2, function(n) diff(range(n)) <= 1)))
  for (g in seq_len(nrow(tab))) {
    prob <- numeric(240)
    vectors <- numeric(3)
    for (f in 1:3) {
      held <- cv$foldid == f
      fit <- velbrook(fp_x[!held, ], fp_y[!held], lambda = tab$lambda[g])
      prob[held] <- predict(fit, fp_x[held, ])
      vectors[f] <- length(fit$index)
    }
    own <- ifelse(fp_y == "active", prob, 1 - prob)
    per_fold <- tapply(-log(own), cv$foldid, mean)
    expect_equal(tab$log_loss[g], mean(-log(own)), tolerance = run_tolerance)
    expect_equal(tab$log_loss_se[g], sd(per_fold) / sqrt(3), tolerance = run_tolerance)
    expect_identical(tab$accuracy[g], mean((prob > 0.5) == (fp_y == "active")))
    expect_identical(tab$vectors[g], mean(vectors))
  }
  best <- which.min(tab$log_loss)
  expect_identical(cv$lambda.min, tab$lambda[best])
  expect_identical(cv$fit$kernel$lambda, cv$lambda.min)
  expect_identical(eval(cv$fit$call$lambda), cv$lambda.min)
  expect_gt(tab$accuracy[best], 0.75)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cv), cv)
  expect_output(print(cv), "Best lambda", fixed = TRUE)
})

test_that("a socket cluster gives the same table as the serial run", {
  skip_if_not_installed("parallel")
  set.seed(8)
  foldid <- sample(rep(1:3, 80))
  serial <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), foldid = foldid, refit = FALSE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  par <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), foldid = foldid, refit = FALSE, cl = cl)
  expect_equal(par$table, serial$table, tolerance = run_tolerance)
  expect_null(par$fit)
  expect_error(cv.velbrook(fp_x, fp_y, cl = "two"),
               "'cl' must be a cluster made by package parallel", fixed = TRUE)
})

test_that("regression is scored by RMS error", {
  set.seed(9)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.2)
  cv <- cv.velbrook(fp_x, y, lambda = c(0.52, 0.55), nfolds = 3, refit = FALSE)
  expect_named(cv$table, c("lambda", "c", "rmse", "rmse_se", "vectors", "failed"))
  pred <- numeric(240)
  for (f in 1:3) {
    held <- cv$foldid == f
    fit <- velbrook(fp_x[!held, ], y[!held], lambda = 0.52)
    pred[held] <- predict(fit, fp_x[held, ])
  }
  expect_equal(cv$table$rmse[1], sqrt(mean((y - pred)^2)), tolerance = run_tolerance)
})

test_that("cv.velbrook() checks its own arguments", {
  bad <- list(
    list(function() cv.velbrook(fp_x, fp_y, basis = diag(240)),
         "cross-validation chooses 'lambda' of the Aitchison-Aitken kernel: it takes no 'basis'"),
    list(function() cv.velbrook(fp_x, fp_y, c = c(1, -1)),
         "'c' must be a vector of positive numbers"),
    list(function() cv.velbrook(fp_x[, 1:2], fp_y, c = c(2, 4)),
         "with 2 features every value of 'c' puts lambda = 0.5 + c / 2 above 1"),
    list(function() cv.velbrook(fp_x, fp_y, lambda = c(0.5, 1.5)),
         "'lambda' must be a vector of numbers in (0, 1]"),
    list(function() cv.velbrook(fp_x, fp_y, nfolds = 1),
         "'nfolds' must be a whole number from 2 to the number of cases (240)"),
    list(function() cv.velbrook(fp_x, fp_y, foldid = 1:10),
         "'foldid' must hold one whole fold number per case (240)"),
    list(function() cv.velbrook(fp_x, fp_y, foldid = rep(1, 240)),
         "'foldid' must name at least two folds"),
    list(function() cv.velbrook(fp_x, fp_y[-1]),
         "'x' has 240 rows but 'y' has 239 values"),
    list(function() cv.velbrook(fp_x, fp_y, bais = TRUE),
         "unknown argument(s): 'bais'"))
  for (case in bad) {
    calls <- count_native_calls(expect_error(case[[1]](), case[[2]], fixed = TRUE))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = case[[2]])
  }
})

test_that("fits that fail are reported, and all failing is an error", {
  # Fold 1 holds both active cases, so its training part has one class.
  y <- factor(rep("inactive", 240), levels = levels(fp_y))
  y[1:2] <- "active"
  foldid <- c(1, 1, rep(1:2, 119))
  expect_warning(
    expect_error(cv.velbrook(fp_x, y, c = 2, foldid = foldid),
                 "every cross-validation fit failed: 'y' has one class only ('inactive')",
                 fixed = TRUE),
    "1 of 2 cross-validation fits failed", fixed = TRUE)
})
