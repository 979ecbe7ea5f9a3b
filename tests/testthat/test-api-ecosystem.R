# What users of other modelling packages rely on: update() and stored calls,
# honest predict() arguments, the usual methods, plots that take graphics
# arguments, the future framework, progress, the BLAS note and caret.

fp <- velbrook::fingerprints
fp_train <- fp[1:160, ]
fp_test <- fp[161:240, ]

test_that("update(), eval() of the stored call and velbrook(formula = ) refit the same model", {
  fit <- velbrook(activity ~ ., data = fp_train, lambda = fp_lambda)
  ways <- list(
    eval = eval(fit$call),
    named = velbrook(formula = activity ~ ., data = fp_train, lambda = fp_lambda),
    named_reordered = velbrook(data = fp_train, lambda = fp_lambda, formula = activity ~ .),
    update = update(fit))
  for (way in names(ways)) {
    expect_identical(coef(ways[[way]]), coef(fit), label = way)
    expect_identical(predict(ways[[way]], fp_test), predict(fit, fp_test), label = way)
  }
  changed <- update(fit, lambda = 0.52)
  expect_identical(changed$kernel$lambda, 0.52)
  expect_identical(coef(changed),
                   coef(velbrook(activity ~ ., data = fp_train, lambda = 0.52)))
  # A formula update drops a feature: from the fit and from prediction.
  fewer <- update(fit, . ~ . - bit01)
  expect_identical(fewer$kernel$n_features, 63L)
  expect_false("bit01" %in% fewer$kernel$encoding$names)
  expect_identical(predict(fewer, fp_test),
                   predict(velbrook(fp_train[, -(1:2)], fp_train$activity, lambda = fp_lambda),
                           fp_test[, -(1:2)]))
  # Matrix fits too, and the matrix call evaluated in a function's frame.
  mfit <- velbrook(fp_x[1:160, ], fp_y[1:160], lambda = fp_lambda)
  expect_identical(coef(update(mfit, bias = TRUE)),
                   coef(velbrook(fp_x[1:160, ], fp_y[1:160], lambda = fp_lambda, bias = TRUE)))
  inside <- function() {
    d <- fp_train
    velbrook(formula = activity ~ bit01 + bit02 + bit03, data = d)
  }
  expect_s3_class(inside(), "velbrook")
})

test_that("interactions are product columns; case weights go by their own name", {
  fit <- expect_silent(velbrook(activity ~ bit01 * bit02 + bit03:bit04, data = fp_train))
  expect_identical(fit$kernel$encoding$names, c("bit01", "bit02", "bit01:bit02", "bit03:bit04"))
  # Other modelling functions' names for case weights point to 'weights'
  # (test-api-weights.R tests the weights themselves).
  expect_error(velbrook(fp_x, fp_y, case.weights = rep(1, 240)),
               "case weights are given as 'weights'", fixed = TRUE)
  expect_error(velbrook(activity ~ ., data = fp, wts = rep(1, 240)),
               "case weights are given as 'weights'", fixed = TRUE)
})

test_that("print() says which class the probabilities are of", {
  chr <- ifelse(fp_y == "active", "yes", "no")
  expect_output(print(velbrook(fp_x, chr, lambda = fp_lambda)),
                "probability of 'yes', the second of the levels 'no', 'yes' (a character 'y' is sorted",
                fixed = TRUE)
  flipped <- factor(chr, levels = c("yes", "no"))
  out <- capture.output(print(velbrook(fp_x, flipped, lambda = fp_lambda)))
  expect_true(any(grepl("probability of 'no', the second of the levels 'yes', 'no'$", out)))
})

