# velbrook() and its methods against the native routines they wrap.

active <- fp_y == "active"
train <- 1:160
test <- 161:240

test_that("a fit is the native training run on the scaled kernel", {
  fit <- velbrook(fp_x[train, ], fp_y[train], lambda = fp_lambda, bias = FALSE,
                  min_delta_log_alpha = 1, columns = "kernel")
  k <- aa_kernel(fp_x[train, ], lambda = fp_lambda, scaled = TRUE)
  n <- length(train)
  # The plain .C entry point, outputs prefilled so that unwritten entries show.
  out <- capture.output(ref <- .C("initial", k, as.double(active[train]), n, n, used = rep(-1L, n),
            weights = rep(NaN, n), 2000L, 1L, 1, 1, NAOK = TRUE, PACKAGE = "velbrook"))
  m <- sum(ref$used >= 0L)
  cols <- ref$used[seq_len(m)] + 1L
  expect_identical(fit$index, sort(cols))
  expect_equal(unname(coef(fit)[as.character(cols)]), ref$weights[seq_len(m)],
               tolerance = run_tolerance)
  expect_identical(fit$runs$vectors, m)
  # Prediction from the raw kernel of .C("aapredict"): the weights refer to
  # the kernel divided by lambda^p, and the only difference is the rounding
  # of that division (a few ulps per entry, weights of order 10^2).
  raw <- matrix(.C("aapredict", as.double(fp_x[test, ]), as.double(fp_x[cols, ]),
                   fp_lambda, kernel = double(length(test) * m), length(test),
                   ncol(fp_x), m, PACKAGE = "velbrook")$kernel, length(test))
  link <- drop(raw / fp_lambda^ncol(fp_x)) %*% ref$weights[seq_len(m)]
  expect_equal(unname(predict(fit, fp_x[test, ], type = "link")), drop(link),
               tolerance = 1e-10)
  expect_gt(mean(predict(fit, fp_x[test, ], type = "class") == fp_y[test]), 0.75)
})

test_that("every form of the inputs gives the same model", {
  d <- as.data.frame(fp_x)
  factors <- as.data.frame(lapply(d, function(v) factor(v, levels = c(1, 0))))
  forms <- list(
    "matrix, factor" = function() velbrook(fp_x, fp_y, lambda = fp_lambda),
    "integer data frame, logical" = function() velbrook(d, active, lambda = fp_lambda),
    "factor data frame, 0/1" = function() velbrook(factors, as.numeric(active),
                                                   lambda = fp_lambda),
    "logical matrix" = function() velbrook(fp_x == 1, fp_y, lambda = fp_lambda),
    "formula" = function() velbrook(activity ~ ., data = velbrook::fingerprints,
                                    lambda = fp_lambda),
    "formula with subset" = function() {
      big <- rbind(velbrook::fingerprints, velbrook::fingerprints[1:7, ])
      velbrook(activity ~ ., data = big, subset = seq_len(240), lambda = fp_lambda)
    })
  ref <- forms[[1]]()
  for (label in names(forms)) {
    fit <- forms[[label]]()
    expect_identical(fit$index, ref$index, label = label)
    expect_equal(fit$weights, ref$weights, tolerance = run_tolerance, label = label)
    expect_equal(unname(predict(fit)), unname(predict(ref)), tolerance = run_tolerance,
                 label = label)
  }
  # A character response has its levels in alphabetical order, so the second
  # class is the other one; the classes predicted agree all the same.
  chr <- velbrook(fp_x, as.character(fp_y), lambda = fp_lambda)
  expect_identical(chr$levels, c("active", "inactive"))
  expect_identical(as.character(predict(chr, type = "class")),
                   as.character(predict(ref, type = "class")))
})

