# Defaults from the data, feature columns beside the kernel, and the warnings
# of degenerate fits.

degenerate_causes_of <- function(expr) {
  causes <- character()
  withCallingHandlers(expr,
    velbrook_degenerate_model = function(w) {
      causes <<- c(causes, w$cause)
      invokeRestart("muffleWarning")
    },
    velbrook_iteration_limit = function(w) invokeRestart("muffleWarning"))
  causes
}

test_that("every kind of degenerate fit warns with its own cause", {
  set.seed(1)
  unrelated <- matrix(rnorm(60))
  rare <- factor(rep(c("a", "b"), c(48, 12)))
  set.seed(2)
  score <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  cases <- list(
    # lambda so near 0.5 that every kernel column is nearly the constant one.
    list(quote(velbrook(fp_x[1:60, ], fp_y[1:60], lambda = 0.5001, columns = "kernel")),
         c("one_basis_function", "one_class")),
    # One column unrelated to the classes and no intercept: the sign of the
    # column splits the cases, worse than always naming the larger class.
    list(quote(velbrook(y = rare, basis = unrelated, bias = FALSE)),
         c("one_basis_function", "below_majority")),
    # A peaked kernel lets the Gaussian run explain the noise: every case kept.
    list(quote(velbrook(fp_x[1:120, ], score[1:120], lambda = 0.53)), "interpolation"),
    # Far from 0.5 the run adds and deletes the same cases until its limit.
    list(quote(velbrook(fp_x, fp_y, lambda = 0.55, max_iterations = 100, columns = "kernel",
                        min_delta_log_alpha = 1e-3)), "cycling"))
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    expect_setequal(degenerate_causes_of(eval(case[[1]])), case[[2]])
  }
  w <- tryCatch(velbrook(fp_x[1:60, ], fp_y[1:60], lambda = 0.5001, columns = "kernel"),
                velbrook_degenerate_model = identity)
  expect_s3_class(w, c("velbrook_degenerate_model", "velbrook_warning", "warning"))
  expect_match(conditionMessage(w), "farther from 0.5", fixed = TRUE)
})

test_that("the warnings of a degenerate kernel fit say where its lambda stands for the cases", {
  messages_of <- function(expr) {
    out <- character()
    withCallingHandlers(expr,
      velbrook_degenerate_model = function(w) {
        out <<- c(out, stats::setNames(conditionMessage(w), w$cause))
        invokeRestart("muffleWarning")
      },
      velbrook_iteration_limit = function(w) invokeRestart("muffleWarning"))
    out
  }
  set.seed(3)
  three <- matrix(rbinom(60 * 3, 1, 0.5), 60)
  noise <- factor(rbinom(60, 1, 0.5))
  cases <- list(
    # Near 0.5 for 64 features: every kernel column nearly the same.
    list(quote(velbrook(fp_x[1:60, ], fp_y[1:60], lambda = 0.5001, columns = "kernel")),
         c(one_basis_function = "lambda = 0.5001 is too near 0.5 for these cases: two of them that disagree on 28 features (the median) get kernel value 0.989 (the default lambda, 0.512375, gives them 0.25), so every kernel column is nearly the same; try a lambda farther from 0.5",
           one_class = "try a lambda farther from 0.5")),
    # 0.99 on three features is far from 0.5, not near it.
    list(quote(velbrook(three, noise, lambda = 0.99, columns = "kernel")),
         c(one_basis_function = "lambda = 0.99 is far from 0.5 for these cases: two of them that disagree on 2 features (the median) get kernel value 0.000102 (the default lambda, 0.666667, gives them 0.25), so each kernel column marks little more than its own case; try a lambda nearer 0.5",
           one_class = "try a lambda nearer 0.5")),
    # Cycling far from 0.5: the kernel is nearly diagonal.
    list(quote(velbrook(fp_x, fp_y, lambda = 0.55, max_iterations = 100, columns = "kernel",
                        min_delta_log_alpha = 1e-3)),
         c(cycling = "lambda = 0.55 is far from 0.5 for these cases: two of them that disagree on 28 features (the median) get kernel value 0.00363 (the default lambda, 0.512375, gives them 0.25), so the kernel is nearly diagonal; try a lambda nearer 0.5")),
    # Identical cases: no lambda helps.
    list(quote(velbrook(fp_x[rep(1, 20), ], factor(rep(c("a", "b"), 10)), columns = "kernel")),
         c(one_basis_function = "half the pairs of training cases or more are identical, so their kernel columns are copies of one another at any lambda",
           one_class = "try cases that differ more (no lambda tells identical cases apart)")))
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    got <- messages_of(eval(case[[1]]))
    for (cause in names(case[[2]])) {
      expect_true(cause %in% names(got), label = paste(label, cause))
      expect_true(grepl(case[[2]][[cause]], got[[cause]], fixed = TRUE),
                  label = paste(label, cause, got[cause]))
    }
  }
  # A sound fit says nothing.
  expect_identical(degenerate_causes_of(velbrook(fp_x[1:160, ], fp_y[1:160])), character())
})

