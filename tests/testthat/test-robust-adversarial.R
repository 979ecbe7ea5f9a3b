# Input an attacker (or an unlucky user) produces on purpose: responses in
# extreme units, numbers stored in classes of their own, column names that
# cannot tell columns apart, damaged fit objects, and a randomized search
# over data frames and settings of every kind. The invariants: never a
# crash, every refusal names an argument the caller gave (or a default it
# states), a fit predicts its own training data as fitted() does, a Gaussian
# model does not depend on the units of y, a named basis predicts the same
# from its columns in any order, and a basis times 10^e (e from -300 to 300)
# gives the same model or a refusal.

adv_x <- fp_x[1:60, 1:24]
adv_y <- fp_y[1:60]
adv_lambda <- 0.55
set.seed(15)
adv_g <- adv_x[, 1] + adv_x[, 2] - adv_x[, 7] + rnorm(60, sd = 0.3)

# Fits with the package's own warnings (iteration limit, degenerate models)
# muffled: tiny random fixtures provoke them, and they are not under test.
quiet_fit <- function(expr)
  withCallingHandlers(expr, velbrook_warning = function(w) invokeRestart("muffleWarning"))

test_that("a Gaussian model of y * s predicts s times the model of y", {
  base <- quiet_fit(velbrook(adv_x, adv_g, lambda = adv_lambda))
  new <- adv_x[c(5, 1, 9), ]
  # Beyond some 1e154 the posterior covariance, which scales with s^2,
  # overflows; the model itself does not.
  for (s in c(1e-150, 1e-76, 1e-6, 1e-3, 7, 1e6, 5e5, 1e150, 1e160, 1e200)) {
    fit <- quiet_fit(velbrook(adv_x, adv_g * s, lambda = adv_lambda))
    info <- paste("scale", s)
    expect_identical(fit$index, base$index, info = info)
    expect_equal(fitted(fit) / s, fitted(base), tolerance = 1e-10, info = info)
    expect_equal(predict(fit, new) / s, predict(base, new), tolerance = 1e-10, info = info)
    expect_equal(fit$noise_std / s, base$noise_std, tolerance = 1e-10, info = info)
    expect_equal(unname(coef(fit)) / s, unname(coef(base)), tolerance = 1e-10, info = info)
    # The log marginal likelihood is a density of y: it moves by -n log(s).
    expect_equal(fit$runs$log_ml, base$runs$log_ml - 60 * log(s), tolerance = 1e-10,
                 info = info)
    # A starting noise level given in the units of y means the same there.
    given <- quiet_fit(velbrook(adv_x, adv_g * s, lambda = adv_lambda, noise_std = 0.05 * s))
    expect_equal(fitted(given) / s, fitted(quiet_fit(
      velbrook(adv_x, adv_g, lambda = adv_lambda, noise_std = 0.05))), tolerance = 1e-10,
      info = info)
  }
})

test_that("a starting noise level the run cannot start from is refused, naming it", {
  err <- tryCatch(velbrook(adv_x, adv_g, lambda = adv_lambda, noise_std = 100),
                  error = identity)
  expect_false(inherits(err, "velbrook_training_error"))
  expect_match(conditionMessage(err),
               "^the starting noise level 'noise_std' = 100 does not suit this 'y': it must be below ")
  bound <- as.numeric(sub(".*must be below ([0-9.e+-]+) .*", "\\1", conditionMessage(err)))
  # Just below the bound the run starts and converges.
  fit <- quiet_fit(velbrook(adv_x, adv_g, lambda = adv_lambda, noise_std = 0.99 * bound))
  expect_true(fit$noise_std > 0)
  expect_error(velbrook(adv_x, adv_g, noise_std = 1e-160),
               "'noise_std' = 1e-160 does not suit this 'y'", fixed = TRUE)
  expect_error(velbrook(y = adv_g, basis = matrix(0, 60, 2), bias = FALSE),
               "no basis function has any part in common with 'y'", fixed = TRUE)
})