test_that("classes default to kernel and feature columns, regression to the kernel", {
  # Beyond 10 cases per 0/1 column: both, in one fit.
  wide <- 1:6
  cls <- velbrook(fp_x[train, wide], fp_y[train], lambda = fp_lambda)
  both <- velbrook(fp_x[train, wide], fp_y[train], lambda = fp_lambda, columns = "both")
  expect_identical(cls$kernel$columns, "both")
  expect_identical(cls[c("index", "weights", "feature_index", "feature_weights")],
                   both[c("index", "weights", "feature_index", "feature_weights")])
  d <- data.frame(y = fp_y[train], fp_x[train, wide])
  expect_identical(velbrook(y ~ ., data = d)$kernel$columns, "both")
  set.seed(4)
  score <- fp_x[train, 1] - fp_x[train, 13] + rnorm(length(train), sd = 0.3)
  reg <- suppressWarnings(velbrook(fp_x[train, ], score, lambda = fp_lambda))
  expect_identical(reg$kernel$columns, "kernel")
  # Fewer cases than the 64 columns: the kernel alone or with the features
  # by the larger log marginal likelihood; up to 32 cases the kernel alone.
  # From 64 to 640 cases the log marginal likelihood less one nat for each
  # kept column.
  choices <- function(rows) lapply(c("kernel", "both"), function(cols)
    velbrook(fp_x[rows, ], fp_y[rows], lambda = fp_lambda, columns = cols))
  for (case in list(list(rows = 1:50, penalty = 0), list(rows = train, penalty = 1))) {
    chosen <- velbrook(fp_x[case$rows, ], fp_y[case$rows], lambda = fp_lambda)
    alone <- choices(case$rows)
    merit <- vapply(alone, function(f)
      f$log_ml - case$penalty * sum(f$runs$vectors, f$runs$features, na.rm = TRUE), 0)
    kept <- alone[[which.max(merit)]]
    expect_identical(chosen[c("index", "weights", "feature_index", "log_ml")],
                     kept[c("index", "weights", "feature_index", "log_ml")])
  }
  # Cases near eight prototypes (100 bits, a fifth flipped), four of them one
  # class: the features' evidence is higher, in ten more columns, and the
  # penalty keeps the kernel alone, which holds out better.
  prototypes <- function(n, seed) {
    set.seed(99)
    centres <- matrix(rbinom(800, 1, 0.5), 8)
    set.seed(seed)
    which <- sample(8, n, TRUE)
    x <- centres[which, ]
    flip <- matrix(runif(n * 100) < 0.2, n)
    x[flip] <- 1 - x[flip]
    y <- which <= 4
    noisy <- runif(n) < 0.05
    y[noisy] <- !y[noisy]
    storage.mode(x) <- "double"
    list(x = x, y = factor(y))
  }
  d <- prototypes(300, 4)
  new <- prototypes(2000, 1004)
  chosen <- velbrook(d$x, d$y)
  alone <- lapply(c("kernel", "both"), function(cols) velbrook(d$x, d$y, columns = cols))
  kept <- vapply(alone, function(f) sum(f$runs$vectors, f$runs$features, na.rm = TRUE), 0)
  expect_gt(alone[[2]]$log_ml, alone[[1]]$log_ml)
  expect_lt(alone[[2]]$log_ml - kept[2], alone[[1]]$log_ml - kept[1] - 5)
  expect_identical(chosen[c("index", "weights", "log_ml")], alone[[1]][c("index", "weights", "log_ml")])
  expect_identical(chosen$kernel$columns, "kernel")
  expect_equal(chosen$column_choice$merit,
               c(kernel = alone[[1]]$log_ml - kept[1], both = alone[[2]]$log_ml - kept[2]))
  expect_output(print(chosen), "Columns: the kernel alone, chosen by default over the kernel and the features by the log marginal likelihood less one nat per kept column")
  expect_null(alone[[1]]$column_choice)
  accuracy <- function(f) mean(predict(f, new$x, type = "class") == new$y)
  expect_gt(accuracy(chosen), accuracy(alone[[2]]) + 0.01)
  few <- velbrook(fp_x[1:50, ], fp_y[1:50], lambda = fp_lambda)
  expect_identical(few$call, quote(velbrook(x = fp_x[1:50, ], y = fp_y[1:50], lambda = fp_lambda)))
  expect_identical(velbrook(fp_x[1:32, ], fp_y[1:32], lambda = fp_lambda)$kernel$columns, "kernel")
  # A precomputed basis has no features to add.
  k <- aa_kernel(fp_x[train, ], lambda = fp_lambda, scaled = TRUE)
  expect_identical(velbrook(y = fp_y[train], basis = k)$kernel$type, "basis")
})

