# Candidate subsets (training on the kernel of all cases against some of
# them) and the native prediction pass.

fp_binary <- as.double(fp_y == levels(fp_y)[2L])

test_that("candidates given as indices train the model of the basis of those columns", {
  idx <- seq(3L, 240L, by = 3L)
  fit <- velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = rev(idx), columns = "kernel")
  ref <- velbrook(y = fp_y, basis = aa_kernel(fp_x, fp_x[idx, ], lambda = fp_lambda, scaled = TRUE))
  expect_identical(fit$candidates$index, idx)
  expect_identical(fit$index, idx[ref$index])
  expect_identical(fit$weights, ref$weights)
  expect_identical(fit$runs$iterations, ref$runs$iterations)
  expect_identical(fit$vectors, fp_x[fit$index, , drop = FALSE] + 0)
  expect_identical(unname(fit$linear.predictors), unname(ref$linear.predictors))
  expect_output(print(fit), "Candidates: 80 of 240 cases \\(given as indices\\)")
})

test_that("a number of candidates takes cases spread over the data", {
  # Four tight clusters, one of them much larger: four spread-out candidates
  # are one case of each cluster, however the cases are ordered.
  set.seed(11)
  centres <- matrix(rbinom(4 * 40, 1, 0.5), 4)
  which_centre <- sample(c(rep(1L, 200), rep(2:4, each = 20)))
  x <- centres[which_centre, ]
  flip <- matrix(runif(length(x)) < 0.02, nrow(x))
  x[flip] <- 1 - x[flip]
  picked <- velbrook:::spread_candidates(x + 0, 4L)
  expect_length(picked, 4L)
  expect_setequal(which_centre[picked], 1:4)
  expect_identical(velbrook:::spread_candidates(x + 0, 4L), picked)
  # Every distinct case when asked for all of them, each once: a copy of a
  # case taken would add a kernel column equal to its own.
  expect_true(anyDuplicated(x[1:30, ]) > 0L)
  all30 <- velbrook:::spread_candidates(x[1:30, ] + 0, 30L)
  expect_false(anyDuplicated(x[all30, ]) > 0L)
  expect_identical(length(all30), nrow(unique(x[1:30, ])))
  expect_identical(velbrook:::spread_candidates(unique(x)[1:30, ] + 0, 30L), 1:30)
  # 400 cases of 3 distinct rows: 50 candidates are those 3.
  few <- centres[rep(1:3, length.out = 400), ] + 0
  three <- velbrook:::spread_candidates(few, 50L)
  expect_length(three, 3L)
  expect_setequal(((three - 1L) %% 3L) + 1L, 1:3)
  fit <- suppressWarnings(velbrook(few, factor(rep(c("a", "b", "b"), length.out = 400)),
                                   lambda = 0.6, candidates = 50))
  expect_identical(fit$candidates$index, three)

  fit <- velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = 60)
  expect_length(fit$candidates$index, 60L)
  expect_identical(fit$candidates$index,
                   velbrook:::spread_candidates(fp_x + 0, 60L))
  expect_true(all(fit$index %in% fit$candidates$index))
  expect_output(print(fit), "Candidates: 60 of 240 cases \\(spread over the data\\)")
  expect_gt(mean(predict(fit, type = "class") == fp_y), 0.8)
})

test_that("candidates switch on by default above the threshold, and print says so", {
  # 300 cases: above the threshold of 250, so 250 spread-out candidates.
  dna <- dna_rows(1:300)
  lambda <- 0.5 + 1 / 180
  fits <- list(
    auto = velbrook(dna$x, dna$class, lambda = lambda, columns = "kernel"),
    all = velbrook(dna$x, dna$class, lambda = lambda, columns = "kernel", candidates = "all"))
  expect_identical(fits$auto$candidates$how, "default")
  expect_identical(fits$auto$candidates$index, velbrook:::spread_candidates(dna$x, 250L))
  expect_output(print(fits$auto),
                "Candidates: 250 of 300 cases \\(spread over the data; chosen by default above 250 cases")
  expect_null(fits$all$candidates)
  expect_identical(velbrook_defaults(300, 180)$candidates, 250L)
  # The package's own rule: every case up to 250, then a quarter of the
  # cases, at least 250 and at most 500.
  expect_identical(vapply(c(2, 250, 251, 999, 1000, 1003, 1500, 2000, 1e5),
                          function(n) velbrook_defaults(n, 10)$candidates, 0L),
                   c(2L, 250L, 250L, 250L, 250L, 250L, 375L, 500L, 500L))
  # At the package's own threshold a fit of the fingerprints uses every case.
  expect_null(velbrook(fp_x, fp_y, lambda = fp_lambda)$candidates)
  # As many candidates as cases, or all the indices, is the square basis.
  expect_null(velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = 240)$candidates)
  expect_null(velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = 240:1)$candidates)
})