test_that("inputs that used to give silent wrong answers give the plain answer", {
  skip_if_not_installed("bit64")
  as64 <- function(m) {
    v <- bit64::as.integer64(as.vector(m))
    dim(v) <- dim(m)
    dimnames(v) <- dimnames(m)
    v
  }
  plain <- velbrook(adv_x, adv_y, lambda = adv_lambda)
  frame <- as.data.frame(adv_x)
  named <- function(m, nm) { colnames(m) <- nm; m }
  nm <- colnames(adv_x)
  cases <- list(
    list("integer64 matrix", as64(adv_x), as64(adv_x)),
    list("integer64 newdata only", adv_x, as64(adv_x)),
    list("integer64 column of a data frame", frame, within(frame, bit01 <- bit64::as.integer64(bit01))),
    list("data frame newdata for an integer64 matrix fit", as64(adv_x),
         within(frame, bit01 <- bit64::as.integer64(bit01))),
    list("repeated column names", named(adv_x, c(nm[1:23], nm[1])), named(adv_x, c(nm[1:23], nm[1]))),
    list("repeated names in a data frame",
         stats::setNames(frame, c(nm[1:23], nm[2])), stats::setNames(frame, c(nm[1:23], nm[2]))),
    list("partly empty column names", named(adv_x, c(rep("", 20), nm[21:24])),
         named(adv_x, c(rep("", 20), nm[21:24]))),
    list("partly empty names, newdata without names", named(adv_x, c(rep("", 20), nm[21:24])),
         unname(adv_x)),
    list("a matrix column in a data frame", data.frame(a = adv_x[, 1:4], m = I(adv_x[, 5:24])),
         data.frame(a = adv_x[, 1:4], m = I(adv_x[, 5:24]))))
  for (cs in cases) {
    fit <- velbrook(cs[[2]], adv_y, lambda = adv_lambda)
    expect_identical(fit$index, plain$index, info = cs[[1]])
    expect_equal(unname(predict(fit, cs[[3]])), unname(fitted(plain)),
                 tolerance = product_tolerance, info = cs[[1]])
  }
  # The same with a formula: a matrix in the formula stands for its columns.
  d <- list(y = adv_y, m = adv_x)
  fit <- velbrook(y ~ m, data = d, lambda = adv_lambda)
  expect_equal(unname(predict(fit, data.frame(m = I(adv_x)))), unname(fitted(plain)),
               tolerance = product_tolerance)
  # An integer64 basis, for training and for new cases.
  k <- aa_kernel(adv_x, lambda = adv_lambda, scaled = TRUE)
  k01 <- (k > 0.5) + 0
  fit <- velbrook(y = adv_y, basis = as64(k01))
  expect_identical(fit$index, velbrook(y = adv_y, basis = k01)$index)
  expect_equal(predict(fit, as64(k01)), fitted(fit), tolerance = product_tolerance)
})

test_that("names that cannot place columns stop new data that does not match them", {
  x <- adv_x
  colnames(x)[3] <- colnames(x)[1]
  fit <- velbrook(x, adv_y, lambda = adv_lambda)
  expect_error(predict(fit, x[, 24:1]),
               "the column names of the training data are repeated, so they cannot place the columns of 'newdata'",
               fixed = TRUE)
  colnames(x)[3] <- ""
  fit <- velbrook(x, adv_y, lambda = adv_lambda)
  expect_error(predict(fit, x[, c(2, 1, 3:24)]), "are partly empty, so they cannot place", fixed = TRUE)
  # Distinct training names: new data naming one of them twice is ambiguous.
  fit <- velbrook(adv_x, adv_y, lambda = adv_lambda)
  twice <- cbind(adv_x, adv_x[, 2, drop = FALSE])
  expect_error(predict(fit, twice), "'newdata' has more than one column named 'bit02'", fixed = TRUE)
})