test_that("predict types are views of one linear predictor, and keep row names", {
  # A rare class (16%): the run gives the bias column a clearly negative
  # weight.
  rare <- fp_x[, 1] == 1 & fp_x[, 2] == 1
  fit <- velbrook(fp_x[train, ], rare[train], lambda = 0.52, bias = TRUE,
                  min_delta_log_alpha = 1, columns = "kernel")
  new <- fp_x[test, ]
  rownames(new) <- paste0("compound", test)
  link <- predict(fit, new, type = "link")
  prob <- predict(fit, new)
  cls <- predict(fit, new, type = "class")
  expect_identical(names(prob), rownames(new))
  expect_identical(names(cls), rownames(new))
  expect_identical(predict(fit, new, moderated = FALSE), plogis(link))
  expect_identical(cls, setNames(factor(prob > 0.5, c(FALSE, TRUE)), rownames(new)))
  # The bias enters as a constant column: the native run on the kernel with
  # that column appended gives these weights, the bias among them.
  k <- aa_kernel(fp_x[train, ], lambda = fit$kernel$lambda, scaled = TRUE)
  ref <- native_fit(cbind(k, 1), rare[train], 1L)
  b <- ref$columns == ncol(k) + 1L
  expect_lt(ref$weights[b], -1)
  expect_equal(coef(fit)[["(bias)"]], ref$weights[b], tolerance = run_tolerance)
  kn <- aa_kernel(new, fp_x[train, ], lambda = fit$kernel$lambda, scaled = TRUE)
  expect_equal(unname(link), unname(drop(kn[, ref$columns[!b]] %*% ref$weights[!b])) + ref$weights[b],
               tolerance = run_tolerance)
  # Without newdata: the training cases, the same as predicting them anew
  # (the same kernel values through the cross-kernel path).
  expect_identical(fitted(fit), predict(fit))
  expect_equal(predict(fit), predict(fit, fp_x[train, ]), tolerance = product_tolerance)
})

test_that("verbose shows the training trace and otherwise nothing is printed", {
  out <- capture.output(fit <- velbrook(fp_x, fp_y, lambda = fp_lambda))
  expect_identical(out, character())
  out <- capture.output(fit <- velbrook(fp_x, fp_y, lambda = fp_lambda, columns = "both",
                                        verbose = TRUE))
  expect_identical(out[1], "Initialise")
  expect_match(out[2], "^Initialising with maximally aligned basis vector \\([0-9]+\\)$")
  expect_true("Action Summary" %in% out)
  expect_match(out[length(out)], sprintf("^Total of %d likelihood updates$", fit$runs$updates))
})

