# The Gaussian family: regression with a noise level that the run
# re-estimates. See R/family.R for what a family holds.

family_gaussian <- function() list(
  name = "gaussian",
  code = 0L,
  classifies = FALSE,
  # The stopping threshold rises from 1e-3 to 1 over N x M from 1e7 to 4e8
  # (bench/decisions.md#stopping-threshold-regression).
  threshold_range = c(1e7, 4e8),
  claims = function(y) is.numeric(y),
  prepare = gaussian_prepare,
  setup = gaussian_setup,
  train = train_unit_free,
  # 1e6 times the largest target of a regression.
  broken_limit = function(targets, control) control$broken_response * max(abs(targets)),
  noise_std = function(runs) runs[[1L]]$noise_std,
  degenerate = gaussian_degenerate,
  fold_prediction = function(fit, newdata, levels) predict(fit, newdata),
  score = gaussian_score,
  fold_scores = function(prediction, y, control) c(rmse = sqrt(mean((y - prediction)^2))),
  score_names = "rmse",
  score_label = "held-out RMS error",
  calibrate = gaussian_calibrate,
  respond = gaussian_respond,
  residuals = function(object, type) {
    r <- object$y - predict(object)
    switch(type, response = r, deviance = r, pearson = r / object$noise_std)
  },
  describe = function(object) "regression (Gaussian likelihood)",
  summarise = function(object, out) {
    out$rmse <- sqrt(mean((object$y - predict(object))^2))
    out$calibration <- if (!is.null(object$calibration)) describe_calibration(object$calibration)
    out
  },
  print_summary = function(x) {
    cat(gettextf("Training RMS error: %s\n", format(x$rmse, digits = 4)))
    cat(gettextf("Noise standard deviation: %s\n", format(x$noise_std, digits = 4)))
    if (!is.null(x$calibration)) cat(x$calibration)
  },
  print_lines = function(x) NULL,
  df_extra = 1L)

gaussian_prepare <- function(y, from_character) {
  if (is.factor(y))
    stop("'y' must be numeric or logical for the Gaussian likelihood", call. = FALSE)
  y <- as.double(y)
  if (!all(is.finite(y)))
    stop("'y' must be finite for the Gaussian likelihood", call. = FALSE)
  if (all(y == y[1L]))
    stop(gettextf("'y' is constant (every value is %s): there is nothing to learn",
                  format(y[1L])), call. = FALSE)
  list(likelihood = "gaussian", y = y, targets = matrix(y, ncol = 1L), levels = NULL)
}

# The run's unit (the spread of y) and its starting noise level.
gaussian_setup <- function(control, response, noise_std) {
  control$y_scale <- response_scale(response$y, response$case_weights)
  if (is.null(noise_std)) noise_std <- default_noise_std(control$y_scale)
  if (!is.numeric(noise_std) || length(noise_std) != 1L ||
      !is.finite(noise_std) || noise_std <= 0)
    stop("'noise_std' must be a single positive number", call. = FALSE)
  control$noise_std <- as.double(noise_std)
  control
}

# The spread of a Gaussian response, the unit its training run works in:
# its standard deviation, computed without overflow; with case weights `w`,
# that of the cases each repeated as often as its weight says (the default
# starting noise level is a share of it).
response_scale <- function(y, w = NULL) {
  top <- max(abs(y))
  spread <- if (is.null(w)) stats::sd(y / top) * top else weighted_sd(y / top, w) * top
  if (!is.finite(spread) || spread < .Machine$double.xmin)
    stop(gettextf("'y' has a standard deviation of %s, outside the normal range of double precision: rescale 'y'",
                  format(spread)), call. = FALSE)
  spread
}

# A Gaussian training run is not unit-free: its relevance floor is absolute
# while the quantities it compares with it scale with the square of y. So the
# run sees y (and the starting noise level) in units of the spread of y, and
# what it returns is mapped back: weights and noise scale with y, precisions
# with its inverse square, and the log marginal likelihood, a density of y,
# by the Jacobian of the change of units. In those units y * s and y differ
# only by the rounding of the products and of the spread, which a run's
# discrete choices (which function to add, defer or stop at) could still
# amplify; rounded to 10 significant digits they are the same numbers, so
# the two runs are the same run.
train_unit_free <- function(basis, targets, control, verbose, in_place = FALSE) {
  s <- control$y_scale
  targets <- signif(targets / s, control$target_digits)
  noise <- signif(control$noise_std / s, control$target_digits)
  # The run starts from a one-function model whose prior precision is only
  # positive while the noise is below the part of y that the function best
  # aligned with y explains; from a larger noise level it cannot start.
  # Weighted cases: the run's columns and targets are scaled by the
  # weights' square roots, so the reach is measured on those.
  w <- control$case_weights
  norms <- column_norms(basis, w = w)
  along <- if (is.null(w)) crossprod(basis, targets) else crossprod(basis, w * targets)
  reach <- max(c(0, abs(drop(along))[norms > 0] / norms[norms > 0]))
  if (reach == 0)
    stop("no basis function has any part in common with 'y' (every column of the basis is zero or orthogonal to 'y'): there is nothing to learn",
         call. = FALSE)
  if (!(noise < reach) || !is.finite(1 / noise^2))
    stop(gettextf("the starting noise level 'noise_std' = %s does not suit this 'y': it must be below %s (the part of 'y' that the best single basis function explains) and above %s; give a 'noise_std' in that range",
                  format(control$noise_std), format(reach * s, digits = 4),
                  format(s / sqrt(.Machine$double.xmax), digits = 4)),
         call. = FALSE)
  res <- train_basis(basis, targets, 0L, noise, control, verbose, in_place)
  res$weights <- res$weights * s
  res$noise_std <- res$noise_std * s
  res$log_ml <- res$log_ml - (if (is.null(w)) length(targets) else sum(w)) * log(s)
  if (!is.null(res$alpha)) res$alpha <- res$alpha / s^2
  if (!is.null(res$sigma)) res$sigma <- res$sigma * s^2
  res
}

