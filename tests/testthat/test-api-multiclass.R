# Fits of more than two classes: one model per class against the rest (the
# default) or one model per pair of classes with coupled probabilities
# (velbrook_control(multiclass = "pairs")).

# Four classes of 30 cases on 10 binary features: class l switches feature
# l on with probability 0.9 (else 0.2), the rest is noise.
mc_data <- local({
  set.seed(11)
  L <- 4L
  per <- 30L
  y <- factor(rep(c("ant", "bee", "cat", "dog"), each = per))
  x <- matrix(rbinom(L * per * 10L, 1L, 0.2), L * per, 10L,
              dimnames = list(NULL, paste0("f", 1:10)))
  for (l in seq_len(L)) x[y == levels(y)[l], l] <- rbinom(per, 1L, 0.9)
  list(x = x, y = y, frame = data.frame(y = y, x))
})

pairs_control <- velbrook_control(multiclass = "pairs")

# The fits below skip the default's search of attributes (kernel_columns)
# where the behaviour does not need it.
mc_pairs <- velbrook(mc_data$x, mc_data$y, kernel_columns = colnames(mc_data$x),
                     control = pairs_control)

test_that("the coupling recovers the class probabilities that made consistent pairwise ones", {
  couple <- velbrook:::couple_pairs
  cases <- list(
    three_even = c(1, 1, 1) / 3,
    three_skewed = c(0.7, 0.2, 0.1),
    five = c(0.05, 0.4, 0.25, 0.2, 0.1),
    one_tiny = c(0.999, 0.0005, 0.0003, 0.0002))
  for (nm in names(cases)) {
    p <- cases[[nm]]
    pr <- velbrook:::class_pairs(length(p))
    r <- matrix(p[pr[1L, ]] / (p[pr[1L, ]] + p[pr[2L, ]]), 1L)
    expect_equal(couple(r)[1L, ], p, tolerance = 1e-6, info = nm)
  }
})

test_that("coupled probabilities are a distribution, whatever the pairwise estimates, and follow the classes' order", {
  set.seed(3)
  couple <- velbrook:::couple_pairs
  # Inconsistent estimates, and certain ones (0 and 1) that the coupling
  # holds inside (0, 1).
  r <- rbind(matrix(runif(6 * 20), 20), c(1, 0, 1, 0, 1, 0), c(0, 0, 0, 0, 0, 0),
             c(1, 1, 1, 1, 1, 1))
  p <- couple(r)
  expect_equal(dim(p), c(nrow(r), 4L))
  expect_true(all(is.finite(p)) && all(p >= 0))
  expect_equal(rowSums(p), rep(1, nrow(r)))
  # Class 1 beats every other class with certainty in the last row.
  expect_equal(max.col(p)[nrow(r)], 1L)
  # Relabelling the classes (swap 1 and 4) permutes the answer: the pairs
  # 1-2, 1-3, 1-4, 2-3, 2-4, 3-4 become 4-2, 4-3, 4-1, 2-3, 2-1, 3-1.
  swapped <- cbind(1 - r[, 5], 1 - r[, 6], 1 - r[, 3], r[, 4], 1 - r[, 1], 1 - r[, 2])
  expect_equal(couple(swapped), p[, c(4, 2, 3, 1)], tolerance = 1e-8)
})

test_that("each pair's model is the two-class fit of that pair's cases alone", {
  # On a precomputed basis the candidate columns are the same for the pair
  # and for the fit of its cases, so the runs must agree.
  k <- aa_kernel(mc_data$x, lambda = 0.6)
  fit <- velbrook(y = mc_data$y, basis = k, control = pairs_control)
  expect_equal(ncol(fit$weights), choose(4L, 2L))
  expect_equal(fit$runs$class, velbrook:::pair_labels(levels(mc_data$y)))
  lev <- levels(mc_data$y)
  pr <- velbrook:::class_pairs(4L)
  for (j in c(1L, 6L)) {
    rows <- which(mc_data$y %in% lev[pr[, j]])
    alone <- velbrook(y = droplevels(mc_data$y[rows]), basis = k[rows, ])
    # The pair's link is the log odds of its first class; the two-class
    # fit's that of its second.
    expect_equal(unname(fit$linear.predictors[rows, j]), -unname(alone$linear.predictors[, 1L]),
                 tolerance = run_tolerance, info = fit$runs$class[j])
    expect_equal(fit$runs$vectors[j], length(alone$index))
  }
})

