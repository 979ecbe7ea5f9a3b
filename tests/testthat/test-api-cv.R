# cv.velbrook(): the candidates, their scores, the adaptive grid and the same
# results on a cluster.

test_that("cross-validation scores a candidate by the pooled held-out scores of its fits", {
  set.seed(1)
  cv <- cv.velbrook(fp_x, fp_y, c = c(0.5, 1, 2), nfolds = 3, select = "cv",
                    columns = "kernel")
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
      fit <- velbrook(fp_x[!held, ], fp_y[!held], lambda = tab$lambda[g], columns = "kernel")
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
  expect_identical(which(tab$chosen), best)
  expect_identical(cv$lambda.min, tab$lambda[best])
  expect_identical(cv$fit$kernel$lambda, cv$lambda.min)
  expect_identical(eval(cv$fit$call$lambda), cv$lambda.min)
  expect_gt(tab$accuracy[best], 0.75)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cv), cv)
  expect_output(print(cv), "Chosen: columns 'kernel', lambda", fixed = TRUE)
})

test_that("the evidence chooses among kernel, features and both with one fit per candidate", {
  calls <- count_native_calls(
    cv <- cv.velbrook(fp_x[1:160, ], fp_y[1:160], select = "evidence",
                      columns = c("kernel", "both", "features"), calibrate = FALSE))
  tab <- cv$table
  expect_identical(calls[["training"]], nrow(tab))
  expect_setequal(unique(tab$columns), c("kernel", "both", "features"))
  expect_true(is.na(tab$lambda[tab$columns == "features"]))
  for (i in seq_len(nrow(tab))) {
    fit <- suppressWarnings(velbrook(fp_x[1:160, ], fp_y[1:160], columns = tab$columns[i],
                                     lambda = if (!is.na(tab$lambda[i])) tab$lambda[i]))
    expect_equal(tab$log_ml[i], fit$log_ml, tolerance = run_tolerance)
  }
  usable <- !nzchar(tab$degenerate) & !tab$failed
  expect_identical(which(tab$chosen), which(usable)[which.max(tab$log_ml[usable])])
  # The returned fit is the chosen candidate's, made on all the cases.
  expect_identical(cv$fit$kernel$columns, cv$columns)
  expect_equal(cv$fit$log_ml, tab$log_ml[tab$chosen], tolerance = run_tolerance)
  # The call names the columns, whatever the default fit would take: its
  # evaluation is the same fit.
  expect_identical(cv$fit$call$columns, cv$columns)
  again <- suppressWarnings(eval(cv$fit$call))
  expect_identical(again[c("index", "feature_index")], cv$fit[c("index", "feature_index")])
  expect_equal(again$log_ml, cv$fit$log_ml, tolerance = run_tolerance)
  expect_gt(mean(predict(cv$fit, fp_x[161:240, ], type = "class") == fp_y[161:240]), 0.8)
})

test_that("the starting grid reaches flatter kernels where held-out cases decide", {
  # The kernel value of two cases at the median disagreement, per grid point
  # of each selection, read from the candidates the selection fitted.
  d <- asNamespace("velbrook")$median_disagreement(fp_x[1:160, ])
  at_median <- function(tab) unique(signif(((1 - tab$lambda) / tab$lambda)^d, 6))
  set.seed(3)
  cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], fp_y[1:160], select = "cv", nfolds = 3,
                                     columns = "kernel", refit = FALSE))
  # (An extension squares or takes the root of a value: it never lands on
  # another start.)
  expect_true(all(c(0.12, 0.25, 0.5, 0.75, 0.9) %in% at_median(cv$table)))
  expect_false(0.05 %in% at_median(cv$table))
  ev <- suppressWarnings(cv.velbrook(fp_x[1:160, ], fp_y[1:160], select = "evidence",
                                     columns = "kernel"))
  expect_true(all(c(0.05, 0.12, 0.25, 0.5) %in% at_median(ev$table)))
  expect_false(any(c(0.75, 0.9) %in% at_median(ev$table)))
  # Regression keeps the peaked grid under cross-validation too.
  reg <- suppressWarnings(cv.velbrook(fp_x[1:160, ], rowSums(fp_x[1:160, 1:8]) + rnorm(160),
                                      nfolds = 3, refit = FALSE))
  expect_true(all(c(0.05, 0.12, 0.25, 0.5) %in% at_median(reg$table)))
  expect_false(any(c(0.75, 0.9) %in% at_median(reg$table)))
})