weighted_sd <- function(y, w) {
  total <- sum(w)
  centre <- sum(w * y) / total
  sqrt(sum(w * (y - centre)^2) / (if (total > 2) total - 1 else total))
}

# The Euclidean length of each column (with `w`, its rows weighted by w), a
# block of columns at a time (basis^2 would be a whole copy of the basis).
column_norms <- function(basis, block = 256L, w = NULL) {
  m <- ncol(basis)
  out <- numeric(m)
  for (start in seq(1L, m, by = block)) {
    cols <- start:min(m, start + block - 1L)
    out[cols] <- if (is.null(w)) colSums(basis[, cols, drop = FALSE]^2)
                 else colSums(w * basis[, cols, drop = FALSE]^2)
  }
  sqrt(out)
}

# A fit that keeps nearly every case with a noise estimate far below the
# spread of y interpolates (interpolation).
gaussian_degenerate <- function(fit, control, kernel_fit, add, lambda_hint = NULL) {
  spread <- stats::sd(fit$y)
  available <- if (fit$kernel$type == "basis") min(fit$n_cases, fit$kernel$n_columns) else fit$n_cases
  if (length(fit$index) + length(fit$feature_index) >= control$interpolation_share * available &&
      fit$noise_std < control$interpolation_noise * spread)
    add("interpolation", gettextf(
      "the fit keeps %d of %d cases with a noise estimate of %s against a standard deviation of y of %s: it interpolates the training data and will predict new cases poorly; %s",
      length(fit$index) + length(fit$feature_index), available, format(fit$noise_std, digits = 3),
      format(spread, digits = 3), if (kernel_fit) "the kernel is too peaked: try a lambda nearer 0.5, or cv.velbrook()"
      else "try a smoother basis or a larger starting noise_std"))
}

# RMS error of all cases pooled over the folds, with its standard error
# from the spread of the per-fold errors.
gaussian_score <- function(mine, y, foldid, control) {
  k <- max(foldid)
  pred <- numeric(length(y))
  for (r in mine) pred[foldid == r$fold] <- r$prediction
  w <- control$score_weights
  per_fold <- vapply(seq_len(k), function(f)
    sqrt(weighted_mean((y[foldid == f] - pred[foldid == f])^2, w[foldid == f])), double(1))
  c(score = sqrt(weighted_mean((y - pred)^2, w)), se = stats::sd(per_fold, na.rm = !is.null(w)) / sqrt(k),
    accuracy = NA_real_)
}

# The noise level estimated anew from the held-out residuals r (their mean
# square less the part the link's variance v explains), which replaces the
# fit's own in the predictive sd sqrt(v + noise^2); prediction intervals take
# the held-out |r| / that sd's own quantile at their level (split conformal
# prediction), so that they hold at any level where the residuals are not
# Gaussian (bench/decisions.md#calibration).
gaussian_calibrate <- function(oof, y, folds, levels, control) {
  n <- length(y)
  r <- y - oof$link[, 1L]
  v <- oof$variance[, 1L]
  noise2 <- max(mean(r^2 - v), 1e-12 * mean(r^2))
  z <- r / sqrt(v + noise2)
  if (!all(is.finite(z))) return(NULL)
  list(type = "gaussian", noise_std = sqrt(noise2), scale = sqrt(mean(z^2)),
       abs_z = sort(abs(z)), n = n, folds = folds)
}

# predict()'s answer for a regression fit: the fitted values, with intervals
# or standard errors when asked.
gaussian_respond <- function(object, link, variance, s) {
  rn <- rownames(link)
  fit <- stats::setNames(link[, 1L], rn)
  if (!s$se.fit && s$interval == "none") return(fit)
  sd_link <- sqrt(variance[, 1L])
  # A calibration brings the noise level of held-out cases, and a
  # prediction interval takes their standardised residuals' own quantile
  # at `level`.
  cal <- s$calibration
  noise <- cal$noise_std %||% object$noise_std
  se <- stats::setNames(sqrt(variance[, 1L] + noise^2), rn)
  if (s$interval != "none") {
    z <- stats::qnorm(0.5 + s$level / 2)
    half <- if (s$interval == "confidence") z * sd_link
            else if (!is.null(cal)) interval_multiplier(cal, s$level) * se
            else z * se
    fit <- cbind(fit = fit, lwr = fit - half, upr = fit + half)
    rownames(fit) <- rn
  }
  if (!s$se.fit) return(fit)
  list(fit = fit, se.fit = se, residual.scale = noise)
}