test_that("the default lambda puts the median disagreement at a kernel value of 1/4", {
  ns <- asNamespace("velbrook")
  d <- ns$median_disagreement(fp_x)
  by_pairs <- function(x) {
    ones <- rowSums(x)
    full <- outer(ones, ones, "+") - 2 * tcrossprod(x)
    median(full[upper.tri(full)])
  }
  expect_identical(d, by_pairs(fp_x))
  # An odd and an even number of pairs, a middle between two counts, wide
  # cases (more than four 64-bit words), identical cases, a single case.
  set.seed(12)
  wide <- matrix(rbinom(21 * 300, 1, 0.3), 21)
  for (x in list(fp_x[1:7, ], fp_x[1:8, ], rbind(c(0, 0), c(1, 1), c(1, 0), c(0, 1)), wide,
                 wide[rep(1, 5), ]))
    expect_identical(ns$median_disagreement(x), by_pairs(x))
  expect_identical(ns$median_disagreement(fp_x[1, , drop = FALSE]), 1)
  # On all the attributes (the default's attribute search may keep fewer).
  fit <- velbrook(fp_x, fp_y, kernel_columns = seq_len(ncol(fp_x)))
  expect_equal(((1 - fit$kernel$lambda) / fit$kernel$lambda)^d, 0.25, tolerance = 1e-12)
  # Many cases: an even spread of 400 rows, no random draw.
  big <- fp_x[rep(1:240, 3), ]
  before <- .Random.seed
  expect_identical(ns$median_disagreement(big),
                   ns$median_disagreement(big[unique(round(seq(1, 720, length.out = 400))), ]))
  expect_identical(.Random.seed, before)
  # The stopping threshold: 1 for classification; for regression 0.001 on
  # small problems, rising on the log scale to 1 where a run is costly.
  expect_identical(fit$control$min_delta_log_alpha, 1)
  expect_identical(velbrook_defaults(100, 30, likelihood = "gaussian")$threshold, 1e-3)
  expect_identical(velbrook_defaults(1e5, 30, 2)$threshold, 1)
  expect_equal(ns$default_threshold("gaussian", 2e4, 2e4), 1)
  expect_equal(ns$default_threshold("gaussian", 1e4, 1e4),
               10^(-3 + 3 * (8 - 7) / (log10(4e8) - 7)))
  expect_true(fit$bias)
})

test_that("feature columns join the kernel columns, one indicator per factor dropped", {
  set.seed(4)
  d <- data.frame(colour = factor(sample(c("red", "green", "blue"), 240, TRUE)),
                  size = factor(sample(c("s", "l"), 240, TRUE)),
                  fp_x[, 1:20], constant = 1)
  y <- factor(ifelse(fp_x[, 1] + (d$colour == "red") + rnorm(240, sd = 0.3) > 1, "yes", "no"))
  fit <- velbrook(d, y, columns = "both")
  # The indicators sum to the constant column, so the most frequent colour's
  # is dropped; so is the constant feature.
  usual <- paste0("colour=", names(which.max(table(d$colour))))
  others <- setdiff(paste0("colour=", levels(d$colour)), usual)
  offered <- colnames(velbrook:::apply_encoding(fit$kernel$encoding, d))[fit$kernel$feature_index]
  expect_false(any(c(usual, "constant") %in% offered))
  expect_true(all(c(others, "size", "bit01") %in% offered))
  nobias <- velbrook(d, y, columns = "both", bias = FALSE)
  expect_true(usual %in% colnames(velbrook:::apply_encoding(nobias$kernel$encoding, d))[
    nobias$kernel$feature_index])
  # The selected features carry the signal, and prediction builds the same
  # columns: the training links are reproduced from the data.
  expect_true(all(c("bit01", "colour=red") %in% fit$feature_names))
  expect_equal(predict(fit, d, type = "link"), predict(fit, type = "link"),
               tolerance = product_tolerance)
  s <- summary(fit)
  expect_identical(s$features$feature[1:2], fit$feature_names[order(-abs(fit$feature_weights))][1:2])
  expect_output(print(s), "Selected features", fixed = TRUE)
  expect_identical(unname(coef(fit)[fit$feature_names]), unname(drop(fit$feature_weights)))
  # The features alone: no kernel at all.
  only <- velbrook(d, y, columns = "features")
  expect_identical(length(only$index), 0L)
  expect_gt(mean(predict(only, d[1:100, ], type = "class") == y[1:100]), 0.8)
  expect_error(velbrook(y = y, basis = diag(240), columns = "both"),
               "'columns' chooses among the kernel and the features", fixed = TRUE)
  expect_error(velbrook(d, y, columns = "all"),
               "'columns' must be \"kernel\", \"features\" or \"both\"", fixed = TRUE)
  # A choice of cv.velbrook() passed on to velbrook() says how to refit it.
  expect_error(velbrook(d, y, columns = "selected_both"),
               "give columns = \"both\" with kernel_columns = cv$kernel_columns", fixed = TRUE)
})

