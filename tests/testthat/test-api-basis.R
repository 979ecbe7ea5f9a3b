# The kernel's eigenbasis as a fit's basis (velbrook(x, y, basis = "eigen"))
# and as cv.velbrook()'s challenger of the case basis, behind its guard.

set.seed(11)
eb_x <- matrix(rbinom(60 * 12, 1, 0.5), 60, 12)
eb_y <- factor(ifelse(eb_x[, 1] + eb_x[, 2] + rnorm(60, 0, 0.3) > 1, "a", "b"))
eb_y3 <- factor(c("a", "b", "c")[1 + (eb_x[, 1] + eb_x[, 3] + (runif(60) > 0.8)) %% 3])

test_that("an eigenbasis fit predicts its training cases through the kernel as it scored them in training", {
  # The training link comes from the basis U D^(1/2) (or k(x, L) P), predict()
  # of new cases from the kernel against the landmarks with the mapped case
  # weights and posterior: a wrong map of weights or covariance shows here.
  cases <- list(
    list(what = "two classes, every case a landmark", y = eb_y, args = list()),
    list(what = "two classes on 20 landmarks (Nystrom)", y = eb_y, args = list(candidates = 20)),
    list(what = "three classes, a model per class", y = eb_y3, args = list()),
    list(what = "three classes, a model per pair", y = eb_y3,
         args = list(control = velbrook_control(multiclass = "pairs"))),
    list(what = "weighted cases", y = eb_y, args = list(weights = rep(c(1, 3), length.out = 60))),
    list(what = "a kernel on four columns", y = eb_y, args = list(kernel_columns = 1:4)),
    list(what = "no bias", y = eb_y, args = list(bias = FALSE)))
  for (cs in cases) {
    fit <- do.call(velbrook, c(list(eb_x, cs$y, basis = "eigen"), cs$args))
    e <- fit$kernel$eigen
    expect_false(is.null(e), label = cs$what)
    expect_identical(length(fit$index), as.integer(e$landmarks), label = cs$what)
    expect_true(e$kept_any >= 1L && e$kept_any <= e$functions, label = cs$what)
    expect_equal(predict(fit, eb_x, type = "link"), predict(fit, type = "link"),
                 tolerance = 1e-10, label = cs$what)
    # Moderated probabilities read the posterior variance of the link.
    expect_equal(predict(fit, eb_x), predict(fit), tolerance = 1e-10, label = cs$what)
  }
  fit <- velbrook(eb_x, eb_y, basis = "eigen", candidates = 20)
  expect_identical(fit$index, fit$candidates$index)
})

test_that("duplicated cases, whose kernel is singular, keep the eigenbasis of its range", {
  x <- rbind(eb_x, eb_x[1:15, ])
  y <- factor(c(as.character(eb_y), as.character(eb_y[1:15])))
  fit <- velbrook(x, y, basis = "eigen")
  # Fifteen copies add no direction: at most 60 eigenfunctions of 75 cases.
  expect_lte(fit$kernel$eigen$functions, 60L)
  expect_equal(predict(fit, x), predict(fit), tolerance = 1e-10)
})

test_that("an eigenbasis fit from a formula, saved and read back, predicts, prints and summarises", {
  df <- data.frame(a = factor(eb_x[, 1]), b = factor(eb_x[, 2]), c = factor(eb_x[, 3]), y = eb_y)
  fit <- velbrook(y ~ ., data = df, basis = "eigen")
  expect_equal(unname(predict(fit, df)), unname(predict(fit)), tolerance = 1e-10)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(predict(back, df[1:7, ]), predict(fit, df[1:7, ]))
  expect_identical(predict(back, df[1:7, ], type = "class"), predict(fit, df[1:7, ], type = "class"))
  out <- capture.output(print(back))
  expect_true(any(grepl(sprintf("as its eigenbasis: %d of %d eigenfunctions kept, on 60 cases",
                                fit$kernel$eigen$kept, fit$kernel$eigen$functions), out, fixed = TRUE)))
  expect_true(any(grepl("Relevance vectors: 60 of 60", capture.output(print(summary(back))), fixed = TRUE)))
  # Its degrees of freedom are its eigenfunctions' precisions (and the
  # constant's), however many landmarks carry a weight.
  expect_identical(attr(logLik(back), "df"),
                   as.integer(sum(fit$kernel$eigen$kept) + (fit$bias_weights != 0)))
})

test_that("without a lambda the eigenbasis fit keeps the lambda of the largest evidence", {
  fit <- velbrook(eb_x, eb_y, basis = "eigen")
  ev <- fit$kernel$eigen$evidence
  expect_length(ev, length(velbrook:::policy$eigen_targets))
  expect_equal(fit$log_ml, max(ev), tolerance = 1e-12)
  at <- velbrook(eb_x, eb_y, basis = "eigen", lambda = fit$kernel$lambda)
  expect_null(at$kernel$eigen$evidence)
  expect_identical(predict(at, eb_x), predict(fit, eb_x))
})