test_that("a weighted fit of pairs gives each pair's run the weights of its own cases", {
  k <- aa_kernel(mc_data$x, lambda = 0.6)
  w <- rep(c(1, 3, 0.5), length.out = length(mc_data$y))
  fit <- velbrook(y = mc_data$y, basis = k, control = pairs_control, weights = w)
  lev <- levels(mc_data$y)
  pr <- velbrook:::class_pairs(4L)
  for (j in c(2L, 5L)) {
    rows <- which(mc_data$y %in% lev[pr[, j]])
    alone <- velbrook(y = droplevels(mc_data$y[rows]), basis = k[rows, ], weights = w[rows])
    expect_equal(unname(fit$linear.predictors[rows, j]), -unname(alone$linear.predictors[, 1L]),
                 tolerance = run_tolerance, info = fit$runs$class[j])
  }
})

test_that("predict()'s types of a fit of pairs agree with one another", {
  new <- mc_data$x[c(1, 31, 61, 91, 5), ]
  link <- predict(mc_pairs, new, type = "link")
  expect_equal(colnames(link), c("ant vs bee", "ant vs cat", "ant vs dog", "bee vs cat",
                                 "bee vs dog", "cat vs dog"))
  prob <- predict(mc_pairs, new, type = "prob", moderated = FALSE)
  expect_equal(colnames(prob), levels(mc_data$y))
  expect_equal(unname(prob), velbrook:::couple_pairs(plogis(unname(link))),
               ignore_attr = TRUE)
  expect_equal(unname(rowSums(prob)), rep(1, nrow(new)))
  cls <- predict(mc_pairs, new, type = "class", moderated = FALSE)
  expect_identical(levels(cls), levels(mc_data$y))
  expect_identical(as.character(cls), levels(mc_data$y)[max.col(prob, ties.method = "first")])
  # The moderated probabilities are another distribution over the classes.
  mod <- predict(mc_pairs, new, type = "prob", moderated = TRUE)
  expect_equal(unname(rowSums(mod)), rep(1, nrow(new)))
  # The fit learns the concept.
  expect_gt(mean(predict(mc_pairs, type = "class") == mc_data$y), 0.75)
})

test_that("the way of combining classes changes nothing for two classes and is checked", {
  two <- mc_data$y %in% c("ant", "bee")
  x2 <- mc_data$x[two, ]
  y2 <- droplevels(mc_data$y[two])
  a <- velbrook(x2, y2, kernel_columns = colnames(x2))
  b <- velbrook(x2, y2, kernel_columns = colnames(x2), control = pairs_control)
  expect_identical(a$weights, b$weights)
  expect_null(b$multiclass)
  for (bad in list("pair", c("rest", "pairs"), NA_character_, 2))
    expect_error(velbrook_control(multiclass = bad), "'multiclass' must be")
  # "auto" takes the way that velbrook_defaults() states.
  auto <- velbrook(mc_data$x, mc_data$y, kernel_columns = colnames(mc_data$x))
  stated <- velbrook_defaults(nrow(mc_data$x), ncol(mc_data$x), 4L)$multiclass
  expect_identical(auto$multiclass, stated)
  expect_equal(ncol(auto$weights), if (stated == "pairs") 6L else 4L)
  expect_true(any(grepl("classes  *a model per", capture.output(print(velbrook_defaults(100, 10, 4L))))))
  expect_null(velbrook_defaults(100, 10, 2L)$multiclass)
})

test_that("the validator refuses a fit whose models do not match its way of combining them", {
  rest <- velbrook(mc_data$x, mc_data$y, kernel_columns = colnames(mc_data$x),
                   control = velbrook_control(multiclass = "rest"))
  damage <- list(
    rest_called_pairs = function(f) { f$multiclass <- "pairs"; f },
    pairs_called_rest = function(f) { f$multiclass <- "rest"; f },
    unknown_way = function(f) { f$multiclass <- "ovo"; f })
  fits <- list(rest_called_pairs = rest, pairs_called_rest = mc_pairs, unknown_way = mc_pairs)
  for (nm in names(damage))
    expect_error(predict(damage[[nm]](fits[[nm]]), mc_data$x[1:2, ]), "not a usable velbrook fit",
                 info = nm)
  expect_silent(velbrook:::validate_velbrook(mc_pairs))
})