test_that("predict() refuses arguments it does not know, naming the right one", {
  fit <- velbrook(fp_x[1:160, ], fp_y[1:160], lambda = fp_lambda)
  forward <- function(object, ...) predict(object, ...)
  cases <- list(
    list(quote(predict(fit, newx = fp_x[161:240, ])), "give the new cases as 'newdata'"),
    list(quote(predict(fit, probability = TRUE)), "type = \"prob\""),
    list(quote(predict(fit, fp_x[161:240, ], "class", FALSE, "none", 0.95, NULL, NULL, TRUE)),
         "'(unnamed)'"),
    list(quote(predict(fit, tpye = "class")), "'tpye'"),
    # Arguments are matched by their full names: glmnet's 's' is not 'se.fit'.
    list(quote(predict(fit, fp_x[161:240, ], s = "lambda.min")),
         "predict() does not know the argument(s) 's': a cv.velbrook() result predicts with its fit at the chosen lambda ('lambda.min')"),
    list(quote(predict(fit, fp_x[161:240, ], inter = "prediction")),
         "predict() does not know the argument(s) 'inter' (arguments are matched by their full names only; 'inter' is not 'interval')"),
    list(quote(predict(fit, new = fp_x[161:240, ])), "'new' is not 'newdata'"),
    list(quote(forward(fit, fp_x[161:240, ], s = "lambda.min")), "does not know the argument(s) 's'"),
    list(quote(predict(fit, se.fit = TRUE)), "'se.fit' and 'interval' are for regression fits"),
    list(quote(predict(fit, interval = "prediction")), "'se.fit' and 'interval' are for regression fits"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # Their neutral values ask for nothing.
  expect_identical(predict(fit, fp_x[161:240, ], se.fit = FALSE, interval = "none"),
                   predict(fit, fp_x[161:240, ]))
})

test_that("type = \"prob\" has a column per class, and classes keep every training level", {
  y <- factor(as.character(fp_y), levels = c("inactive", "unseen", "active"))
  fit <- velbrook(fp_x[1:160, ], y[1:160], lambda = fp_lambda)
  expect_identical(fit$levels, c("inactive", "active"))
  prob <- predict(fit, fp_x[161:240, ], type = "prob")
  expect_identical(colnames(prob), levels(y))
  expect_identical(unname(prob[, "active"]), unname(predict(fit, fp_x[161:240, ])))
  expect_equal(unname(rowSums(prob)), rep(1, 80), tolerance = 1e-15)
  expect_true(all(prob[, "unseen"] == 0))
  cls <- predict(fit, fp_x[161:240, ], type = "class")
  expect_identical(levels(cls), levels(y))
  expect_gt(mean(cls == y[161:240]), 0.75)
  # Three classes: the columns of "prob" are those of "response".
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  fit3 <- velbrook(fp_x, y3, lambda = fp_lambda)
  expect_identical(predict(fit3, type = "prob")[, fit3$levels], predict(fit3))
  reg <- velbrook(fp_x[1:80, ], fp_x[1:80, 1] + fp_x[1:80, 2] + 0.1 * (1:80 %% 3),
                  min_delta_log_alpha = 1)
  expect_error(predict(reg, type = "prob"),
               "type = \"prob\" needs a classification fit", fixed = TRUE)
})

test_that("residuals(), logLik() and nobs() follow the fit", {
  set.seed(4)
  y <- fp_x[1:160, 1] + fp_x[1:160, 2] - fp_x[1:160, 13] + rnorm(160, sd = 0.3)
  reg <- velbrook(fp_x[1:160, ], y, lambda = 0.51, min_delta_log_alpha = 1, bias = FALSE)
  expect_identical(residuals(reg), y - fitted(reg))
  expect_identical(residuals(reg, "pearson"), (y - fitted(reg)) / reg$noise_std)
  ll <- logLik(reg)
  expect_identical(as.numeric(ll), reg$runs$log_ml)
  expect_equal(attr(ll, "df"), length(reg$index) + 1)
  expect_identical(nobs(reg), 160L)
  expect_identical(AIC(reg), -2 * reg$runs$log_ml + 2 * (length(reg$index) + 1))

  cls <- velbrook(fp_x, fp_y, lambda = fp_lambda, bias = TRUE, columns = "kernel")
  p <- fitted(cls)
  y01 <- as.double(fp_y == "active")
  expect_identical(residuals(cls), y01 - p)
  dev <- residuals(cls, "deviance")
  expect_equal(sum(dev^2), -2 * sum(log(ifelse(y01 == 1, p, 1 - p))), tolerance = 1e-12)
  expect_true(all(dev * (y01 - p) >= 0))
  expect_equal(attr(logLik(cls), "df"), length(cls$index) + (cls$bias_weights != 0))

  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  multi <- velbrook(fp_x, y3, lambda = fp_lambda)
  r <- residuals(multi)
  expect_identical(dim(r), c(240L, 3L))
  expect_equal(unname(rowSums(r)), rep(0, 240), tolerance = 1e-12)
  expect_identical(as.numeric(logLik(multi)), sum(multi$runs$log_ml))
  expect_error(residuals(multi, "deviance"), "need a fit of two classes", fixed = TRUE)
})

test_that("plots take graphics arguments and held-out cases", {
  pdf(NULL)
  on.exit(dev.off())
  fit <- velbrook(activity ~ ., data = fp_train, lambda = fp_lambda)
  set.seed(2)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  reg <- velbrook(fp_x[1:160, ], y[1:160], lambda = 0.51, min_delta_log_alpha = 1)
  calls <- list(
    quote(plot(fit, col = "blue", pch = 3, cex = 0.5, xlab = "x", ylab = "y", main = "m")),
    quote(plot(fit, ylim = c(0.4, 1), log = "y", col = rep(c("red", "blue"), 80))),
    quote(plot(fit, newdata = fp_test)),
    quote(plot(fit, fp_test$activity, fp_test[, -1])),
    quote(plot(reg, newdata = fp_x[161:240, ], y = y[161:240], xlim = c(-1, 3), type = "l")),
    quote(plot(reg, col = "green", ylab = "fitted value")))
  for (cl in calls)
    expect_identical(eval(cl), eval(cl[[2]]), label = deparse(cl))
  expect_error(plot(reg, newdata = fp_x[161:240, ]), "give the observed response of 'newdata' as 'y'",
               fixed = TRUE)
  expect_error(plot(reg, y = y), "give 'newdata' too", fixed = TRUE)
  set.seed(1)
  cv <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), nfolds = 3, refit = FALSE, select = "cv", columns = "kernel")
  expect_identical(plot(cv, col = "red", pch = 2, ylim = c(0, 1), xlab = "c", main = "CV"), cv)
})

