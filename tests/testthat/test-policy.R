# The R layer's modules through their boundaries: the policy of defaults,
# the technical constants, the likelihood families, the basis layout and the
# selection criteria.

ns <- asNamespace("velbrook")
or_na <- function(v) if (is.null(v)) NA else v

test_that("velbrook_defaults() states each rule at the sizes where it changes", {
  # n, p, classes, likelihood; then the expected columns, penalty (NA: no
  # choice), candidates, select, nfolds, average, moderated, calibrated.
  cases <- list(
    list(80, 180, 2, "bernoulli", "kernel", NA, 80L, "both", 5L, 2L, TRUE, TRUE),
    list(90, 180, 2, "bernoulli", "kernel", NA, 90L, "both", 5L, 2L, TRUE, TRUE),
    list(91, 180, 2, "bernoulli", "both", 0, 91L, "both", 5L, 2L, TRUE, TRUE),
    list(180, 180, 3, "bernoulli", "both", 0, 180L, "cv", 10L, 1L, FALSE, TRUE),
    list(181, 180, 3, "bernoulli", "both", 1, 181L, "cv", 10L, 1L, FALSE, TRUE),
    list(149, 10, 3, "bernoulli", "both", NA, 149L, "both", 5L, 1L, FALSE, TRUE),
    list(1000, 180, 4, "bernoulli", "both", 1, 250L, "cv", 10L, 1L, FALSE, TRUE),
    list(1001, 180, 2, "bernoulli", "both", 1, 250L, "evidence", 5L, 2L, TRUE, TRUE),
    list(1800, 180, 2, "bernoulli", "both", 1, 450L, "evidence", 5L, 2L, TRUE, TRUE),
    list(1801, 180, 2, "bernoulli", "both", NA, 450L, "evidence", 5L, 2L, TRUE, TRUE),
    list(5000, 180, 2, "bernoulli", "both", NA, 500L, "evidence", 5L, 2L, TRUE, TRUE),
    list(300, 60, 0, "gaussian", "kernel", NA, 250L, "cv", 5L, 1L, NA, TRUE))
  for (case in cases) {
    d <- velbrook_defaults(case[[1]], case[[2]], case[[3]], case[[4]])
    label <- paste(unlist(case[1:4]), collapse = " ")
    expect_identical(d$columns, case[[5]], label = label)
    expect_identical(or_na(d$columns_penalty), case[[6]], label = label)
    expect_identical(!is.null(d$columns_choice), !is.na(case[[6]]), label = label)
    expect_identical(d$candidates, case[[7]], label = label)
    expect_identical(d$select, case[[8]], label = label)
    expect_identical(as.integer(d$nfolds), case[[9]], label = label)
    expect_identical(as.integer(d$average), case[[10]], label = label)
    expect_identical(or_na(d$moderated), case[[11]], label = label)
    expect_identical(d$calibrated, case[[12]], label = label)
  }
  # The stopping threshold: regression's rises with the run's size.
  expect_identical(velbrook_defaults(300, 60, likelihood = "gaussian")$threshold, 1e-3)
  expect_identical(velbrook_defaults(300, 60, 2)$threshold, 1)
  expect_lt(velbrook_defaults(2e4, 60, likelihood = "gaussian")$threshold, 1)
  # A basis: no kernel defaults.
  b <- velbrook_defaults(100, 10, basis = TRUE)
  expect_identical(b$columns, "kernel")
  expect_null(b$select)
  expect_output(print(b), "a precomputed basis")
  out <- capture.output(print(velbrook_defaults(500, 180, 3)))
  expect_match(out[1], "500 cases, 180 encoded 0/1 columns, 3 classes")
  expect_true(any(grepl("less one nat per kept column", out)))
  for (bad in list(list(1, 10), list(10, 0), list(10.5, 3), list(10, 3, 1, "bernoulli"),
                   list(10, 3, 2, "poisson"), list(NA, 3)))
    expect_error(do.call(velbrook_defaults, bad), "must be", label = format(bad))
})

