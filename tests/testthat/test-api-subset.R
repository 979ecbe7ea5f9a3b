# A kernel on some of the input columns (velbrook(kernel_columns =)) and
# cv.velbrook's candidates that put it on the columns of selected features.

test_that("a kernel on some columns is the kernel fitted on those columns alone", {
  d <- dna_rows(1:300)
  new <- dna_rows(2001:2100)
  cols <- 70:105
  # 300 cases: the spread-out candidates, which must be chosen on the same
  # columns as the kernel for the two fits to agree.
  sub <- velbrook(d$x, d$class == "n", kernel_columns = cols, columns = "kernel")
  alone <- velbrook(d$x[, cols], d$class == "n", columns = "kernel")
  expect_identical(sub$kernel$lambda, alone$kernel$lambda)
  expect_identical(sub$index, alone$index)
  expect_identical(sub$kernel$kernel_columns, cols)
  expect_identical(dim(sub$vectors), c(length(sub$index), length(cols)))
  for (type in c("link", "response"))
    expect_equal(predict(sub, new$x, type = type), predict(alone, new$x[, cols], type = type),
                 tolerance = product_tolerance)
  # With the feature columns beside it, the features are all of the columns.
  both <- velbrook(d$x, d$class == "n", kernel_columns = cols, columns = "both")
  expect_true(any(!both$kernel$feature_index[both$feature_index] %in% cols))
  expect_match(paste(capture.output(print(both)), collapse = "\n"),
               "36 of the 180 binary features (of the input columns V70, V71", fixed = TRUE)
})

test_that("the subset survives prediction from a data frame and from a matrix", {
  d <- dna_rows(1:200)
  new <- dna_rows(2001:2080)
  frame <- d$frame[, 1:180]
  names <- paste0("V", 80:100)
  by_frame <- velbrook(frame, d$class == "ei", kernel_columns = names)
  by_matrix <- velbrook(d$x, d$class == "ei", kernel_columns = 80:100)
  expect_identical(by_frame$kernel$kernel_inputs, 80:100)
  ref <- predict(by_matrix, new$x)
  expect_equal(predict(by_frame, new$frame[, 1:180]), ref, tolerance = product_tolerance)
  # Columns by name in another order go through the encoding, not the
  # direct pass: the same predictions.
  perm <- new$x[, rev(seq_len(180))]
  expect_equal(predict(by_matrix, perm), ref, tolerance = product_tolerance)
  # A column outside the kernel is still checked.
  bad <- new$x
  bad[3, 5] <- 2
  expect_error(predict(by_matrix, bad), "column 'V5' has the value 2")
  expect_identical(predict(update(by_matrix, kernel_columns = 1:180), new$x),
                   predict(velbrook(d$x, d$class == "ei"), new$x))
})

test_that("kernel_columns is checked", {
  d <- dna_rows(1:60)
  y <- d$class == "n"
  for (kc in list("W1", 0, 181, 1.5, NA, character()))
    expect_error(velbrook(d$x, y, kernel_columns = kc), "'kernel_columns'")
  expect_error(velbrook(d$x, y, kernel_columns = 1:3, columns = "features"), "no kernel")
  expect_error(velbrook(y = y, basis = diag(60), kernel_columns = 1), "precomputed")
})

test_that("cv.velbrook offers the kernel on the columns of the selected features", {
  # Selection by the evidence offers them by default.
  cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], fp_y[1:160], select = "evidence",
                                     nfolds = 3))
  tab <- cv$table
  expect_true(all(c("selected", "selected_both") %in% tab$columns))
  both <- which(tab$columns == "both" & !nzchar(tab$degenerate))
  source <- suppressWarnings(velbrook(fp_x[1:160, ], fp_y[1:160], columns = "both",
                                      lambda = tab$lambda[both][which.max(tab$log_ml[both])]))
  inputs <- sort(unique(source$kernel$feature_index[source$feature_index]))
  expect_identical(cv$kernel_columns, inputs)
  # The evidence narrows, cross-validation decides.
  scored <- !is.na(tab$log_loss)
  expect_identical(sum(scored), 3L)
  expect_identical(which(tab$chosen), which(scored)[which.min(tab$log_loss[scored])])
  # The returned fit is that candidate's, on the same columns.
  chosen <- tab[tab$chosen, ]
  if (chosen$columns %in% c("selected", "selected_both")) {
    expect_identical(cv$fit$kernel$kernel_inputs, inputs)
    expect_identical(eval(cv$fit$call$kernel_columns), colnames(fp_x)[inputs])
  }
  expect_output(print(cv), "candidates' kernel reads")
  # Cross-validation with the subset candidates, and the calibration of a
  # fit of more classes on them.
  d <- dna_rows(1:240)
  set.seed(2)
  cv3 <- suppressWarnings(cv.velbrook(d$x, d$class, select = "cv", nfolds = 3,
                                      columns = c("both", "selected"), max_iterations = 200))
  sub <- cv3$table[cv3$table$columns == "selected", ]
  # Every one scored but those whose first fold was degenerate (the flattest
  # kernels keep one function there).
  expect_gt(sum(!nzchar(sub$degenerate)), 0L)
  expect_true(all(!is.na(sub$log_loss[!nzchar(sub$degenerate)])))
  fit <- suppressWarnings(velbrook(d$x, d$class, columns = "kernel",
                                            kernel_columns = cv3$kernel_columns,
                                            lambda = sub$lambda[1L], max_iterations = 200))
  expect_identical(fit$kernel$kernel_inputs, cv3$kernel_columns)
  expect_false(is.null(cv3$fit$calibration))
  p <- predict(cv3$fit, dna_rows(2001:2050)$x, type = "prob")
  expect_equal(unname(rowSums(p)), rep(1, 50), tolerance = 1e-12)
  expect_error(cv.velbrook(fp_x, fp_y, columns = c("kernel", "selected")), "name one of those")
})