test_that("malformed candidates are refused before any native step", {
  bad <- list(
    list(value = "some", error = "'candidates' must be \"all\", a number"),
    list(value = 0, error = "'candidates' = 0 is a number of candidates (a single number is never an index), which must be at least 2"),
    # The documented "at least two" indices: one number is a count, so a
    # single case cannot be named; a case named twice is refused.
    list(value = 1, error = "'candidates' = 1 is a number of candidates"),
    list(value = c(1, 1), error = "'candidates' gives the case 1 more than once"),
    list(value = c(5, 2, 5, 2, 9), error = "'candidates' gives the cases 5, 2 more than once"),
    # A count beyond the cases would silently be the square basis.
    list(value = 241, error = "'candidates' = 241 asks for more candidates than the 240 cases: give at most 240, or \"all\""),
    list(value = 2.5, error = "a number of candidates or the indices"),
    list(value = c(1, NA), error = "a number of candidates or the indices"),
    list(value = c(1, 241), error = "case indices from 1 to 240"),
    list(value = TRUE, error = "a number of candidates or the indices"))
  for (b in bad) {
    counts <- count_native_calls(velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = b$value))
    expect_identical(counts[["training"]], 0L, info = format(b$value))
    expect_error(velbrook(fp_x, fp_y, lambda = fp_lambda, candidates = b$value), b$error,
                 fixed = TRUE, info = format(b$value))
  }
  expect_error(velbrook(y = fp_y, basis = aa_kernel(fp_x, lambda = fp_lambda), candidates = 10),
               "no use with a precomputed 'basis'")
})

test_that("cross-validation passes candidates to every fit, indices renumbered per fold", {
  foldid <- rep(1:3, length.out = 240)
  idx <- seq(1L, 240L, by = 2L)
  cv <- cv.velbrook(fp_x, fp_y, c = c(1, 2), foldid = foldid, candidates = idx,
                    max_iterations = 200)
  expect_true(all(cv$table$failed == 0L))
  expect_identical(cv$fit$candidates$index, idx)
  # A fold's fit sees the candidates of its training part only.
  task <- velbrook:::cv_task(list(fold = 1L, grid = 1L), fp_x + 0, fp_y, foldid,
                             cv$table$lambda, list(candidates = idx, max_iterations = 200))
  expect_true(is.na(task$error))
  counted <- cv.velbrook(fp_x, fp_y, c = 1, foldid = foldid, candidates = 40,
                         max_iterations = 200)
  expect_length(counted$fit$candidates$index, 40L)
  # Both candidates lie in fold 1, so its training part has neither: refused
  # before any fit, naming both arguments.
  calls <- count_native_calls(expect_error(
    cv.velbrook(fp_x, fp_y, c = 1, foldid = foldid, candidates = c(1, 4), max_iterations = 200),
    "with 'foldid' the training part of fold 1 holds fewer than two of the cases given as 'candidates'",
    fixed = TRUE))
  expect_identical(calls, c(kernel = 0L, training = 0L))
  # A count of candidates beyond a training part takes all of its cases.
  task <- velbrook:::cv_task(list(fold = 1L, grid = 1L), fp_x + 0, fp_y, foldid,
                             list(list(lambda = cv$table$lambda[1], columns = "kernel")),
                             list(candidates = 240, max_iterations = 200))
  expect_true(is.na(task$error))
})