test_that("the fits take their defaults from the policy", {
  dna <- dna_rows(1:300)
  # Between p / 2 and p cases: both choices fitted, no penalty; above 250
  # cases: the policy's number of candidates.
  small <- suppressWarnings(velbrook(dna$x[1:120, ], dna$class[1:120]))
  expect_identical(small$column_choice$penalty, velbrook_defaults(120, 180, 3)$columns_penalty)
  big <- suppressWarnings(velbrook(dna$x, dna$class, lambda = 0.505, columns = "kernel"))
  expect_length(big$candidates$index, velbrook_defaults(300, 180, 3)$candidates)
  set.seed(3)
  cv <- suppressWarnings(cv.velbrook(dna$x[1:160, ], dna$class[1:160] == "n", lambda = 0.51))
  d <- velbrook_defaults(160, 180, 2)
  expect_identical(cv$select, d$select)
  expect_identical(max(cv$foldid), d$nfolds)
  expect_identical(cv$average, d$average)
  expect_setequal(unique(cv$table$columns), d$column_choices)
})

test_that("velbrook_control() refuses bad constants by name, and a fit keeps and obeys its own", {
  bad <- list(
    list(lambda_cap = 0.4, "'lambda_cap'"), list(lambda_cap = 1.5, "'lambda_cap'"),
    list(lambda_retries = -1, "'lambda_retries'"), list(lambda_retries = 1.5, "'lambda_retries'"),
    list(lambda_steps = c(0.5, 2), "'lambda_steps'"), list(scale_in_place = NA, "'scale_in_place'"),
    list(broken_link = 0, "'broken_link'"), list(interpolation_share = 2, "'interpolation_share'"),
    list(qr_tol = NaN, "'qr_tol'"), list(selection_narrow = 0, "'selection_narrow'"),
    list(predict_chunk_rows = 0, "'predict_chunk_rows'"), list(disagreement_rows = 1, "'disagreement_rows'"))
  for (b in bad) {
    msg <- b[[2]]
    b[[2]] <- NULL
    expect_error(do.call(velbrook_control, b), msg, fixed = TRUE, label = msg)
  }
  expect_error(velbrook(fp_x, fp_y, control = list(lambda_cap = 0.9)), "velbrook_control()",
               fixed = TRUE)
  # A regression whose default lambda interpolates: the lambda is moved
  # nearer 0.5; with no retries it stays where the rule put it.
  set.seed(2)
  score <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + stats::rnorm(240, sd = 0.3)
  moved <- suppressWarnings(velbrook(fp_x, score))
  kept <- suppressWarnings(velbrook(fp_x, score, control = velbrook_control(lambda_retries = 0L)))
  expect_identical(kept$kernel$lambda, ns$default_lambda(fp_x + 0))
  expect_lt(moved$kernel$lambda, kept$kernel$lambda)
  expect_identical(kept$control$lambda_retries, 0L)
  # The chunk of rows of predict() is the fit's, and changes no number.
  fit <- suppressWarnings(velbrook(y = fp_y, basis = aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)))
  chunked <- fit
  chunked$control <- velbrook_control(predict_chunk_rows = 7L)
  k <- aa_kernel(fp_x[1:50, ], fp_x, lambda = fp_lambda, scaled = TRUE)
  expect_equal(predict(chunked, k), predict(fit, k), tolerance = 1e-12)
  # A fit saved before fits kept the constants predicts with the defaults.
  old <- fit
  old$control <- unclass(old$control)[c("max_iterations", "min_delta_log_alpha")]
  expect_identical(predict(old, k), predict(fit, k))
})

test_that("each family answers for its likelihood, and the registry knows them all", {
  expect_setequal(ns$family_names(), c("bernoulli", "gaussian"))
  expect_error(ns$velbrook_family("poisson"), "'likelihood' must be \"bernoulli\" or \"gaussian\"",
               fixed = TRUE)
  # Which family a response without a stated likelihood belongs to.
  claims <- list(list(factor(c("a", "b")), "bernoulli"), list(c(TRUE, FALSE), "bernoulli"),
                 list(c(0, 1, 1), "bernoulli"), list(c(0, 1, 2), "gaussian"),
                 list(c(0.5, 1), "gaussian"))
  for (cl in claims)
    expect_identical(ns$claiming_family(cl[[1]])$name, cl[[2]], label = format(cl[[1]]))
  for (name in ns$family_names()) {
    fam <- ns$velbrook_family(name)
    expect_identical(fam$name, name)
    for (part in c("prepare", "setup", "train", "broken_limit", "noise_std", "degenerate",
                   "fold_prediction", "score", "fold_scores", "calibrate", "respond",
                   "residuals", "describe", "summarise", "print_summary", "print_lines"))
      expect_true(is.function(fam[[part]]), label = paste(name, part))
    expect_length(fam$threshold_range, 2L)
  }
  # A family's own refusals.
  expect_error(ns$prepare_response(c(0.5, 2), "bernoulli"), "0/1 for the Bernoulli")
  expect_error(ns$prepare_response(factor(c("a", "b")), "gaussian"), "numeric or logical")
  expect_error(ns$prepare_response(c(3, 3), "gaussian"), "constant")
  # Held-out scores: log loss and accuracy, or RMS error.
  y <- factor(c("a", "b", "a", "b"))
  mine <- list(list(fold = 1L, prediction = rbind(c(0.9, 0.1), c(0.2, 0.8))),
               list(fold = 2L, prediction = rbind(c(0.6, 0.4), c(0.5, 0.5))))
  sc <- ns$velbrook_family("bernoulli")$score(mine, y, c(1L, 1L, 2L, 2L), velbrook_control())
  expect_equal(sc[["score"]], mean(-log(c(0.9, 0.8, 0.6, 0.5))))
  expect_equal(sc[["accuracy"]], 0.75)
  g <- ns$velbrook_family("gaussian")$score(list(list(fold = 1L, prediction = c(1, 2)),
                                                list(fold = 2L, prediction = c(3, 5))),
                                           c(1, 1, 3, 3), c(1L, 1L, 2L, 2L), velbrook_control())
  expect_equal(g[["score"]], sqrt(mean(c(0, 1, 0, 4))))
})

