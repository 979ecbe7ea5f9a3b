# The probabilities of a classification fit chosen on out-of-fold links
# (plain or moderated, as they are or scaled), and the default regression
# fit's intervals calibrated on folds of its own cases.

prob_train <- 1:160
prob_new <- 161:240
log_loss_of <- function(p, y) {
  own <- if (is.matrix(p)) p[cbind(seq_along(y), as.integer(y))]
         else ifelse(y == levels(y)[2L], p, 1 - p)
  mean(-log(pmax(own, 1e-15)))
}

# Two features decide the class without noise: the moderation pulls the
# confident probabilities towards 1/2 for nothing.
separable_y <- factor(ifelse(fp_x[, 1] == 1 | fp_x[, 2] == 1, "yes", "no"))

test_that("near-separable classes: the choice leaves the moderation and the log loss drops", {
  # The folds are drawn at random: a fixed draw keeps the fixture what it shows.
  set.seed(1)
  cv <- suppressWarnings(cv.velbrook(fp_x[prob_train, ], separable_y[prob_train], nfolds = 5))
  cal <- cv$fit$calibration
  expect_identical(cal$type, "binary")
  expect_false(cal$default_moderated)
  expect_identical(cal$choice, names(which.min(cal$choices)))
  expect_lt(cal$choices[[cal$choice]], cal$choices[["moderated"]])
  new <- fp_x[prob_new, ]
  y_new <- separable_y[prob_new]
  chosen <- log_loss_of(predict(cv$fit, new), y_new)
  moderated <- log_loss_of(predict(cv$fit, new, calibrated = FALSE), y_new)
  expect_lt(chosen, moderated / 4)
  # The classes are those of the probabilities, whichever link gave them.
  expect_identical(predict(cv$fit, new, type = "class"),
                   factor(ifelse(predict(cv$fit, new) > 0.5, "yes", "no"), levels = c("no", "yes")),
                   ignore_attr = TRUE)
  for (shown in list(cv$fit, summary(cv$fit)))
    expect_output(print(shown), "Probabilities calibrated on 5-fold out-of-fold predictions of the 160 training cases (plain link",
                  fixed = TRUE)
})

test_that("overlapping classes keep the moderated link", {
  # The folds are drawn at random: a fixed draw keeps the fixture what it shows.
  set.seed(1)
  cv <- suppressWarnings(cv.velbrook(fp_x[prob_train, ], fp_y[prob_train], nfolds = 4,
                                     c = c(1, 2), columns = "kernel"))
  cal <- cv$fit$calibration
  expect_true(cal$default_moderated)
  expect_lt(cal$choices[["moderated"]], cal$choices[["plain"]])
  # The fit's own moderated probabilities where the choice took the link as it is.
  if (isFALSE(cal$scaled))
    expect_equal(predict(cv$fit, fp_x[prob_new, ], averaged = FALSE),
                 predict(cv$fit, fp_x[prob_new, ], averaged = FALSE, calibrated = FALSE),
                 tolerance = 1e-15)
})

test_that("predict() applies each choice as stored, for two classes and for more", {
  # The folds are drawn at random: a fixed draw keeps the fixture what it shows.
  set.seed(1)
  ns <- asNamespace("velbrook")
  three <- factor(c("a", "b", "c")[1L + fp_x[, 1] + fp_x[, 2] * (1 - fp_x[, 1]) * 2L])
  fits <- list(
    two = suppressWarnings(cv.velbrook(fp_x[prob_train, ], fp_y[prob_train], nfolds = 4, c = 1,
                                       columns = "kernel", average = 1))$fit,
    three = suppressWarnings(cv.velbrook(fp_x[prob_train, ], three[prob_train], nfolds = 4, c = 1,
                                         columns = "kernel"))$fit)
  new <- fp_x[prob_new, ]
  # moderated, scaled: what predict() must give.
  cases <- list(list(FALSE, FALSE), list(TRUE, FALSE), list(FALSE, TRUE), list(TRUE, TRUE))
  for (name in names(fits)) {
    fit <- fits[[name]]
    link <- predict(fit, new, type = "link")
    if (!is.matrix(link)) link <- matrix(link, ncol = 1L)
    variance <- ns$new_cases_variance(fit, ns$new_cases_link(fit, new))
    for (case in cases) {
      f <- fit
      f$calibration$default_moderated <- case[[1]]
      f$calibration$scaled <- case[[2]]
      base <- if (case[[1]]) link / sqrt(1 + pi * variance / 8) else link
      par <- f$calibration[[if (case[[1]]) "moderated" else "plain"]]
      expected <- if (ncol(link) == 1L) {
        stats::plogis(if (case[[2]]) par$a * base[, 1] else base[, 1])
      } else if (case[[2]]) {
        eta <- sweep(par$a * base, 2L, par$b, "+")
        exp(eta) / rowSums(exp(eta))
      } else {
        q <- stats::plogis(base)
        q / rowSums(q)
      }
      label <- paste(name, if (case[[1]]) "moderated" else "plain", if (case[[2]]) "scaled" else "as it is")
      expect_equal(unname(predict(f, new)), unname(expected), tolerance = 1e-10, label = label)
      # The caller's moderated = overrides the link the choice took.
      expect_equal(predict(f, new, moderated = !case[[1]]),
                   { g <- f; g$calibration$default_moderated <- !case[[1]]; predict(g, new) },
                   label = label)
    }
  }
})