test_that("the grid extends past the edge where its best point sits", {
  # Evidence as a function of lambda with its peak far above the starting
  # grid: the grid keeps doubling log(lambda / (1 - lambda)) upwards.
  ns <- asNamespace("velbrook")
  grid <- ns$selection_grid(NULL, NULL, fp_x, "evidence", "bernoulli")
  peak <- stats::plogis(8 * stats::qlogis(max(grid$lambda)))
  fake_task <- function(task, data_x, data_y, args) {
    l <- task$args$lambda
    list(id = task$id, fit = NULL, error = NA_character_,
         log_ml = -abs(stats::qlogis(l) - stats::qlogis(peak)), vectors = 3, features = 0,
         degenerate = "", limit_hit = FALSE, seconds = 0)
  }
  runner <- function(tasks, fun, ...) lapply(tasks, fake_task)
  sel <- ns$select_model(fp_x, fp_x, fp_y, "bernoulli", grid, "kernel", "evidence",
                         NULL, list(), runner)
  lam <- sel$table$lambda
  expect_identical(length(lam), length(grid$lambda) + 3L)
  expect_equal(max(lam), peak)
  expect_equal(lam[sel$best], peak)
  # A degenerate point never wins, even with the best evidence.
  fake_all <- function(task, data_x, data_y, args) {
    r <- fake_task(task, data_x, data_y, args)
    r$degenerate <- if (r$id == 1L) "one_basis_function" else ""
    r$log_ml <- if (r$id == 1L) 0 else -r$id
    r
  }
  fixed <- list(lambda = grid$lambda, adaptive = FALSE)
  sel <- ns$select_model(fp_x, fp_x, fp_y, "bernoulli", fixed, "kernel", "evidence",
                         NULL, list(), function(tasks, fun, ...) lapply(tasks, fake_all))
  expect_identical(sel$best, 2L)
})

test_that("cross-validation stops fitting a candidate at its first degenerate fold", {
  # Fold fits faked by candidate: candidate 2 is degenerate in fold 1 (or in
  # every fold), the others give fixed probabilities of the right class.
  ns <- asNamespace("velbrook")
  foldid <- rep(1:3, 80)
  fixed <- list(lambda = c(0.51, 0.52, 0.53), adaptive = FALSE)
  fake_fold <- function(all_bad) function(task, cases, y, foldid, candidates, args, verbose) {
    held <- foldid == task$fold
    right <- c(0.7, 0.9, 0.8)[task$grid]
    p <- ifelse(y[held] == levels(y)[2L], right, 1 - right)
    bad <- all_bad || (task$grid == 2L && task$fold == 1L)
    c(task, list(prediction = cbind(1 - p, p), vectors = 3L, error = NA_character_,
                 iterations = 10L, warnings = character(), limit_hit = bad,
                 degenerate = if (bad) "cycling" else character(), seconds = 0))
  }
  for (all_bad in c(FALSE, TRUE)) {
    ran <- list()
    runner <- function(tasks, fun, ...) {
      ran <<- c(ran, tasks)
      lapply(tasks, fake_fold(all_bad), ...)
    }
    sel <- ns$select_model(fp_x, fp_x, fp_y, "bernoulli", fixed, "kernel", "cv",
                           foldid, list(), runner)
    grids <- vapply(ran, `[[`, integer(1), "grid")
    if (!all_bad) {
      # Candidate 2 (the best scores, but degenerate) is fitted on fold 1 only.
      expect_identical(as.vector(table(grids)), c(3L, 1L, 3L))
      expect_true(is.na(sel$ev$cv[2L]))
      expect_identical(sel$best, 3L)
    } else {
      # No candidate is left: all are scored in full, the least bad wins.
      expect_true(all(!is.na(sel$ev$cv)))
      expect_identical(length(sel$cv_results), 9L)
      expect_identical(sel$best, 2L)
    }
  }
})

test_that("evidence then cross-validation decides among the best few", {
  set.seed(3)
  cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], fp_y[1:160], select = "both",
                                     nfolds = 3, columns = "kernel"))
  tab <- cv$table
  scored <- !is.na(tab$log_loss)
  expect_identical(sum(scored), 3L)
  usable <- !nzchar(tab$degenerate) & !tab$failed
  expect_true(all(rank(-tab$log_ml[usable])[scored[usable]] <= 3))
  expect_identical(which(tab$chosen), which(scored)[which.min(tab$log_loss[scored])])
})