test_that("odd columns and empty new data get a result or a message that says what they are", {
  d <- as.data.frame(adv_x)
  ref <- velbrook(d, adv_y, lambda = adv_lambda)
  # A one-level factor or a constant character column is a constant feature,
  # which changes no kernel value: the fit is the fit without it.
  for (extra in list(factor(rep("only", 60)), rep("same", 60))) {
    fit <- velbrook(cbind(d, k = extra), adv_y, lambda = adv_lambda)
    expect_identical(fit$index, ref$index)
    expect_equal(fitted(fit), fitted(ref), tolerance = product_tolerance)
    expect_equal(unname(predict(fit, cbind(d, k = extra)[1:3, ])), unname(fitted(ref)[1:3]),
                 tolerance = product_tolerance)
    expect_error(predict(fit, cbind(d, k = "other")[1:3, ]),
                 "'newdata' column 'k' has the level 'other', which the training data did not have",
                 fixed = TRUE)
  }
  with_m <- data.frame(a = adv_x[, 1:4], m = I(adv_x[, 5:24]))
  fit <- velbrook(with_m, adv_y, lambda = adv_lambda)
  expect_error(predict(fit, data.frame(a = adv_x[, 1:4], m = I(adv_x[, 5:10]))),
               "'newdata' column 'm' must be a numeric or logical matrix of 20 columns, as in the training data",
               fixed = TRUE)
  expect_error(velbrook(data.frame(a = adv_x[, 1], m = I(matrix("a", 60, 2))), adv_y),
               "'x' column 'm' is a matrix that is neither numeric nor logical", fixed = TRUE)
  # No new cases: an empty answer of the right shape for every kind of fit.
  three <- factor(rep(c("a", "b", "c"), 20))
  fits <- list(two = ref, three = quiet_fit(velbrook(d, three, lambda = adv_lambda)))
  for (f in fits) {
    k <- length(f$levels)
    p <- predict(f, d[0, ])
    if (k > 2L) expect_identical(dim(p), c(0L, k)) else expect_length(p, 0L)
    expect_identical(levels(predict(f, d[0, ], type = "class")), f$levels)
    expect_length(predict(f, d[0, ], type = "class"), 0L)
  }
})

test_that("a damaged fit object stops predict and print with what is wrong", {
  fit <- velbrook(adv_x, adv_y, lambda = adv_lambda)
  damage <- list(
    list(function(f) { f$kernel$scaled <- NULL; f },
         "its kernel does not say whether it is scaled (TRUE or FALSE)"),
    list(function(f) { f$kernel$lambda <- 2; f }, "its kernel lambda is 2, not a number in (0, 1]"),
    list(function(f) { f$kernel$lambda <- NULL; f }, "its kernel lambda is missing"),
    list(function(f) { f$kernel$lambda <- NA_real_; f }, "its kernel lambda is NA"),
    list(function(f) { f$kernel$type <- "rbf"; f }, "its kernel has no known type"),
    list(function(f) { f$kernel$encoding <- NULL; f }, "its encoding of the inputs is missing"),
    list(function(f) { f$weights <- f$weights[-1, , drop = FALSE]; f },
         "its weights are not a finite matrix with one row per relevance vector"),
    list(function(f) { f$weights[1] <- NaN; f }, "its weights are not a finite matrix"),
    list(function(f) { f$vectors <- f$vectors * 2; f }, "its relevance vectors are not a 0/1 matrix"),
    list(function(f) { f$index <- -f$index; f }, "its index of relevance vectors is not"),
    list(function(f) { f$likelihood <- NULL; f }, "its likelihood is neither"),
    list(function(f) { f$levels <- "active"; f }, "its class levels do not match its weights"),
    list(function(f) { f$bias_weights <- NULL; f }, "its bias weights do not match its weights"))
  for (d in damage) {
    bad <- d[[1]](fit)
    expect_error(predict(bad, adv_x[1:3, ]), paste0("'object' is not a usable velbrook fit: ", d[[2]]),
                 fixed = TRUE, info = d[[2]])
    expect_error(print(bad), "'x' is not a usable velbrook fit", fixed = TRUE, info = d[[2]])
  }
  basis_fit <- velbrook(y = adv_y, basis = aa_kernel(adv_x, lambda = adv_lambda))
  basis_fit$kernel$n_columns <- 2
  expect_error(predict(basis_fit), "its relevance vectors lie outside its basis", fixed = TRUE)
})