test_that("the guard takes the eigenbasis only where its out-of-fold loss is lower by more than the margin", {
  margin <- velbrook:::policy$eigen_margin
  se <- 0.05
  # Differences (eigenbasis less case basis) at and around the margin; a
  # difference or standard error that is not a number never takes it.
  rows <- data.frame(difference = c(-(margin + 1) * se, -margin * se, (1 - margin) * se, 0.1,
                                    -(margin + 1) * se, NA, -0.2, -1e-12),
                     se = c(se, se, se, 0.01, 0, se, NA, 0),
                     taken = c(TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(rows)))
    expect_identical(velbrook:::default_eigen_taken(rows$difference[i], rows$se[i]), rows$taken[i],
                     label = sprintf("difference %s, se %s", rows$difference[i], rows$se[i]))
  upto <- velbrook:::policy$eigen_upto
  considered <- data.frame(likelihood = c("bernoulli", "bernoulli", "gaussian", "bernoulli"),
                           n = c(upto, upto + 1, 100, 100),
                           named = c(FALSE, FALSE, FALSE, TRUE),
                           yes = c(TRUE, FALSE, FALSE, FALSE))
  # A caller who names the candidates gets those alone.
  for (i in seq_len(nrow(considered)))
    expect_identical(velbrook:::default_eigenbasis(considered$likelihood[i], considered$n[i],
                                                   considered$named[i]), considered$yes[i],
                     label = paste(considered[i, 1:3], collapse = ", "))
})

test_that("cv.velbrook keeps its small case model where the case basis is as good", {
  # One column decides the class: a few relevance vectors say all there is.
  set.seed(5)
  x <- matrix(rbinom(120 * 10, 1, 0.5), 120, 10)
  y <- factor(ifelse(x[, 1] == 1, "yes", "no"))
  flip <- sample(120, 6)
  y[flip] <- ifelse(y[flip] == "yes", "no", "yes")
  cv <- cv.velbrook(x, y, nfolds = 4, average = 1)
  e <- cv$eigenbasis
  expect_false(e$taken)
  expect_true(all(is.finite(c(e$log_loss, e$difference, e$se))))
  expect_null(cv$fit$kernel$eigen)
  expect_lt(length(cv$fit$index) + length(cv$fit$feature_index), 20L)
  expect_true(any(grepl("eigenbasis: out-of-fold log loss .*: not taken", capture.output(print(cv)))))
  # The case basis alone runs no eigenbasis folds, nor does a selection
  # among candidates the caller named.
  alone <- cv.velbrook(x, y, nfolds = 4, average = 1, basis = "cases")
  expect_null(alone$eigenbasis)
  expect_identical(predict(alone$fit, x), predict(cv$fit, x))
  named <- cv.velbrook(x, y, nfolds = 4, average = 1, columns = "kernel")
  expect_null(named$eigenbasis)
})

test_that("cv.velbrook(basis = \"eigen\") fits the eigenbasis on all the cases, calibrated on its folds", {
  foldid <- rep_len(1:3, 60)
  cv <- cv.velbrook(eb_x, eb_y, foldid = foldid, basis = "eigen")
  expect_true(cv$eigenbasis$taken)
  expect_identical(cv$columns, "eigen")
  fit <- cv$fit
  expect_false(is.null(fit$kernel$eigen))
  expect_false(is.null(fit$calibration))
  expect_null(fit$average)
  expect_identical(fit$kernel$lambda, cv$lambda.min)
  # Its call refits the same model.
  again <- eval(fit$call)
  expect_equal(predict(again, eb_x, calibrated = FALSE), predict(fit, eb_x, calibrated = FALSE),
               tolerance = 1e-12)
  expect_true(any(grepl("Chosen: the kernel's eigenbasis", capture.output(print(cv)), fixed = TRUE)))
})

test_that("bad arguments of the eigenbasis are refused before any fit", {
  cases <- list(
    list(call = quote(velbrook(eb_x, eb_y, basis = "eig")), error = "\"eigen\" (the eigenbasis"),
    list(call = quote(velbrook(eb_x, eb_y, basis = c("eigen", "eigen"))), error = "\"eigen\" (the eigenbasis"),
    list(call = quote(velbrook(eb_x, eb_y, basis = "eigen", columns = "both")),
         error = "'columns' can only be \"kernel\""),
    list(call = quote(velbrook(y = eb_y, basis = "eigen")), error = "give 'x'"),
    list(call = quote(velbrook(eb_x, eb_y, basis = "eigen", lambda = 0.3)), error = "below 0.5"),
    list(call = quote(velbrook(eb_x, eb_y[-1], basis = "eigen")), error = "'x' has 60 rows but 'y' has 59"),
    list(call = quote(cv.velbrook(eb_x, eb_y, basis = "bogus")), error = "cv.velbrook()'s 'basis' must be"),
    list(call = quote(cv.velbrook(eb_x, eb_y, basis = matrix(1, 60, 2))),
         error = "cv.velbrook()'s 'basis' must be"))
  for (cs in cases) {
    counts <- count_native_calls(expect_error(eval(cs$call), cs$error, fixed = TRUE))
    expect_identical(counts[["training"]], 0L, label = deparse(cs$call))
  }
})