test_that("the basis layout splits columns into its blocks and back", {
  layouts <- list(list(5L, 3L, TRUE), list(5L, 0L, TRUE), list(0L, 4L, TRUE), list(6L, 2L, FALSE))
  for (l in layouts) {
    lay <- ns$basis_layout(l[[1]], l[[2]], l[[3]])
    expect_identical(lay$width, as.integer(l[[1]] + l[[2]] + l[[3]]))
    cols <- rev(seq_len(lay$width))
    at <- ns$layout_split(lay, cols)
    expect_identical(sort(c(at$kernel, lay$m + at$features, cols[at$on_constant])),
                     seq_len(lay$width), label = format(l))
    expect_identical(ns$layout_columns(lay, sort(at$kernel), sort(at$features), any(at$on_constant)),
                     seq_len(lay$width), label = format(l))
    v <- ns$layout_values(lay, cols, 2L, function(k) matrix(k, 2L, length(k), byrow = TRUE),
                          function(j) matrix(-j, 2L, length(j), byrow = TRUE))
    expect_identical(v[1, ], ifelse(at$on_kernel, cols, ifelse(at$on_features, -(cols - lay$m), 1)),
                     label = format(l))
  }
})

test_that("a selection criterion picks by its score among the usable rows, ties as it says", {
  tab <- data.frame(log_ml = c(-5, -3, -3, NA), kept = c(1, 4, 2, 1), cv = c(0.3, 0.2, 0.2, 0.1),
                    usable = c(TRUE, TRUE, TRUE, FALSE), sound = c(FALSE, TRUE, TRUE, TRUE))
  expect_identical(ns$choose_row(tab, "evidence"), 2L)
  expect_identical(ns$choose_row(tab, "penalised_evidence", penalty = 1), 3L)
  expect_identical(ns$choose_row(tab, "penalised_evidence", penalty = 2), 1L)
  # The unusable fourth row has the best held-out score, and still loses.
  expect_identical(ns$choose_row(tab, "held_out"), 2L)
  expect_identical(ns$choose_row(tab, "sound_lambda"), 3L)
  expect_identical(ns$rank_rows(tab, "evidence"), c(2L, 3L, 1L))
  tab$usable <- FALSE
  expect_identical(ns$choose_row(tab, "evidence"), NA_integer_)
  expect_error(ns$choose_row(tab, "luck"), "no selection criterion")
  # The default lambda's retries keep the latest sound fit, else the latest.
  tries <- data.frame(lambda = c(0.6, 0.7, 0.8), sound = c(FALSE, FALSE, FALSE))
  expect_identical(ns$choose_row(tries, "sound_lambda"), 3L)
})

test_that("the fit constructor and validator agree on what a fit is", {
  fit <- suppressWarnings(velbrook(fp_x, fp_y, lambda = fp_lambda))
  expect_identical(ns$validate_velbrook(fit), fit)
  damaged <- list(
    list(function(f) { f$likelihood <- "poisson"; f }, "its likelihood is neither"),
    list(function(f) { f$weights <- f$weights[-1, , drop = FALSE]; f }, "one row per relevance vector"),
    list(function(f) { f$levels <- "one"; f }, "class levels"))
  for (d in damaged)
    expect_error(ns$validate_velbrook(d[[1]](fit)), d[[2]], label = d[[2]])
})