test_that("every part that prediction reads is checked: an edited fit stops with what is wrong", {
  set.seed(4)
  three <- factor(sample(c("a", "b", "c"), 60, TRUE))
  three[adv_x[, 1] == 1] <- "a"
  fits <- list(
    two = velbrook(adv_x, adv_y, lambda = adv_lambda),
    gaussian = quiet_fit(velbrook(adv_x, adv_g, lambda = adv_lambda)),
    offset = quiet_fit(velbrook(adv_x, adv_g + 10, lambda = adv_lambda)),
    three = quiet_fit(cv.velbrook(adv_x, three, lambda = c(0.55, 0.6), nfolds = 3))$fit,
    averaged = quiet_fit(cv.velbrook(adv_x, adv_y, lambda = c(0.55, 0.6, 0.65), nfolds = 3,
                                     select = "cv"))$fit,
    basis = velbrook(y = adv_y, basis = aa_kernel(adv_x, lambda = adv_lambda) * 1e200))
  expect_false(is.null(fits$three$calibration))
  expect_false(is.null(fits$averaged$average))
  expect_false(is.null(fits$basis$kernel$exponents))
  expect_true(fits$offset$bias_weights != 0)
  # Each edit with what it used to give: an error in the words of a native
  # pass or of R, or an answer without a word.
  damage <- list(
    list("two", function(f) { f$posterior[[1]]$sigma <- f$posterior[[1]]$sigma[-1, -1]; f },
         "the posterior covariance of model 1 is not a "),                 # 'sigmas' must hold ...
    list("two", function(f) { f$posterior[[1]]$position[1] <- 99; f },
         "the posterior of model 1 does not place its weights among the"),  # 'positions' ... 0..3
    list("two", function(f) { f$posterior[[1]]$sigma[1] <- NA; f },
         "the posterior covariance of model 1 is not a "),                 # predicted NA
    list("offset", function(f) { f$bias <- FALSE; f },
         "it says it has no bias, yet its bias weights are not 0"),        # dropped the bias
    list("two", function(f) { f$levels <- c("active", "inactive", "other"); f },
         "its class levels do not match its weights (a model of two classes needs two levels)"),
    list("two", function(f) { f$likelihood <- "gaussian"; f },
         "its likelihood \"gaussian\" (regression) does not match its response"),
    list("two", function(f) { f$feature_index <- 3L; f },
         "its selected features and their weights do not match"),
    list("two", function(f) { f$link_variance[2] <- -1; f },
         "the variance of its training link is not a matrix of non-negative numbers"),
    list("gaussian", function(f) { f$noise_std <- NA; f },
         "its noise standard deviation is not a positive number"),
    list("gaussian", function(f) { f$likelihood <- "bernoulli"; f },
         "its class levels do not match its weights"),
    list("three", function(f) { f$calibration$default_moderated <- "yes"; f },
         "its calibration is not one that cv.velbrook() makes for a classification fit"),  # 'x && y'
    list("three", function(f) { f$calibration$plain$b <- 1; f },
         "its calibration is not one that cv.velbrook() makes"),
    list("three", function(f) { f$levels <- f$levels[1:2]; f },
         "its class levels do not match its weights (one model per class needs 3 levels)"),
    list("averaged", function(f) { f$average$weights <- c(2, -1); f },
         "its average weights are not 2 non-negative numbers that sum to 1"),
    list("averaged", function(f) { f$average$members[[1]]$bias <- NA; f },
         "member 1 of its average is not usable (it does not say whether it has a bias"),
    list("basis", function(f) { f$kernel$exponents <- 1.5; f },
         "the powers of two of its basis columns are not one whole number per column"))
  for (d in damage) {
    bad <- d[[2]](fits[[d[[1]]]])
    new <- if (d[[1]] == "basis") aa_kernel(adv_x[1:3, ], adv_x, lambda = adv_lambda) else adv_x[1:3, ]
    expect_error(predict(bad, new), paste0("'object' is not a usable velbrook fit: ", d[[3]]),
                 fixed = TRUE, info = d[[3]])
    expect_error(print(bad), "'x' is not a usable velbrook fit", fixed = TRUE, info = d[[3]])
  }
  # The fits as made pass.
  for (f in fits) expect_silent(velbrook:::validate_velbrook(f))
})

# ------------------------------------------------------------ randomized