test_that("cross-validation keeps per-fold figures, and its fit predicts", {
  set.seed(5)
  limits <- list()
  cv <- withCallingHandlers(
    cv.velbrook(fp_x, fp_y, c = c(0.5, 8), nfolds = 3, max_iterations = 12, select = "cv", columns = "kernel"),
    velbrook_iteration_limit = function(w) {
      limits[[length(limits) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  # The cross-validation's own warning, not the refit's.
  w <- Filter(function(w) !is.null(w$lambda), limits)
  expect_length(w, 1L)
  w <- w[[1L]]
  folds <- cv$folds
  expect_identical(nrow(folds), 6L)
  expect_identical(folds$lambda, rep(cv$table$lambda, each = 3))
  expect_identical(folds$fold, rep(1:3, 2))
  expect_identical(sum(folds$cases[1:3]), 240L)
  # The per-fold log losses are those behind the standard errors.
  for (g in 1:2) {
    mine <- folds[folds$lambda == cv$table$lambda[g], ]
    expect_equal(sd(mine$log_loss) / sqrt(3), cv$table$log_loss_se[g], tolerance = 1e-12)
    expect_equal(weighted.mean(mine$accuracy, mine$cases), cv$table$accuracy[g], tolerance = 1e-12)
    expect_identical(mean(mine$vectors), cv$table$vectors[g])
  }
  # The warning names the grid points whose fits hit the limit.
  hits <- tapply(folds$limit_hit, folds$lambda, sum)
  expect_identical(w$lambda, as.numeric(names(hits)[hits > 0]))
  expect_identical(w$fits, unname(as.integer(hits[hits > 0])))
  expect_identical(w$max_iterations, 12L)
  expect_match(conditionMessage(w), "lambda = 0.5078 (c = 0.5) in", fixed = TRUE)
  # The refit's call is short and evaluates to the same fit.
  expect_identical(eval(cv$fit$call$lambda), cv$lambda.min)
  expect_lt(nchar(deparse(cv$fit$call$lambda)), 15L)
  expect_identical(predict(cv, fp_x[1:5, ], type = "class"), predict(cv$fit, fp_x[1:5, ], type = "class"))
  expect_identical(predict(cv), predict(cv$fit))
  expect_identical(coef(cv), coef(cv$fit))
  norefit <- suppressWarnings(cv.velbrook(fp_x, fp_y, c = 1, nfolds = 2, refit = FALSE, select = "cv", columns = "kernel"))
  expect_error(predict(norefit), "refit = FALSE", fixed = TRUE)
  # Two grid points that agree to 4 digits print apart.
  wide <- suppressWarnings(cv.velbrook(fp_x, fp_y, lambda = c(0.52001, 0.52002), nfolds = 2,
                                       refit = FALSE, max_iterations = 5, select = "cv", columns = "kernel"))
  expect_output(print(wide), "0.52001", fixed = TRUE)
})

test_that("a future plan gives the results and random numbers of the serial run", {
  skip_if_not_installed("future.apply")
  set.seed(6)
  serial <- cv.velbrook(fp_x, fp_y, c = c(0.5, 1), nfolds = 3, select = "cv", columns = "kernel")
  serial_next <- runif(1)
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  multi <- velbrook(fp_x, y3, lambda = fp_lambda)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(6)
  spread <- cv.velbrook(fp_x, fp_y, c = c(0.5, 1), nfolds = 3, select = "cv", columns = "kernel")
  expect_identical(runif(1), serial_next)
  expect_equal(spread$table, serial$table, tolerance = run_tolerance)
  expect_identical(spread$foldid, serial$foldid)
  cols <- setdiff(names(serial$folds), "seconds")
  expect_equal(spread$folds[cols], serial$folds[cols], tolerance = run_tolerance)
  expect_equal(coef(spread), coef(serial), tolerance = run_tolerance)
  multi_spread <- velbrook(fp_x, y3, lambda = fp_lambda)
  expect_equal(multi_spread$weights, multi$weights, tolerance = run_tolerance)
  expect_identical(multi_spread$index, multi$index)
})

test_that("a task that draws random numbers draws the same ones serially, on a cluster and on a plan", {
  skip_if_not_installed("future.apply")
  draw <- function(task) runif(2)
  ways <- list(serial = function() velbrook:::run_tasks(1:4, draw, seeds = velbrook:::task_seeds(4)))
  ways$cluster <- function() {
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    velbrook:::run_tasks(1:4, draw, cl = cl, seeds = velbrook:::task_seeds(4))
  }
  ways$future <- function() {
    old <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old))
    velbrook:::run_tasks(1:4, draw, seeds = velbrook:::task_seeds(4))
  }
  got <- lapply(ways, function(way) {
    set.seed(7)
    list(values = way(), after = runif(1))
  })
  expect_identical(got$cluster, got$serial)
  expect_identical(got$future, got$serial)
  expect_false(identical(got$serial$values[[1]], got$serial$values[[2]]))
})

test_that("progress is reported through progressr when enabled, once per task", {
  skip_if_not_installed("progressr")
  withr_options <- options(progressr.enable = TRUE)
  on.exit(options(withr_options))
  count <- function(expr) {
    steps <- 0L
    withCallingHandlers(expr, progression = function(p)
      if (identical(p$type, "update")) steps <<- steps + 1L)
    steps
  }
  expect_identical(count(cv.velbrook(fp_x, fp_y, c = c(0.5, 1), nfolds = 3, refit = FALSE, select = "cv", columns = "kernel")), 6L)
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  expect_identical(count(velbrook(fp_x, y3, lambda = fp_lambda, columns = "both")), 3L)
  # A fit of two classes has no tasks to count. Its iterations are reported
  # once it has trained for a second (test-api-chunks.R), which a slow build
  # (the sanitized one on two cores) reaches here: that report is put off
  # beyond the fit.
  state <- velbrook:::progress_state
  after <- state$after
  state$after <- 1e9
  on.exit(state$after <- after, add = TRUE)
  expect_identical(count(velbrook(fp_x, fp_y, lambda = fp_lambda)), 0L)
  state$after <- after
  # A verbose cross-validation prints a line per fit as it ends.
  out <- capture.output(cv.velbrook(fp_x, fp_y, c = 0.5, nfolds = 2, refit = FALSE,
                                    verbose = TRUE, select = "cv", columns = "kernel"))
  expect_length(grep("^cross-validation fit: fold [12], lambda = 0.507812: [0-9]+ relevance vectors",
                     out), 2L)
})

test_that("the BLAS is named, and attaching the package prints nothing about it", {
  blas <- velbrook_blas()
  expect_named(blas, c("name", "path"))
  expect_output(print(blas), "BLAS: ", fixed = TRUE)
  # Training no longer depends on an optimised BLAS (test-api-products.R), so
  # the reference BLAS gets no start-up note either.
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote("library(velbrook); cat(velbrook_blas()$name)")),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, blas$name)
  # Under OpenBLAS (a child process) the BLAS is named.
  dir <- "/usr/lib/x86_64-linux-gnu/openblas-pthread"
  skip_if_not(file.exists(file.path(dir, "libblas.so.3")), "OpenBLAS is not installed")
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote("library(velbrook); cat(velbrook_blas()$name)")),
                 stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LD_LIBRARY_PATH=", dir, ":", R.home("lib")),
                         paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_identical(out, "OpenBLAS")
})

