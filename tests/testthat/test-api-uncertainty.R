# Predictive uncertainty from the posterior covariance of the kept weights.

test_that("a Gaussian fit's predictive standard deviation adds the noise to phi' Sigma phi", {
  set.seed(5)
  y <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  fit <- suppressWarnings(velbrook(fp_x[1:160, ], y[1:160], lambda = 0.505))
  post <- fit$posterior[[1]]
  new <- fp_x[161:240, ]
  phi <- cbind(aa_kernel(new, fit$vectors, lambda = 0.505, scaled = TRUE), 1)
  # Sigma is the inverse of beta Phi' Phi + diag(alpha) on the kept columns.
  train_phi <- cbind(aa_kernel(fp_x[1:160, ], fit$vectors, lambda = 0.505, scaled = TRUE), 1)
  expect_equal(post$sigma,
               solve(crossprod(train_phi[, post$position]) / fit$noise_std^2 + diag(post$alpha, length(post$alpha))),
               tolerance = 1e-6)
  f <- phi[, post$position, drop = FALSE]
  se <- sqrt(fit$noise_std^2 + rowSums((f %*% post$sigma) * f))
  # The model's own sd (the default fit's calibration on folds set aside).
  out <- predict(fit, new, se.fit = TRUE, calibrated = FALSE)
  expect_equal(unname(out$se.fit), se, tolerance = 1e-10)
  expect_identical(out$fit, predict(fit, new))
  expect_identical(out$residual.scale, fit$noise_std)
  pi95 <- predict(fit, new, interval = "prediction", calibrated = FALSE)
  expect_identical(colnames(pi95), c("fit", "lwr", "upr"))
  expect_equal(unname(pi95[, "upr"] - pi95[, "fit"]), qnorm(0.975) * se, tolerance = 1e-10)
  ci <- predict(fit, new, interval = "confidence", level = 0.9)
  expect_true(all(ci[, "upr"] - ci[, "lwr"] < pi95[, "upr"] - pi95[, "lwr"]))
  # The intervals hold what they promise on held-out cases.
  cover <- mean(pi95[, "lwr"] <= y[161:240] & y[161:240] <= pi95[, "upr"])
  expect_gt(cover, 0.75)
  # The training cases: the stored variances give the same as predicting anew.
  expect_equal(predict(fit, se.fit = TRUE)$se.fit,
               predict(fit, fp_x[1:160, ], se.fit = TRUE)$se.fit, tolerance = 1e-10)
  expect_error(predict(fit, new, interval = "prediction", level = 95),
               "'level' must be a single number between 0 and 1", fixed = TRUE)
})

test_that("classification probabilities are moderated by the link's variance", {
  fit <- velbrook(fp_x[1:160, ], fp_y[1:160], columns = "kernel")
  new <- fp_x[161:240, ]
  link <- predict(fit, new, type = "link")
  post <- fit$posterior[[1]]
  phi <- cbind(aa_kernel(new, fit$vectors, lambda = fit$kernel$lambda, scaled = TRUE), 1)
  f <- phi[, post$position, drop = FALSE]
  s2 <- rowSums((f %*% post$sigma) * f)
  prob <- predict(fit, new)
  expect_equal(unname(prob), plogis(unname(link) / sqrt(1 + pi * s2 / 8)), tolerance = 1e-12)
  plain <- predict(fit, new, moderated = FALSE)
  expect_identical(plain, plogis(link))
  # Towards 1/2, never across it: the classes stay those of the link.
  expect_true(all(abs(prob - 0.5) <= abs(plain - 0.5) + 1e-15))
  expect_identical(predict(fit, new, type = "class"), predict(fit, new, type = "class", moderated = FALSE))
  expect_error(predict(fit, new, se.fit = TRUE), "'se.fit' and 'interval' are for regression fits",
               fixed = TRUE)
})

test_that("each model of more classes moderates with its own covariance", {
  skip_if_not_installed("mlbench")
  dna <- dna_rows(1:200)
  held <- dna_rows(2001:2100)
  fit <- velbrook(dna$x, dna$class, columns = "kernel")
  expect_length(fit$posterior, 3L)
  link <- predict(fit, held$x, type = "link")
  phi <- cbind(aa_kernel(held$x, fit$vectors, lambda = fit$kernel$lambda, scaled = TRUE), 1)
  var <- sapply(fit$posterior, function(p) {
    f <- phi[, p$position, drop = FALSE]
    rowSums((f %*% p$sigma) * f)
  })
  expect_equal(predict(fit, held$x, moderated = TRUE),
               velbrook:::class_probabilities(link / sqrt(1 + pi * var / 8)), tolerance = 1e-12)
  # By default the probabilities of more classes are not moderated.
  expect_identical(predict(fit, held$x), velbrook:::class_probabilities(link))
  expect_equal(unname(rowSums(predict(fit, held$x))), rep(1, 100), tolerance = 1e-15)
})