# A random data frame of n cases: factors, logicals, 0/1 integers and
# doubles, characters, constant and duplicated columns, odd names, now and
# then a missing value.
random_frame <- function(n) {
  k <- sample(2:6, 1L)
  make <- function() switch(sample(7L, 1L),
    factor(sample(letters[1:sample(2:4, 1L)], n, TRUE)),
    sample(c(TRUE, FALSE), n, TRUE),
    sample(0:1, n, TRUE),
    as.double(sample(0:1, n, TRUE)),
    sample(c("yes", "no", "maybe")[1:sample(2:3, 1L)], n, TRUE),
    rep(sample(list(0, 1L, TRUE, "same", factor("one")), 1L)[[1L]], n),
    factor(sample(c("0", "1"), n, TRUE), levels = sample(c("0", "1"))))
  cols <- replicate(k, make(), simplify = FALSE)
  if (runif(1) < 0.3) cols <- c(cols, cols[sample(k, 1L)])
  odd <- c("a b", "\u00e9t\u00e9", "1x", "if", "x.1", "`q`", "NA", "y")
  nm <- paste0(sample(c("v", odd), length(cols), TRUE), seq_along(cols))
  if (runif(1) < 0.2) nm[2L] <- nm[1L]
  if (runif(1) < 0.2) nm[1L] <- ""
  d <- as.data.frame(setNames(cols, paste0("c", seq_along(cols))), stringsAsFactors = FALSE)
  names(d) <- nm
  if (runif(1) < 0.1) d[[sample(ncol(d), 1L)]][sample(n, 1L)] <- NA
  d
}

# Whether a refusal names an argument that the caller gave (`given`), or
# names one and says that it was a default.
names_an_argument <- function(msg, given) {
  quoted <- regmatches(msg, gregexpr("'[A-Za-z_.][A-Za-z0-9_.]*'", msg))[[1L]]
  any(paste0("'", given, "'") %in% quoted) || (length(quoted) && grepl("default", msg, fixed = TRUE))
}

# Random settings beside the data, some of them out of range: the fit must
# take them or refuse them by name.
random_settings <- function(n, d) {
  out <- list(min_delta_log_alpha = 0.1, max_iterations = 200L)
  if (runif(1) < 0.25) out$lambda <- sample(c(0.3, 0.5, 0.51, 0.6, 0.9, 1, 1.2), 1L)
  if (runif(1) < 0.2) out$candidates <- sample(list(1, 2, n, n + 3, "all", c(1, 1), c(2, 5)), 1L)[[1L]]
  if (runif(1) < 0.2) out$kernel_columns <- sample(list(1L, names(d)[1L], "zz", 99L), 1L)[[1L]]
  if (runif(1) < 0.1) out$bias <- sample(list(FALSE, NA), 1L)[[1L]]
  if (runif(1) < 0.1) out$columns <- sample(c("kernel", "features", "both", "all"), 1L)
  if (runif(1) < 0.1) out$noise_std <- sample(c(-1, 0.5), 1L)
  out
}