test_that("a socket cluster gives the same table as the serial run", {
  skip_if_not_installed("parallel")
  set.seed(8)
  foldid <- sample(rep(1:3, 80))
  serial <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), foldid = foldid, refit = FALSE,
                        select = "both")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  par <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), foldid = foldid, refit = FALSE, cl = cl,
                     select = "both")
  expect_equal(par$table, serial$table, tolerance = run_tolerance)
  expect_null(par$fit)
  expect_error(cv.velbrook(fp_x, fp_y, cl = "two"),
               "'cl' must be a cluster made by package parallel", fixed = TRUE)
})

test_that("regression is scored by RMS error", {
  set.seed(9)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.2)
  # Some of these runs stop at the iteration limit; only the scores matter.
  cv <- suppressWarnings(cv.velbrook(fp_x, y, lambda = c(0.503, 0.505), nfolds = 3,
                                     refit = FALSE, select = "cv", columns = "kernel"))
  expect_true(all(c("lambda", "c", "rmse", "rmse_se", "vectors", "failed") %in% names(cv$table)))
  pred <- numeric(240)
  for (f in 1:3) {
    held <- cv$foldid == f
    fit <- suppressWarnings(velbrook(fp_x[!held, ], y[!held], lambda = 0.503))
    pred[held] <- predict(fit, fp_x[held, ])
  }
  expect_equal(cv$table$rmse[1], sqrt(mean((y - pred)^2)), tolerance = run_tolerance)
})

test_that("more than two classes get ten folds by default where cross-validation selects", {
  three <- factor(c("a", "b", "c"))[1 + (fp_x[, 1] + 2 * fp_x[, 2]) %% 3]
  cases <- list(list(y = three[1:150], folds = 10L), list(y = three[1:149], folds = 5L),
                list(y = fp_y[1:150], folds = 5L))
  for (case in cases) {
    n <- length(case$y)
    cv <- suppressWarnings(cv.velbrook(fp_x[1:n, ], case$y, c = 1, columns = "kernel",
                                       select = "cv", refit = FALSE))
    expect_identical(max(cv$foldid), case$folds, label = paste(nlevels(case$y), "classes,", n))
    expect_identical(nrow(cv$folds), case$folds)
  }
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
    list(function() cv.velbrook(fp_x, fp_y, select = "aic"),
         "'select' must be \"auto\", \"evidence\", \"cv\" or \"both\""),
    list(function() cv.velbrook(fp_x, fp_y, columns = "all"),
         "'columns' must name some of \"kernel\", \"features\" and \"both\""),
    list(function() cv.velbrook(fp_x, fp_y, bais = TRUE),
         "unknown argument(s): 'bais'"),
    # The grid is lambda or c, and lambda is a similarity's (from 0.5).
    list(function() cv.velbrook(fp_x, fp_y, lambda = 0.6, c = c(1, 2)),
         "give the grid as 'lambda' or as 'c' (lambda = 0.5 + c / p), not both"),
    list(function() cv.velbrook(fp_x, fp_y, lambda = c(0.3, 0.6)),
         "'lambda' holds 0.3 below 0.5"),
    # The arguments of velbrook() that every fit takes, checked once as
    # velbrook() checks them, instead of failing every fit of the selection.
    list(function() cv.velbrook(fp_x, fp_y, candidates = 0),
         "'candidates' = 0 is a number of candidates"),
    list(function() cv.velbrook(fp_x, fp_y, kernel_columns = "zz"),
         "'kernel_columns' names columns that 'x' lacks: 'zz'"),
    list(function() cv.velbrook(fp_x, fp_y, max_iterations = 0),
         "'max_iterations' must be a whole number of at least 1"),
    list(function() cv.velbrook(fp_x, fp_y, min_delta_log_alpha = -1),
         "'min_delta_log_alpha' must be a single positive number"),
    list(function() cv.velbrook(fp_x, fp_y, bias = NA), "'bias' must be TRUE or FALSE"),
    list(function() cv.velbrook(fp_x, fp_y, scaled = "no"), "'scaled' must be TRUE or FALSE"),
    list(function() cv.velbrook(fp_x, fp_y, verbose = NA), "'verbose' must be TRUE or FALSE"),
    list(function() cv.velbrook(fp_x, fp_y, noise_std = -1),
         "'noise_std' is the starting noise level of a regression"),
    list(function() cv.velbrook(fp_x, fp_x[, 1] + fp_x[, 2] / 2, noise_std = -1),
         "'noise_std' must be a single positive number"),
    # Partial names are not matched: 'fold' is not 'foldid', 'col' not 'columns'.
    list(function() cv.velbrook(fp_x, fp_y, fold = 3),
         "unknown argument(s): 'fold' (arguments are matched by their full names only; 'fold' is not 'foldid')"),
    list(function() cv.velbrook(fp_x, fp_y, col = "kernel"), "unknown argument(s): 'col'"),
    list(function() cv.velbrook(fp_x, fp_y, kernel = "rbfdot"),
         "unknown argument(s): 'kernel'"))
  for (case in bad) {
    calls <- count_native_calls(expect_error(case[[1]](), case[[2]], fixed = TRUE))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = case[[2]])
  }
})