test_that("caret tunes lambda through velbrook_caret() and predicts classes and probabilities", {
  if (!nzchar(Sys.getenv("TZ"))) {
    # caret's dependencies ask for the time zone when they load, which a
    # machine without systemd answers with a warning.
    Sys.setenv(TZ = "UTC")
    on.exit(Sys.unsetenv("TZ"))
  }
  skip_if_not_installed("caret")
  suppressPackageStartupMessages(requireNamespace("caret"))
  set.seed(10)
  model <- caret::train(fp_x[1:160, ], fp_y[1:160], method = velbrook_caret(), tuneLength = 2,
                        columns = "kernel", trControl = caret::trainControl(method = "cv", number = 3,
                                                        classProbs = TRUE))
  expect_identical(nrow(model$results), 2L)
  expect_identical(model$results$lambda, 0.5 + c(0.5, 1) / 64)
  best <- velbrook(fp_x[1:160, ], fp_y[1:160], lambda = model$bestTune$lambda, columns = "kernel")
  expect_identical(predict(model, fp_x[161:240, ]), unname(predict(best, fp_x[161:240, ], type = "class")))
  prob <- predict(model, fp_x[161:240, ], type = "prob")
  expect_identical(names(prob), levels(fp_y))
  expect_equal(prob$active, unname(predict(best, fp_x[161:240, ])), tolerance = 1e-15)
  expect_error(caret::varImp(model), "no feature columns", fixed = TRUE)
  # With feature columns, varImp ranks the features by the size of their weights.
  with_features <- caret::train(fp_x[1:160, ], fp_y[1:160], method = velbrook_caret(),
                                tuneLength = 1, columns = "both",
                                trControl = caret::trainControl(method = "none"))
  imp <- caret::varImp(with_features, scale = FALSE)$importance
  kept <- with_features$finalModel
  expect_setequal(rownames(imp), colnames(fp_x))
  expect_setequal(rownames(imp)[imp$Overall > 0], kept$feature_names)
  expect_equal(imp[kept$feature_names, "Overall"], abs(unname(kept$feature_weights[, 1L])),
               tolerance = 1e-15)
  # Regression, on a given grid.
  set.seed(11)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  reg <- caret::train(fp_x, y, method = velbrook_caret(),
                      tuneGrid = data.frame(lambda = c(0.502, 0.505)),
                      trControl = caret::trainControl(method = "cv", number = 3),
                      min_delta_log_alpha = 1)
  expect_true(all(is.finite(reg$results$RMSE)))
})