test_that("randomized data frames: no crash, refusals name an argument, own data predicts as fitted", {
  set.seed(2026)
  budget <- Sys.time() + 6
  tried <- fitted_ok <- refused <- 0L
  while (Sys.time() < budget || tried < 5L) {
    tried <- tried + 1L
    n <- sample(12:40, 1L)
    d <- random_frame(n)
    gaussian <- runif(1) < 0.5
    y <- if (gaussian) rnorm(n) * 10^runif(1, -6, 6) else factor(sample(c("p", "q", "r")[1:sample(2:3, 1L)], n, TRUE))
    settings <- random_settings(n, d)
    info <- paste("case", tried, paste(sQuote(names(d), FALSE), collapse = ","),
                  paste(names(settings), vapply(settings, function(v) paste(format(v), collapse = " "), ""),
                        sep = "=", collapse = ", "))
    fit <- tryCatch(quiet_fit(do.call(velbrook, c(list(d, y), settings))), error = identity)
    if (inherits(fit, "error")) {
      refused <- refused + 1L
      expect_true(names_an_argument(conditionMessage(fit), c("x", "y", names(settings))),
                  info = paste(info, conditionMessage(fit)))
      next
    }
    fitted_ok <- fitted_ok + 1L
    expect_equal(predict(fit, d), fitted(fit), tolerance = product_tolerance, info = info)
    # Rows in another order predict the same rows.
    o <- sample(n)
    own <- fitted(fit)
    expect_equal(unname(predict(fit, d[o, , drop = FALSE])),
                 unname(if (is.matrix(own)) own[o, , drop = FALSE] else own[o]),
                 tolerance = product_tolerance, info = info)
    distinct <- all(nzchar(names(d))) && !anyDuplicated(names(d))
    if (distinct && ncol(d) > 1L) {
      # Columns in another order are placed by name; a dropped or renamed
      # column is refused, naming 'newdata'.
      expect_equal(predict(fit, d[, rev(names(d)), drop = FALSE]), fitted(fit),
                   tolerance = product_tolerance, info = info)
      e <- tryCatch(predict(fit, d[, -1L, drop = FALSE]), error = conditionMessage)
      expect_match(e, "'newdata' lacks columns", info = info)
      renamed <- d
      names(renamed)[1L] <- paste0(names(d)[1L], "_new")
      e <- tryCatch(predict(fit, renamed), error = conditionMessage)
      expect_true(is.character(e) && grepl("'newdata'", e), info = info)
    }
    if (gaussian && is.null(settings$noise_std)) {
      s <- 10^runif(1, -6, 6)
      scaled <- quiet_fit(do.call(velbrook, c(list(d, y * s), settings)))
      expect_equal(predict(scaled, d) / s, fitted(fit), tolerance = 1e-10,
                   info = paste(info, "scale", s))
    }
    # The same data as a named basis: columns in another order predict the
    # same, and the basis times 10^e gives the same model or a refusal
    # naming 'basis'.
    k <- aa_kernel(d, lambda = 0.6, scaled = TRUE)
    colnames(k) <- paste0("k", seq_len(n))
    yb <- if (gaussian) y / stats::sd(y) else y
    on_basis <- tryCatch(quiet_fit(velbrook(y = yb, basis = k, min_delta_log_alpha = 0.1,
                                            max_iterations = 200L)), error = identity)
    if (inherits(on_basis, "error")) {
      expect_true(names_an_argument(conditionMessage(on_basis), c("y", "basis")),
                  info = paste(info, "basis:", conditionMessage(on_basis)))
      next
    }
    expect_identical(predict(on_basis, k[, sample(n)], type = "link"),
                     predict(on_basis, k, type = "link"), info = paste(info, "basis order"))
    # K * 10^e holds the digits of K * m, m = 10^e / 2^E in [1, 2), times
    # the power of two 2^E: its model is that of K * m, whose scale is an
    # ordinary one. (K * m and K differ in their last digits, which a run on
    # nearly equal columns, as these bases of few distinct cases have, may
    # carry far; see the test of scales in test-candidates.R for a basis of
    # distinct cases.)
    e <- sample(-300:300, 1L)
    m <- 10^e / 2^floor(log2(10^e))
    fit_at <- function(b) tryCatch(quiet_fit(velbrook(y = yb, basis = b, min_delta_log_alpha = 0.1,
                                                      max_iterations = 200L)), error = identity)
    at_scale <- fit_at(k * 10^e)
    where <- paste(info, "basis scale 1e", e)
    if (inherits(at_scale, "error")) {
      expect_match(conditionMessage(at_scale), "'basis'", fixed = TRUE, info = where)
    } else {
      same_digits <- fit_at(k * m)
      expect_false(inherits(same_digits, "error"), info = where)
      expect_identical(at_scale$index, same_digits$index, info = where)
      expect_identical(at_scale$runs$iterations, same_digits$runs$iterations, info = where)
      expect_equal(fitted(at_scale), fitted(same_digits), tolerance = product_tolerance,
                   info = where)
      expect_equal(predict(at_scale, k[o, ] * 10^e), predict(same_digits, k[o, ] * m),
                   tolerance = product_tolerance, info = where)
    }
  }
  expect_gt(fitted_ok, 0L)
  expect_gt(refused, 0L)
})