test_that("folds that no fit can learn from are refused, naming what made them", {
  one_active <- factor(rep("inactive", 240), levels = levels(fp_y))
  one_active[7] <- "active"
  both_in_one <- one_active
  both_in_one[1:2] <- "active"
  gauss <- c(rep(1, 200), fp_x[201:240, 1] + 2)
  bad <- list(
    # One case of a class: outside its fold there is none.
    list(quote(cv.velbrook(fp_x, one_active, nfolds = 3)),
         "'y' has a single case of class 'active': cross-validation trains on the cases outside each fold, and outside the fold of that case no case is of class 'active'"),
    list(quote(cv.velbrook(fp_x, one_active)), "'y' has a single case of class 'active'"),
    # Folds given that put every case of a class into one fold.
    list(quote(cv.velbrook(fp_x[-7, ], both_in_one[-7], foldid = c(1, 1, rep(1:2, length.out = 237)))),
         "with 'foldid' the training part of fold 1 (the cases outside it) holds one class only ('inactive'), which no fit can learn from: give other fold numbers as 'foldid'"),
    # A regression whose training part has a constant response.
    list(quote(cv.velbrook(fp_x, gauss, foldid = rep(1:2, c(200, 40)))),
         "with 'foldid' the training part of fold 2 (the cases outside it) holds a constant response (every value 1)"),
    list(quote(cv.velbrook(fp_x[1:2, ], c(1, 2))),
         "cross-validation needs at least three cases, so that every training part holds two; 'y' has 2"),
    list(quote(cv.velbrook(fp_x[1:3, ], c(1, 2, 3), foldid = c(1, 2, 2))),
         "with 'foldid' the training part of fold 2 (the cases outside it) holds only 1 case"))
  for (case in bad) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    calls <- count_native_calls(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                             label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }
  # Four cases take four folds by default (five would be more folds than
  # cases), and nothing is said of an 'nfolds' that was not given.
  cv <- suppressWarnings(cv.velbrook(fp_x[c(1:2, 238:239), ], c(0.1, 0.5, 1.9, 2.3),
                                     lambda = 0.55, refit = FALSE))
  expect_identical(max(cv$foldid), 4L)
  expect_identical(velbrook_defaults(4, 10, likelihood = "gaussian")$nfolds, 4L)
})

test_that("fits that fail are reported, and all failing is an error", {
  # Runs that fail as a failed factorisation would, on the kernel alone of
  # fold 1's training part (160 cases) and then on every basis: the fits are
  # reported, and when every fit fails that is the error.
  ns <- asNamespace("velbrook")
  original <- ns$train_basis
  fails <- function(basis) nrow(basis) == 160L && ncol(basis) == 161L
  unlockBinding("train_basis", ns)
  assign("train_basis", function(basis, ...) {
    if (fails(basis))
      stop(velbrook:::training_error("cholesky", "***Warning ** Ill conditioned Hessian (1.000000)",
                                     character()))
    original(basis, ...)
  }, envir = ns)
  on.exit({
    assign("train_basis", original, envir = ns)
    lockBinding("train_basis", ns)
  })
  foldid <- rep(1:3, c(80, 70, 90))
  expect_warning(cv <- cv.velbrook(fp_x, fp_y, c = 2, foldid = foldid, select = "cv",
                                   columns = c("kernel", "both"), refit = FALSE),
                 "1 of 4 fits of the selection failed and leave their candidate unscored; the first: the training run ended without results (cholesky)",
                 fixed = TRUE)
  expect_identical(cv$table$failed, c(TRUE, FALSE))
  expect_identical(cv$columns, "both")
  fails <- function(basis) TRUE
  expect_warning(
    expect_error(cv.velbrook(fp_x, fp_y, c = 2, foldid = rep(1:2, 120), select = "cv",
                             columns = "kernel"),
                 "every fit of the selection failed: the training run ended without results (cholesky)",
                 fixed = TRUE),
    "2 of 2 fits of the selection failed", fixed = TRUE)
})