test_that("an ordered factor's kernel columns count the steps between its levels", {
  set.seed(5)
  lev <- c("none", "low", "mid", "high")
  d <- data.frame(grade = factor(sample(lev, 200, TRUE), levels = lev, ordered = TRUE),
                  site = factor(sample(c("a", "b", "c"), 200, TRUE)))
  y <- factor(ifelse(as.integer(d$grade) + rnorm(200, sd = 0.7) > 2.5, "yes", "no"))
  fit <- velbrook(d, y)
  enc <- fit$kernel$encoding
  cases <- velbrook:::apply_encoding(enc, d)
  expect_identical(colnames(cases),
                   c(paste0("grade=", lev), paste0("grade>=", lev[-1]), paste0("site=", c("a", "b", "c"))))
  # Two cases disagree on 2 + |i - j| columns for grades i != j; an
  # unordered factor's levels stay 2 apart.
  g <- as.integer(d$grade)
  s <- as.integer(d$site)
  d_ij <- as.matrix(stats::dist(cases[1:30, ], method = "manhattan"))
  expect_identical(unname(d_ij),
                   unname(outer(g[1:30], g[1:30], function(a, b) (a != b) * (2 + abs(a - b))) +
                            2 * outer(s[1:30], s[1:30], "!=")))
  # The step columns are sums of indicators: never offered as features.
  expect_false(any(grepl(">=", colnames(cases)[fit$kernel$feature_index], fixed = TRUE)))
  # New cases are encoded the same way, from a factor or from its labels,
  # and a missing or unknown grade is still an error.
  expect_identical(velbrook:::apply_encoding(enc, transform(d, grade = as.character(grade))), cases)
  expect_identical(predict(fit, d[1:20, ]), predict(fit, transform(d, grade = as.character(grade))[1:20, ]))
  expect_equal(predict(fit, d, type = "link"), predict(fit, type = "link"), tolerance = product_tolerance)
  bad <- d[1:3, ]
  bad$grade[2] <- NA
  expect_error(predict(fit, bad), "'newdata' has missing values (NA or NaN) in column 'grade'", fixed = TRUE)
  expect_error(predict(fit, transform(d[1:3, ], grade = "extreme")), "has the level", fixed = TRUE)
  # An unordered copy of the same factor has the indicators alone.
  flat <- velbrook(transform(d, grade = factor(grade, ordered = FALSE)), y)
  expect_identical(ncol(velbrook:::apply_encoding(flat$kernel$encoding, d)), 7L)
  # kernel_columns names the ordered factor for all its columns.
  sub <- velbrook:::kernel_subset("grade", enc)
  expect_identical(sub$encoded, 1:7)
})

test_that("a class whose run breaks down on the features is fitted again on the kernel", {
  skip_if_not_installed("mlbench")
  data("Soybean", package = "mlbench", envir = environment())
  x <- Soybean[, -1]
  for (j in seq_along(x)) {
    v <- factor(as.character(x[[j]]), levels = c(levels(x[[j]]), "missing"))
    v[is.na(v)] <- "missing"
    x[[j]] <- v
  }
  set.seed(1)
  train <- sort(unlist(lapply(split(seq_len(nrow(x)), Soybean$Class), function(i)
    i[sample.int(length(i), round(2 * length(i) / 3))])))
  fit <- velbrook(x[train, ], Soybean$Class[train], columns = "both",
                  control = velbrook_control(refresh_every = 1))
  # The run of the smallest classes separates them exactly by a few
  # indicators and its weights grow without bound (with a refresh after every
  # action; the default's rank-one actions on these 455 cases stop before
  # that); the run on the kernel columns and the constant replaces it.
  expect_true(any(fit$runs$fallback))
  expect_false(any(fit$runs$broken))
  expect_true(all(is.finite(fit$runs$log_ml)))
  expect_gt(mean(predict(fit, x[-train, ], type = "class") == Soybean$Class[-train]), 0.9)
  # A run still broken is named.
  fit$runs$broken[2] <- TRUE
  causes <- vapply(velbrook:::degenerate_causes(fit), `[[`, "", "cause")
  expect_identical(causes, "numerical")
})