test_that("velbrook() matches its arguments by their full names, refusing the others by the name typed", {
  d <- data.frame(y = fp_y[1:60], fp_x[1:60, 1:8])
  wrap <- function(...) velbrook(y ~ ., d, ...)
  bad <- list(
    # kernlab's 'kernel' is not 'kernel_columns'.
    list(quote(velbrook(y ~ ., d, kernel = "rbfdot")),
         "unknown argument(s): 'kernel' (arguments are matched by their full names only; 'kernel' is not 'kernel_columns')"),
    list(quote(velbrook(fp_x[1:60, ], fp_y[1:60], lam = 0.6)),
         "unknown argument(s): 'lam' (arguments are matched by their full names only; 'lam' is not 'lambda')"),
    list(quote(velbrook(y = fp_y[1:60], bas = aa_kernel(fp_x[1:60, ], lambda = 0.6))),
         "unknown argument(s): 'bas'"),
    list(quote(velbrook(y ~ ., dat = d)), "unknown argument(s): 'dat'"),
    list(quote(wrap(kernel = "rbfdot")), "unknown argument(s): 'kernel'"))
  for (case in bad) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    calls <- count_native_calls(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                             label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }
  # Full names pass, directly, through the formula method, wrappers and
  # update().
  fit <- wrap(lambda = 0.6, kernel_columns = c("bit01", "bit02"))
  expect_identical(fit$kernel$kernel_inputs, 1:2)
  fit <- velbrook(y ~ ., d, lambda = 0.6, kernel_columns = c("bit01", "bit02"))
  expect_identical(update(fit, lambda = 0.55)$kernel$lambda, 0.55)
  # A classification run has no starting noise level.
  expect_error(velbrook(fp_x[1:60, ], fp_y[1:60], noise_std = 0.1),
               "'noise_std' is the starting noise level of a regression (Gaussian likelihood); a classification fit has none: leave it out",
               fixed = TRUE)
})

test_that("the caret grid stays below the diagonal kernel on a few features", {
  grid <- function(x, ...) velbrook:::caret_grid(x, NULL, ...)$lambda
  one <- matrix(rep(0:1, 30), ncol = 1, dimnames = list(NULL, "f"))
  y <- factor(one[, 1])
  # One feature: 0.5 + c / 1 would be 1 and beyond for every c of the grid.
  g1 <- grid(one, len = 3)
  expect_length(g1, 3L)
  expect_true(all(g1 > 0.5 & g1 < 1))
  expect_identical(g1, stats::plogis(4 * c(0.5, 1, 2)))
  for (l in g1) {
    fit <- velbrook(one, y, lambda = l, columns = "kernel")
    expect_identical(mean(predict(fit, type = "class") == y), 1, label = format(l))
  }
  expect_true(all(grid(one[, c(1, 1)], len = 5) < 1))
  set.seed(3)
  r <- grid(one, len = 4, search = "random")
  expect_true(all(r > 0.5 & r < 1))
  # Many features keep 0.5 + c / p.
  expect_identical(grid(fp_x, len = 3), 0.5 + c(0.5, 1, 2) / 64)
})