test_that("more than two classes train one model per class against the rest", {
  skip_if_not_installed("mlbench")
  dna <- dna_rows(1:300)
  held <- dna_rows(2001:2300)
  fit <- velbrook(Class ~ ., data = dna$frame, lambda = 0.505)
  expect_identical(fit$levels, c("ei", "ie", "n"))
  prob <- predict(fit, held$frame)
  expect_identical(colnames(prob), fit$levels)
  expect_equal(unname(rowSums(prob)), rep(1, 300), tolerance = 1e-15)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  cls <- predict(fit, held$frame, type = "class")
  expect_identical(as.integer(cls), max.col(prob, ties.method = "first"))
  expect_gt(mean(cls == held$class), 0.8)
  # Each column of weights is the two-class fit of that class.
  w <- coef(fit)
  for (class in fit$levels) {
    one <- velbrook(dna$x, dna$class == class, lambda = 0.505)
    kept <- coef(one) != 0
    expect_identical(names(coef(one))[kept], rownames(w)[w[, class] != 0], label = class)
    expect_equal(unname(coef(one)[kept]), unname(w[w[, class] != 0, class]),
                 tolerance = run_tolerance, label = class)
  }
  # Far from every class all outputs underflow; the probabilities stay finite.
  far <- matrix(c(-800, -900, -1000), 1)
  expect_equal(drop(velbrook:::class_probabilities(far)),
               c(1, exp(-100), exp(-200)) / sum(c(1, exp(-100), exp(-200))))
})

test_that("factors with more levels become indicator features, applied again at prediction", {
  set.seed(4)
  d <- data.frame(colour = factor(sample(c("red", "green", "blue"), 240, TRUE)),
                  fp_x[, 1:30])
  fit <- velbrook(d, fp_y, lambda = 0.55)
  ind <- cbind(outer(as.character(d$colour), c("blue", "green", "red"), "==") + 0, fp_x[, 1:30])
  expect_equal(fit$kernel$n_features, 33L)
  expect_identical(unname(aa_kernel(d, lambda = 0.55)), unname(aa_kernel(ind, lambda = 0.55)))
  # New data with the columns in another order and the factor's levels in
  # another order predicts the same.
  new <- d[test, rev(names(d))]
  new$colour <- factor(new$colour, levels = c("red", "blue", "green"))
  expect_equal(predict(fit, new), predict(fit, d[test, ]), tolerance = product_tolerance)
})

test_that("a Gaussian fit regresses on the kernel", {
  set.seed(5)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.2)
  # R's BLAS for the products, as the native run below (test-api-products.R
  # compares the package's own).
  fit <- velbrook(fp_x[train, ], y[train], bias = FALSE, max_iterations = 5000L,
                  control = velbrook_control(products = "blas"))
  expect_identical(fit$likelihood, "gaussian")
  k <- aa_kernel(fp_x[train, ], lambda = fit$kernel$lambda, scaled = TRUE)
  # The Gaussian default threshold differs from the Bernoulli one.
  expect_identical(fit$control$min_delta_log_alpha, 1e-3)
  # The run sees y in units of its standard deviation, to 10 digits.
  s <- sd(y[train])
  ref <- native_fit(k, signif(y[train] / s, 10), 0L, noise_std = 0.1,
                    max_iterations = fit$control$max_iterations,
                    min_delta_log_alpha = fit$control$min_delta_log_alpha)
  expect_equal(fit$noise_std, ref$noise_std * s, tolerance = run_tolerance)
  expect_equal(unname(coef(fit)[as.character(ref$columns)]), ref$weights * s,
               tolerance = run_tolerance)
  pred <- predict(fit, fp_x[test, ])
  expect_identical(pred, predict(fit, fp_x[test, ], type = "link"))
  expect_lt(sqrt(mean((pred - y[test])^2)), 0.75 * sd(y[test]))
  s <- summary(fit)
  expect_equal(s$rmse, sqrt(mean((predict(fit) - y[train])^2)))
  expect_output(print(s), "Training RMS error", fixed = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  # A 0/1 response regressed on when asked to.
  g01 <- suppressWarnings(velbrook(fp_x, as.numeric(active), likelihood = "gaussian"))
  expect_identical(g01$likelihood, "gaussian")
})