test_that("the native prediction pass equals the kernel matrix times the weights", {
  train <- 1:160
  fit <- velbrook(fp_x[train, ], fp_y[train], lambda = fp_lambda, bias = TRUE,
                  columns = "kernel")
  # Many new cases (resampled with their row names), in every storage mode.
  set.seed(5)
  rows <- sample(240L, 20000L, replace = TRUE)
  new <- fp_x[rows, ]
  rownames(new) <- paste0("case", seq_along(rows))
  direct <- velbrook:::kernel_matrix(new + 0, fit$vectors, fit$kernel$lambda, TRUE) %*%
    fit$weights + fit$bias_weights
  link <- predict(fit, new, type = "link")
  expect_equal(unname(link), unname(drop(direct)), tolerance = product_tolerance)
  expect_identical(names(link), rownames(new))
  as_integer <- new
  storage.mode(as_integer) <- "integer"
  expect_identical(predict(fit, as_integer, type = "link"), link)
  expect_identical(predict(fit, new == 1, type = "link"), link)
  # Columns in another order go through the encoding, to the same link.
  expect_equal(predict(fit, new[, rev(colnames(new))], type = "link"), link,
               tolerance = product_tolerance)
  # A value that is not 0/1 is named as before, wherever it is.
  bad <- new[1:50, ]
  bad[50, 7] <- 2
  expect_error(predict(fit, bad), "column 'bit07' has the value 2", fixed = TRUE)
  bad[10, 3] <- NA
  expect_error(predict(fit, bad), "missing values (NA or NaN) in column 'bit03'", fixed = TRUE)

  # More than two classes: one column of weights per class.
  d <- dna_rows(1:300)
  multi <- velbrook(d$x, d$class, max_iterations = 200)
  expect_equal(predict(multi, d$x, type = "link"), multi$linear.predictors,
               tolerance = product_tolerance)
})

test_that("a fit on a basis predicts from the columns of its relevance vectors alone", {
  k <- aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)
  fit <- velbrook(y = fp_y[1:200], basis = k[1:200, ])
  new <- k[201:240, ]
  kept <- new[, fit$index]
  expect_identical(predict(fit, kept, type = "link"), predict(fit, new, type = "link"))
  expect_error(predict(fit, new[, 1:5]), "against the 240 training columns, or against the")
})

test_that("a named basis is read by its column names, as 'x' is", {
  x <- fp_x
  rownames(x) <- sprintf("c%03d", seq_len(nrow(x)))
  k <- aa_kernel(x[1:200, ], lambda = fp_lambda, scaled = TRUE)
  fit <- velbrook(y = fp_y[1:200], basis = k)
  new <- aa_kernel(x[201:240, ], x[1:200, ], lambda = fp_lambda, scaled = TRUE)
  ref <- predict(fit, new, type = "link")
  kept <- new[, fit$index]
  m <- ncol(new)
  first <- new[, seq_along(fit$index)]
  # The same columns in another order, whole or of the relevance vectors
  # only, predict the same; columns of other names are refused by name.
  same <- list(
    list("reversed", new[, m:1]),
    list("kept columns reversed", kept[, ncol(kept):1]),
    list("kept columns in order", kept),
    list("shuffled", new[, c(seq(2, m, 2), seq(1, m, 2))]))
  for (case in same)
    expect_identical(predict(fit, case[[2]], type = "link"), ref, label = case[[1]])
  refused <- list(
    list("the first columns in place of the kept ones", first,
         "'newdata' lacks columns of the relevance vectors' columns of the training basis: "),
    list("a column renamed", `colnames<-`(new, replace(colnames(new), fit$index[1], "zz")),
         sprintf("'newdata' lacks columns of the training basis: '%s'", colnames(new)[fit$index[1]])),
    list("a column twice", new[, c(1:(m - 1), fit$index[1])],
         sprintf("'newdata' has more than one column named '%s'", colnames(new)[fit$index[1]])))
  for (case in refused) {
    calls <- count_native_calls(expect_error(predict(fit, case[[2]]), case[[3]], fixed = TRUE,
                                             label = case[[1]]))
    expect_identical(calls[["kernel"]], 0L, label = case[[1]])
  }
  # Without names on either side the columns are taken by position.
  expect_identical(unname(predict(fit, unname(new), type = "link")), unname(ref))
  expect_identical(unname(predict(velbrook(y = fp_y[1:200], basis = unname(k)), new,
                                   type = "link")), unname(ref))
  # Training names that cannot tell the columns apart ask for the same names
  # in the same order.
  dup <- k
  colnames(dup)[2] <- colnames(dup)[1]
  fit_dup <- velbrook(y = fp_y[1:200], basis = dup)
  new_dup <- new
  colnames(new_dup) <- colnames(dup)
  expect_identical(unname(predict(fit_dup, new_dup, type = "link")), unname(ref))
  expect_error(predict(fit_dup, new_dup[, m:1]),
               "the column names of the training basis are repeated, so they cannot place the columns of 'newdata'",
               fixed = TRUE)
})

