# cv.velbrook()'s two-class fit averages the probabilities of its best
# candidates by held-out log loss; a fit of more classes does when asked.

test_that("a two-class fit averages its best two candidates, each refitted on all the cases", {
  set.seed(4)
  cv <- suppressWarnings(cv.velbrook(fp_x, fp_y, nfolds = 3, select = "cv"))
  expect_identical(cv$average, 2L)
  avg <- cv$fit$average
  expect_length(avg$members, 1L)
  expect_identical(avg$weights, c(0.5, 0.5))
  tab <- cv$table
  usable <- !nzchar(tab$degenerate) & !tab$failed & !is.na(tab$log_loss)
  second <- order(ifelse(usable, tab$log_loss, Inf))[2L]
  member <- avg$members[[1L]]
  # The member is the runner-up, fitted on all the cases by the call it carries.
  expect_identical(member$kernel$lambda, tab$lambda[second])
  expect_identical(member$kernel$columns, tab$columns[second])
  again <- suppressWarnings(eval(member$call, list(x = fp_x, y = fp_y)))
  expect_identical(again$weights, member$weights)

  new <- fp_x[1:25, ]
  single <- predict(cv$fit, new, averaged = FALSE)
  p <- predict(cv$fit, new)
  expect_equal(p, (single + predict(member, new)) / 2, tolerance = 1e-15)
  expect_equal(predict(cv$fit, new, moderated = FALSE),
               (predict(cv$fit, new, moderated = FALSE, averaged = FALSE) +
                  predict(member, new, moderated = FALSE)) / 2, tolerance = 1e-15)
  # The link is the log odds of the averaged probability, so its sign is the class.
  link <- predict(cv$fit, new, type = "link")
  expect_equal(link, qlogis(p), tolerance = 1e-12)
  cls <- predict(cv$fit, new, type = "class")
  expect_identical(cls == "active", p > 0.5)
  prob <- predict(cv$fit, new, type = "prob")
  expect_equal(unname(prob[, "active"]), unname(p))
  # The training cases, and what the R habits built on predict() give.
  expect_equal(fitted(cv$fit), predict(cv$fit, fp_x), tolerance = 1e-12)
  expect_equal(predict(cv, new), p)

  expect_output(print(cv$fit), "Predictions average the probabilities of this fit and 1 other candidate")
  expect_output(print(summary(cv$fit)), "together they keep")
  expect_output(print(cv), "averages the probabilities of the best 2 candidates")
  expect_error(predict(member, new, averaged = TRUE), "this fit averages no other candidates",
               fixed = TRUE)
})

test_that("average = 1 keeps the best candidate alone; more classes average only when asked", {
  set.seed(4)
  one <- suppressWarnings(cv.velbrook(fp_x, fp_y, nfolds = 3, select = "cv", average = 1))
  expect_null(one$fit$average)
  expect_identical(one$average, 1L)
  set.seed(4)
  two <- suppressWarnings(cv.velbrook(fp_x, fp_y, nfolds = 3, select = "cv"))
  # The same selection either way; only the prediction differs.
  expect_identical(one$table, two$table)
  expect_identical(predict(one$fit, fp_x[1:5, ]), predict(two$fit, fp_x[1:5, ], averaged = FALSE))

  three <- factor(c("a", "b", "c"))[1 + (fp_x[, 1] + 2 * fp_x[, 2]) %% 3]
  set.seed(2)
  multi <- suppressWarnings(cv.velbrook(fp_x[1:150, ], three[1:150], nfolds = 3, select = "cv",
                                        columns = "kernel", c = c(1, 2)))
  expect_null(multi$fit$average)
  bad <- list(
    list(function() cv.velbrook(fp_x, fp_y, average = 0),
         "'average' must be a whole number of candidates, 1 or more"),
    list(function() cv.velbrook(fp_x, fp_y, average = 1.5),
         "'average' must be a whole number of candidates, 1 or more"),
    list(function() cv.velbrook(fp_x, fp_x[, 1] + seq(0, 1, length.out = 240), average = 3),
         "'average' above 1 is for classification fits"))
  for (case in bad) {
    calls <- count_native_calls(expect_error(case[[1]](), case[[2]], fixed = TRUE))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = case[[2]])
  }
})

test_that("more classes average their members' own calibrated probabilities", {
  three <- factor(c("a", "b", "c"))[1 + (fp_x[, 1] + 2 * fp_x[, 2]) %% 3]
  set.seed(2)
  cv <- suppressWarnings(cv.velbrook(fp_x[1:150, ], three[1:150], nfolds = 3, select = "cv",
                                     columns = "kernel", c = c(1, 2), average = 2))
  fit <- cv$fit
  member <- fit$average$members[[1L]]
  expect_identical(member$kernel$lambda, cv$table$lambda[!cv$table$chosen])
  # Each member carries the calibration of its own held-out links: the
  # same as that of a selection that chose it.
  expect_false(identical(member$calibration, fit$calibration))
  set.seed(2)
  alone <- suppressWarnings(cv.velbrook(fp_x[1:150, ], three[1:150], nfolds = 3, select = "cv",
                                        columns = "kernel", lambda = member$kernel$lambda))
  expect_equal(member$calibration[c("plain", "moderated", "default_moderated")],
               alone$fit$calibration[c("plain", "moderated", "default_moderated")])

  new <- fp_x[151:180, ]
  p <- predict(fit, new)
  expect_equal(p, (predict(fit, new, averaged = FALSE) + predict(member, new)) / 2,
               tolerance = 1e-15)
  expect_equal(rowSums(p), rep(1, nrow(new)), tolerance = 1e-12)
  raw <- predict(fit, new, calibrated = FALSE)
  expect_equal(raw, (predict(fit, new, averaged = FALSE, calibrated = FALSE) +
                       predict(member, new, calibrated = FALSE)) / 2, tolerance = 1e-15)
  expect_false(isTRUE(all.equal(raw, p)))
  expect_identical(as.character(predict(fit, new, type = "class")),
                   colnames(p)[max.col(p, ties.method = "first")])
  expect_equal(predict(fit, new, type = "link"), log(p))
  expect_equal(predict(fit, new, type = "prob"), p, ignore_attr = TRUE)
  expect_equal(fitted(fit), predict(fit, fp_x[1:150, ]), tolerance = 1e-12)
})

test_that("the evidence's own fits of the candidates are the members where it took part", {
  set.seed(5)
  calls <- count_native_calls(
    cv <- suppressWarnings(cv.velbrook(fp_x[1:120, ], fp_y[1:120], select = "both", nfolds = 3,
                                       columns = "kernel")))
  tab <- cv$table
  expect_false(is.null(cv$fit$average))
  # One fit per candidate on all the cases, one per scored candidate and
  # fold: the member costs no training run of its own.
  expect_identical(calls[["training"]], nrow(tab) + 3L * sum(!is.na(tab$log_loss)))
  member <- cv$fit$average$members[[1L]]
  expect_equal(member$log_ml, tab$log_ml[match(member$kernel$lambda, tab$lambda)],
               tolerance = run_tolerance)
})