test_that("cv.velbrook() calibrates a fit of pairs, and the methods take it", {
  cv <- suppressWarnings(cv.velbrook(mc_data$x, mc_data$y, nfolds = 3L, lambda = c(0.55, 0.65),
                                     columns = "kernel", control = pairs_control))
  fit <- cv$fit
  expect_identical(fit$multiclass, "pairs")
  expect_identical(fit$calibration$type, "pairs")
  expect_silent(velbrook:::validate_velbrook(fit))
  prob <- predict(fit, mc_data$x[1:6, ], type = "prob")
  expect_equal(unname(rowSums(prob)), rep(1, 6L))
  uncal <- predict(fit, mc_data$x[1:6, ], type = "prob", calibrated = FALSE)
  expect_equal(unname(rowSums(uncal)), rep(1, 6L))
  # A slope other than 1 makes the calibrated probabilities differ.
  if (abs(fit$calibration[[if (fit$calibration$default_moderated) "moderated" else "plain"]]$a - 1) > 1e-3 &&
      isTRUE(fit$calibration$scaled))
    expect_false(isTRUE(all.equal(prob, uncal)))
  out <- capture.output(print(fit), print(summary(fit)), print(cv))
  expect_true(any(grepl("a model per pair of classes", out)))
  expect_true(any(grepl("temperature", out)))
  expect_true(any(grepl("ant vs bee", out)))
  r <- residuals(fit, type = "response")
  expect_equal(dim(r), c(length(mc_data$y), 4L))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  w <- coef(fit)
  expect_equal(colnames(w), velbrook:::pair_labels(levels(mc_data$y)))
})

test_that("tidy() and augment() name the pairs' models and give every class's probability", {
  skip_if_not_installed("generics")
  td <- generics::tidy(mc_pairs)
  expect_setequal(unique(td$y.level), velbrook:::pair_labels(levels(mc_data$y)))
  expect_equal(nrow(td), 6L * nrow(coef(mc_pairs)))
  au <- generics::augment(mc_pairs, newdata = mc_data$frame[1:8, ])
  probs <- as.matrix(as.data.frame(au)[paste0(".pred_", levels(mc_data$y))])
  expect_equal(unname(rowSums(probs)), rep(1, 8L))
  expect_identical(as.character(au$.pred_class),
                   as.character(predict(mc_pairs, mc_data$x[1:8, ], type = "class")))
})

test_that("classes of three or four cases get pairs that predict them, a formula fit and an empty level too", {
  # Two large classes and two tiny ones; a level without cases stays a
  # class of the answer at probability 0.
  set.seed(5)
  sizes <- c(big = 30L, large = 25L, tiny = 3L, small = 4L)
  y <- factor(rep(names(sizes), sizes), levels = c(names(sizes), "none"))
  x <- matrix(rbinom(sum(sizes) * 8L, 1L, 0.15), sum(sizes), 8L,
              dimnames = list(NULL, paste0("f", 1:8)))
  for (l in seq_along(sizes)) x[, l] <- as.integer(y == names(sizes)[l])
  d <- data.frame(y = y, x)
  fit <- velbrook(y ~ ., data = d, kernel_columns = colnames(x), control = pairs_control)
  expect_equal(fit$levels, names(sizes))
  expect_equal(ncol(fit$weights), 6L)
  prob <- predict(fit, d, type = "prob")
  expect_equal(colnames(prob), levels(y))
  expect_true(all(prob[, "none"] == 0))
  cls <- predict(fit, d, type = "class")
  # Each tiny class's cases, which alone switch its feature on, are its own.
  for (l in c("tiny", "small")) expect_true(all(cls[y == l] == l), info = l)
  expect_true(all(is.finite(predict(fit, d, type = "link"))))
})
