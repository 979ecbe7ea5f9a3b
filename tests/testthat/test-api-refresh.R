# Classification runs that refresh their posterior mode every k actions
# (velbrook_control(refresh_every)): the policy's default by size and
# likelihood, the full rule on request, the default's model against it, and
# the refusals of the control and of the .Call entry.

# Two classes of prototypes with a fifth of their bits flipped: enough cases
# (more than 400) for the default to space out its refreshes.
refresh_cases <- function(n, seed, p = 24L) {
  set.seed(42)
  protos <- matrix(stats::rbinom(6 * p, 1, 0.5), 6)
  set.seed(seed)
  which <- sample(6L, n, replace = TRUE)
  x <- protos[which, ]
  flip <- matrix(stats::runif(n * p) < 0.2, n)
  x[flip] <- 1 - x[flip]
  y <- which <= 3L
  noisy <- stats::runif(n) < 0.05
  y[noisy] <- !y[noisy]
  storage.mode(x) <- "double"
  list(x = x, y = factor(y, levels = c(FALSE, TRUE)))
}
refresh_train <- refresh_cases(450, 1)
refresh_test <- refresh_cases(600, 2)

test_that("velbrook_control() takes NA or a whole number of at least 1 for refresh_every", {
  expect_identical(velbrook_control()$refresh_every, NA_integer_)
  for (k in list(1, 1L, 20, 1e3)) expect_identical(velbrook_control(refresh_every = k)$refresh_every,
                                                  as.integer(k))
  for (bad in list(0, -1, 1.5, NaN, Inf, "20", c(2, 3), TRUE, NULL))
    expect_error(velbrook_control(refresh_every = bad), "'refresh_every' must be NA",
                 info = deparse(bad))
})

test_that("the default refreshes every 20 actions on more than 400 classification cases", {
  cases <- list(list("bernoulli", 400L, 1L), list("bernoulli", 401L, 20L),
                list("bernoulli", 200000L, 20L), list("gaussian", 5000L, 1L))
  for (cs in cases) {
    d <- velbrook_defaults(cs[[2]], 10L, likelihood = cs[[1]])
    expect_identical(d$refresh_every, cs[[3]], info = paste(cs[[1]], cs[[2]]))
  }
  expect_output(print(velbrook_defaults(401L, 10L, likelihood = "bernoulli")),
                "refresh_every +20 \\(actions between refreshes of the posterior mode\\)")
  expect_false(any(grepl("refresh_every", capture.output(print(velbrook_defaults(400L, 10L))))))
  # What a fit resolved is kept with it; up to 400 cases the default is the
  # full rule's run itself.
  small <- velbrook(refresh_train$x[1:400, ], refresh_train$y[1:400], columns = "kernel")
  full <- velbrook(refresh_train$x[1:400, ], refresh_train$y[1:400], columns = "kernel",
                   control = velbrook_control(refresh_every = 1))
  expect_identical(small$control$refresh_every, 1L)
  expect_identical(small[c("index", "weights", "log_ml", "runs")],
                   full[c("index", "weights", "log_ml", "runs")])
})

test_that("on more cases the default's model is the full rule's within tolerances", {
  x <- refresh_train$x
  y <- refresh_train$y
  fit_with <- function(k) velbrook(x, y, columns = "kernel",
                                   control = velbrook_control(refresh_every = k))
  default <- velbrook(x, y, columns = "kernel")
  expect_identical(default$control$refresh_every, 20L)
  # The default is its own k asked for by name.
  expect_identical(default[c("index", "weights", "log_ml")], fit_with(20)[c("index", "weights", "log_ml")])
  full <- fit_with(1)
  accuracy <- function(f) mean(predict(f, refresh_test$x, type = "class") == refresh_test$y)
  for (k in c(5, 20)) {
    fit <- if (k == 20) default else fit_with(k)
    expect_true(fit$runs$converged, info = k)
    # The path differs, the model stays: evidence per case and held-out
    # accuracy close to the full rule's, a model of similar size. (Here
    # the rank-one runs settle 5 to 8 nats below the full rule's evidence,
    # 0.012 to 0.017 per case, with held-out accuracy as high or higher.)
    expect_lt(abs(fit$log_ml - full$log_ml) / nrow(x), 0.025)
    expect_lt(abs(accuracy(fit) - accuracy(full)), 0.02)
    expect_lte(abs(length(fit$index) - length(full$index)), max(5, length(full$index) / 3))
  }
  # The two say nearly the same on the training cases.
  expect_gt(stats::cor(predict(default, x, type = "response"),
                       predict(full, x, type = "response")), 0.95)
})

test_that("the .Call entry refuses a malformed refresh_every", {
  k <- aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)
  y <- as.double(fp_y == levels(fp_y)[2L])
  for (bad in list(0L, NA_integer_, 2.5, c(2L, 3L), "5"))
    expect_error(call_train(k, y, 1000L, 1L, 1, structure(0.01, refresh_every = bad)),
                 "'refresh_every' must be one integer of at least 1", info = deparse(bad))
  # 1 is the run without the attribute, to the bit.
  expect_identical(call_train(k, y, 1000L, 1L, 1, structure(0.01, refresh_every = 1L)),
                   call_train(k, y, 1000L, 1L, 1, 0.01))
})

test_that("between refreshes a case of weight k still counts as k copies of it", {
  # The rank-one actions weigh by the curvature, which carries the cases'
  # weights: a weighted fit is the fit on rows repeated, refresh for refresh.
  set.seed(21)
  n <- 36
  x <- unique(matrix(rbinom(2 * n * 10, 1, 0.5), 2 * n))[seq_len(n), ]
  basis <- aa_kernel(x, lambda = 0.565, scaled = TRUE)
  y <- factor(ifelse(x[, 1] + x[, 2] - x[, 3] + rnorm(n, 0, 0.6) > 0.5, "b", "a"))
  ctl <- velbrook_control(refresh_every = 3)
  for (w in list(rep(2, n), c(0, 1, 2, 3)[(seq_len(n) * 7L) %% 4L + 1L])) {
    weighted <- velbrook(y = y, basis = basis, weights = w, min_delta_log_alpha = 0.1,
                         control = ctl)
    rows <- rep(seq_len(n), w)
    repeated <- velbrook(y = y[rows], basis = basis[rows, ], min_delta_log_alpha = 0.1,
                         control = ctl)
    expect_identical(weighted$index, repeated$index)
    expect_equal(weighted$weights, repeated$weights, tolerance = 1e-6)
    expect_equal(weighted$log_ml, repeated$log_ml, tolerance = 1e-6)
    expect_identical(weighted$runs$iterations, repeated$runs$iterations)
    # And the rank-one run is another run than the full rule's.
    full <- velbrook(y = y, basis = basis, weights = w, min_delta_log_alpha = 0.1,
                     control = velbrook_control(refresh_every = 1))
    expect_false(identical(full$runs$iterations, weighted$runs$iterations) &&
                   identical(full$weights, weighted$weights))
  }
})