test_that("a precomputed basis trains and predicts on its columns", {
  rbf <- function(a, b) exp(-(outer(rowSums(a^2), rowSums(b^2), "+") - 2 * tcrossprod(a, b)) / 20)
  basis <- rbf(fp_x[train, ], fp_x[train, ])
  fit <- velbrook(y = fp_y[train], basis = basis, bias = FALSE, min_delta_log_alpha = 1)
  ref <- native_fit(basis, active[train], 1L)
  expect_identical(fit$index, sort(ref$columns))
  new_basis <- rbf(fp_x[test, ], fp_x[train, ])
  expect_equal(unname(predict(fit, new_basis, type = "link")),
               drop(new_basis[, ref$columns] %*% ref$weights), tolerance = run_tolerance)
  expect_null(fit$vectors)
  expect_gt(mean(predict(fit, new_basis, type = "class") == fp_y[test]), 0.7)
})

test_that("a saved fit predicts the same after readRDS", {
  fit <- velbrook(activity ~ ., data = velbrook::fingerprints[train, ], lambda = fp_lambda,
                  bias = TRUE)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  back <- readRDS(file)
  new <- velbrook::fingerprints[test, ]
  for (type in c("response", "class", "link"))
    expect_equal(predict(back, new, type = type), predict(fit, new, type = type),
                 tolerance = product_tolerance)
})

test_that("the iteration limit warns and keeps the last model", {
  w <- NULL
  fit <- withCallingHandlers(velbrook(fp_x, fp_y, max_iterations = 3),
                             warning = function(c) {
                               w <<- c
                               invokeRestart("muffleWarning")
                             })
  expect_s3_class(w, c("velbrook_iteration_limit", "velbrook_warning", "warning"))
  expect_identical(conditionMessage(w),
                   "the training run reached 'max_iterations' (3) before converging")
  expect_identical(w$max_iterations, 3L)
  expect_identical(fit$runs$iterations, 3L)
  expect_false(fit$runs$converged)
  expect_output(print(fit), "stopped at the iteration limit", fixed = TRUE)
})

test_that("a run that ends without results is an error quoting the console", {
  # The R API refuses what would make a run fail (a basis of subnormal
  # numbers is rescaled, a starting noise level above the part of y that a
  # basis function explains is refused), so the run is reached through the
  # one place that turns its outcome into conditions: a Gaussian start with
  # q^2 < p has a negative first precision, and the first factorisation
  # fails.
  ctl <- velbrook_control()
  ctl$max_iterations <- 10L
  ctl$min_delta_log_alpha <- 0.1
  run <- function(verbose) velbrook:::train_basis(diag(2), c(0.5, 0.2), 0L, 1, ctl, verbose)
  err <- tryCatch(run(FALSE), error = identity)
  expect_s3_class(err, "velbrook_training_error")
  expect_identical(err$failure, "cholesky")
  expect_true("***Warning ** Ill conditioned Hessian (1.000000)" %in% err$console)
  expect_identical(conditionMessage(err),
                   "the training run ended without results (cholesky): ***Warning ** Ill conditioned Hessian (1.000000)")
  # With verbose the same trace is also shown.
  expect_output(try(run(TRUE), silent = TRUE), "Ill conditioned Hessian", fixed = TRUE)
})

test_that("summary, print, coef and plot describe the fit", {
  fit <- velbrook(fp_x, fp_y, lambda = fp_lambda, bias = FALSE, min_delta_log_alpha = 1,
                  columns = "kernel")
  s <- summary(fit)
  expect_identical(s$accuracy, mean(predict(fit, type = "class") == fp_y))
  expect_identical(sum(s$confusion), 240L)
  expect_identical(s$n_vectors, length(fit$index))
  run <- native_fit(aa_kernel(fp_x, lambda = fit$kernel$lambda, scaled = TRUE), active, 1L)
  expect_identical(unlist(s$runs[c("added", "deleted", "reestimated", "deferred")]),
                   run$counts)
  expect_identical(s$runs$iterations, run$iterations)
  expect_output(print(s), "Training accuracy", fixed = TRUE)
  expect_output(printed <- withVisible(print(fit)), "Relevance vectors: ", fixed = TRUE)
  expect_false(printed$visible)
  expect_identical(printed$value, fit)
  expect_identical(names(coef(fit)), as.character(fit$index))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
})