test_that("the stored choice survives saveRDS and is what predict() uses", {
  # The folds are drawn at random: a fixed draw keeps the fixture what it shows.
  set.seed(1)
  cv <- suppressWarnings(cv.velbrook(fp_x[prob_train, ], separable_y[prob_train], nfolds = 5))
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(cv$fit, path)
  back <- readRDS(path)
  expect_identical(back$calibration, cv$fit$calibration)
  new <- fp_x[prob_new, ]
  expect_identical(predict(back, new), predict(cv$fit, new))
  expect_false(isTRUE(all.equal(predict(back, new), predict(back, new, calibrated = FALSE))))
  # A calibration the validator does not know is refused, not used.
  broken <- back
  broken$calibration$scaled <- "yes"
  expect_error(predict(broken, new), "its calibration is not one that cv.velbrook() makes",
               fixed = TRUE)
  # The calibration of two classes with a multinomial's type is refused too.
  broken <- back
  broken$calibration$type <- "multinomial"
  expect_error(predict(broken, new), "its calibration is not one that cv.velbrook() makes",
               fixed = TRUE)
})

test_that("the default regression fit's prediction intervals cover near their level", {
  # A signal in more features than the fit keeps, heavy-tailed noise: the
  # fit's own noise estimate is far below the error on new cases.
  set.seed(9)
  signal <- drop(fp_x[, 1:8] %*% c(1, -1, 0.8, 0.6, -0.5, 0.4, 0.3, -0.3))
  y <- signal + 0.4 * rt(240, df = 4)
  fit <- suppressWarnings(velbrook(fp_x[prob_train, ], y[prob_train]))
  cal <- fit$calibration
  expect_identical(cal$type, "gaussian")
  expect_identical(c(cal$n, cal$folds), c(160L, 10L))
  expect_gt(cal$noise_std, 1.5 * fit$noise_std)
  new <- fp_x[prob_new, ]
  cover <- function(calibrated) {
    iv <- predict(fit, new, interval = "prediction", calibrated = calibrated)
    mean(iv[, "lwr"] <= y[prob_new] & y[prob_new] <= iv[, "upr"])
  }
  expect_gt(cover(TRUE), 0.88)
  expect_lt(cover(TRUE), 0.995)
  expect_lt(cover(FALSE), 0.85)
  # The folds are the fit's own model on interleaved cases: the caller's
  # random numbers do not move, and the fit is the same fit.
  set.seed(3)
  again <- suppressWarnings(velbrook(fp_x[prob_train, ], y[prob_train]))
  after <- stats::runif(1)
  set.seed(3)
  expect_identical(after, stats::runif(1))
  expect_identical(again$calibration, cal)
  expect_identical(again$weights, fit$weights)
  expect_output(print(fit), "Predictive sd calibrated on 10-fold out-of-fold predictions", fixed = TRUE)
  # cv.velbrook()'s fits are calibrated on its own folds, or not at all when
  # told so: velbrook()'s folds do not run inside the selection.
  calls <- count_native_calls(
    cv <- suppressWarnings(cv.velbrook(fp_x[prob_train, ], y[prob_train], c = c(1, 2), nfolds = 3,
                                       select = "cv", columns = "kernel", calibrate = FALSE)))
  expect_null(cv$fit$calibration)
  # The selection's own fits only (a few candidates, three folds each): ten
  # more per fit if velbrook()'s folds ran in it.
  expect_lt(calls[["training"]], 20L)
})