test_that("a basis at any scale gives the model of the basis at its own scale, or a refusal", {
  set.seed(7)
  yg <- fp_x[, 1] + fp_x[, 2] - fp_x[, 7] + rnorm(240, sd = 0.3)
  k <- aa_kernel(fp_x[1:200, ], lambda = 0.505, scaled = TRUE)
  new <- aa_kernel(fp_x[201:240, ], fp_x[1:200, ], lambda = 0.505, scaled = TRUE)
  fits <- list(bernoulli = fp_y[1:200], gaussian = yg[1:200])
  refs <- lapply(fits, function(y) suppressWarnings(velbrook(y = y, basis = k)))
  # What training sees of K * 10^e: its columns multiplied by powers of two
  # into the normal range (see basis_exponents()), which changes no digit.
  in_range <- function(b) velbrook:::times_power_of_two(b, velbrook:::basis_exponents(b))
  ns <- asNamespace("velbrook")
  for (e in c(-300, -250, -200, -160, -155, -100, 100, 150, 155, 160, 200, 250, 300)) {
    s <- 10^e
    for (name in names(fits)) {
      info <- paste(name, "scale", s)
      fit <- suppressWarnings(velbrook(y = fits[[name]], basis = k * s))
      ref <- refs[[name]]
      # The same model as at the basis's own scale: the same kept columns,
      # and the same predictions (a Gaussian run carries the last bits of its
      # columns a little further, as it does for K * 10 against K).
      tol <- if (name == "bernoulli") 1e-10 else 1e-7
      expect_identical(fit$index, ref$index, info = info)
      expect_equal(fitted(fit), fitted(ref), tolerance = tol, info = info)
      expect_equal(predict(fit, new * s), predict(ref, new), tolerance = tol, info = info)
      expect_equal(fit$log_ml, ref$log_ml, tolerance = tol, info = info)
      if (name == "gaussian")
        expect_equal(predict(fit, new * s, se.fit = TRUE)$se.fit,
                     predict(ref, new, se.fit = TRUE)$se.fit, tolerance = tol, info = info)
      # And exactly the model of the basis multiplied into the normal range,
      # its weights mapped back.
      given <- in_range(k * s)
      e2 <- velbrook:::basis_exponents(k * s)
      if (abs(e) > 77) expect_true(all(e2 != 0L), info = info)
      same <- suppressWarnings(velbrook(y = fits[[name]], basis = given))
      expect_identical(fit$index, same$index, info = info)
      expect_identical(fit$linear.predictors, same$linear.predictors, info = info)
      expect_identical(fit$link_variance, same$link_variance, info = info)
      expect_identical(velbrook:::times_power_of_two(fit$weights, -e2[fit$index], rows = TRUE),
                       same$weights, info = info)
    }
  }
  # An ordinary basis is left as it is: no exponents in the fit.
  expect_null(refs$bernoulli$kernel$exponents)
  expect_identical(velbrook:::basis_exponents(k), integer(ncol(k)))
  # Weights that the caller's columns cannot hold are refused, naming the
  # column of 'basis'.
  expect_error(velbrook(y = fp_y, basis = fp_x[, 1:5] * 1e-310, bias = FALSE),
               "the model's weight of 'basis' column 'bit0", fixed = TRUE)
})