test_that("on a socket cluster and a plan every selection gives the serial run, warnings and all", {
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  reg_y <- rowSums(fp_x[, 1:8]) + stats::qnorm(seq(0.01, 0.99, length.out = 240))
  cases <- list(
    # The kernel subset and the grid's extensions, then the best three
    # cross-validated; the fits on all the cases come from the evidence.
    list(what = "evidence with the selected columns", y = fp_y,
         args = list(select = "evidence", nfolds = 3)),
    # Folds first, degenerate candidates skipped, then the chosen fit and an
    # average member fitted on all the cases; the iteration limit warns in
    # the folds and in those fits.
    list(what = "cross-validation at an iteration limit", y = fp_y,
         args = list(select = "cv", nfolds = 3, columns = c("kernel", "both"),
                     max_iterations = 6)),
    list(what = "evidence then cross-validation", y = fp_y,
         args = list(select = "both", nfolds = 3, columns = "kernel")),
    list(what = "regression", y = reg_y, args = list(nfolds = 3)))
  run <- function(case, cl = NULL) {
    said <- list()
    set.seed(21)
    cv <- withCallingHandlers(do.call(cv.velbrook, c(list(fp_x, case$y, cl = cl), case$args)),
                              warning = function(w) {
                                said[[length(said) + 1L]] <<- list(class(w), conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
    list(table = cv$table, folds = cv$folds[setdiff(names(cv$folds), "seconds")],
         coef = coef(cv), call = cv$fit$call, calibration = cv$fit$calibration,
         members = lapply(cv$fit$average$members, coef), warnings = said, after = runif(1))
  }
  plan <- requireNamespace("future.apply", quietly = TRUE)
  if (plan) {
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
  }
  for (case in cases) {
    serial <- run(case)
    expect_same_run(run(case, cl), serial, label = case$what)
    expect_identical(parallel::clusterEvalQ(cl, 1L), list(1L, 1L), label = case$what)
    # The warnings compared are there to compare.
    if (!is.null(case$args$max_iterations)) expect_gt(length(serial$warnings), 1L)
    if (plan) {
      future::plan(future::multisession, workers = 2)
      expect_same_run(run(case), serial, label = paste(case$what, "on a plan"))
      # The plan's workers owe nothing: a future of the user's gets its own value.
      expect_identical(future::value(future::future(2L)), 2L)
      future::plan(old)
    }
  }
})

test_that("runs ahead of their results, on wrong guesses, give the serial selection", {
  # Evidence faked with its peak far above the starting grid, so that every
  # extension wins and the next one follows: a guess that takes an extension
  # still to come as failed asks for the other choice's extension next, as
  # another row of the table than the real run gives it.
  ns <- asNamespace("velbrook")
  grid <- ns$selection_grid(NULL, NULL, fp_x, "evidence", "bernoulli")
  peak <- stats::plogis(8 * stats::qlogis(max(grid$lambda)))
  original <- ns$evidence_task
  unlockBinding("evidence_task", ns)
  assign("evidence_task", function(task, data_x, data_y, args) {
    l <- task$args$lambda
    list(id = task$id, fit = NULL, error = NA_character_,
         log_ml = -abs(stats::qlogis(l) - stats::qlogis(peak)) -
           (task$args$columns == "both"), vectors = 3, features = 0,
         degenerate = "", limit_hit = FALSE, seconds = 0)
  }, envir = ns)
  on.exit({
    assign("evidence_task", original, envir = ns)
    lockBinding("evidence_task", ns)
  })
  steps <- function(runner)
    ns$select_model(fp_x, fp_x, fp_y, "bernoulli", grid, c("kernel", "both"), "evidence",
                    NULL, list(), runner)[c("table", "ev", "best", "ranking")]
  serial <- steps(function(tasks, fun, ..., seeded = TRUE) lapply(tasks, fun, ...))
  # run_speculative() with the kernel's extensions as slow fits: each round
  # makes the other fits needed now and every guess, a slow fit only when
  # nothing else is left.
  slow <- function(item) item$task$args$columns == "kernel" &&
    item$task$args$lambda > max(grid$lambda)
  made <- new.env()
  rounds <- 0L
  repeat {
    wanted <- new.env()
    wanted$lacking <- FALSE
    ahead <- tryCatch(steps(ns$speculative_runner(wanted, made, ns$selection_tasks)),
                      velbrook_guess_end = function(e) NULL)
    if (!wanted$lacking) break
    todo <- c(Filter(Negate(slow), wanted$now), wanted$later)
    if (!length(todo)) todo <- wanted$now[1L]
    for (item in todo)
      assign(item$key, do.call(item$f, c(list(item$task), item$args)), envir = made)
    rounds <- rounds + 1L
  }
  expect_identical(nrow(serial$table), 2L * (length(grid$lambda) + 3L))
  expect_gt(rounds, 3L)
  expect_identical(ahead, serial)
})
