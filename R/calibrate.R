# Calibration of a fit's probabilities and predictive intervals on
# out-of-fold predictions: each training case predicted by the model of the
# cross-validation that did not see it. The model's own uncertainty comes
# from its posterior; it is too confident where the evidence fits the
# training cases closely (the Gaussian noise estimate falls below the
# held-out error), and a one-against-the-rest fit's normalised probabilities
# are not those of a model of all the classes. The held-out cases say by how
# much, at the cost of the folds that model selection runs anyway.

# The prior precision of the calibration's parameters around slope 1 and
# offsets 0 (velbrook_control()'s calibration_prior) is weak, but it keeps
# them finite when the held-out cases of a class are separated perfectly.

# The parts of a fold's predictions of its held-out cases that the
# calibration needs: the linear predictor, its posterior variance (NULL
# without a posterior) and, for regression, the noise level.
held_out_parts <- function(fit, newdata) {
  link <- new_cases_link(fit, newdata)
  variance <- if (!is.null(fit$posterior)) link_variance(fit, kept_columns(fit, link))
  attributes(link) <- list(dim = dim(link))
  list(link = link, variance = variance, noise = fit$noise_std, levels = fit$levels)
}

# The out-of-fold predictions of one candidate, gathered from its fold
# results (`results`: those of cv_task, each with `fold` and `parts`) into
# one row per case; NULL when a fold failed or lacked a class.
gather_held_out <- function(results, foldid, levels) {
  n_models <- if (length(levels) > 2L) length(levels) else 1L
  k <- max(foldid)
  if (length(results) != k || any(vapply(results, function(r) !is.na(r$error), logical(1))))
    return(NULL)
  n <- length(foldid)
  link <- variance <- matrix(NA_real_, n, n_models)
  noise <- rep(NA_real_, n)
  for (r in results) {
    p <- r$parts
    if (is.null(p) || !identical(p$levels, levels) || is.null(p$variance)) return(NULL)
    rows <- foldid == r$fold
    link[rows, ] <- p$link
    variance[rows, ] <- p$variance
    noise[rows] <- p$noise
  }
  if (anyNA(link) || anyNA(variance)) return(NULL)
  list(link = link, variance = variance, noise = noise)
}

# Which fits get a calibration is the policy's (default_calibrated(),
# bench/decisions.md#calibration); how each family calibrates is its own (`calibrate`).
fit_calibration <- function(likelihood, oof, y, folds, levels = NULL, control = velbrook_control())
  velbrook_family(likelihood)$calibrate(oof, y, folds, levels, control)

# The log loss of class probabilities `p` (a matrix) of the classes `yi`.
held_out_loss <- function(p, yi, control = velbrook_control())
  mean(-log(pmax(p[cbind(seq_along(yi), yi)], control$log_loss_floor)))

softmax_rows <- function(eta) {
  p <- exp(eta - apply(eta, 1L, max))
  p / rowSums(p)
}

# More classes: one slope shared by the classes and an offset for each.
fit_multinomial <- function(link, yi, control = velbrook_control()) {
  g <- link
  k <- ncol(g)
  hit <- matrix(0, nrow(g), k)
  hit[cbind(seq_along(yi), yi)] <- 1
  eta_of <- function(theta) sweep(theta[1L] * g, 2L, theta[-1L], "+")
  obj <- function(theta) {
    eta <- eta_of(theta)
    top <- apply(eta, 1L, max)
    nll <- sum(top + log(rowSums(exp(eta - top)))) - sum(eta * hit)
    nll + control$calibration_prior / 2 * ((theta[1L] - 1)^2 + sum(theta[-1L]^2))
  }
  grad <- function(theta) {
    r <- softmax_rows(eta_of(theta)) - hit
    c(sum(r * g), colSums(r)) + control$calibration_prior * (theta - c(1, numeric(k)))
  }
  opt <- stats::optim(c(1, numeric(k)), obj, grad, method = "BFGS", control = list(maxit = 500L))
  p <- softmax_rows(eta_of(opt$par))
  list(a = opt$par[1L], b = opt$par[-1L], loss = held_out_loss(p, yi, control))
}

# Calibrated class probabilities from the (plain or moderated) links, rows
# summing to 1.
calibrated_probabilities <- function(cal, link, moderated) {
  par <- cal[[if (moderated) "moderated" else "plain"]]
  p <- softmax_rows(sweep(par$a * link, 2L, par$b, "+"))
  dimnames(p) <- dimnames(link)
  p
}

# The half-width of a calibrated prediction interval at `level`, in units of
# the model's predictive sd: the out-of-fold standardised residuals' own
# quantile (with the finite-sample step of split conformal prediction), and
# past their largest one the scaled Gaussian quantile.
interval_multiplier <- function(cal, level) {
  k <- ceiling((cal$n + 1) * level)
  if (k < 1L) return(0)
  gauss <- cal$scale * stats::qnorm(0.5 + level / 2)
  if (k > cal$n) max(gauss, cal$abs_z[cal$n]) else cal$abs_z[k]
}

# One line for print(): what the calibration is and where it comes from.
describe_calibration <- function(cal) {
  where <- gettextf("%d-fold out-of-fold predictions of the %d training cases",
                    as.integer(cal$folds), as.integer(cal$n))
  if (cal$type == "gaussian")
    return(gettextf("Predictive sd calibrated on %s: noise standard deviation %s; prediction intervals from their residuals' quantiles\n",
                    where, format(cal$noise_std, digits = 4)))
  par <- cal[[if (cal$default_moderated) "moderated" else "plain"]]
  gettextf("Probabilities calibrated on %s (%s link, slope %s): held-out log loss %s before, %s after\n",
           where, if (cal$default_moderated) "moderated" else "plain",
           format(par$a, digits = 3),
           format(cal$log_loss["uncalibrated", if (cal$default_moderated) "moderated" else "plain"], digits = 3),
           format(cal$log_loss["calibrated", if (cal$default_moderated) "moderated" else "plain"], digits = 3))
}

# The calibration of cv.velbrook's fit of candidate `i` (the chosen one, or
# a member of an average): from the cross-validation's fold results at that
# candidate when it has them, else from folds run at that candidate now
# (model selection by the evidence alone runs none).
# NULL when the folds do not give a usable set (a failed fold, a fold that
# lacked a class, a fit without a posterior).
chosen_calibration <- function(fit, sel, cases, y, foldid, args, runner, i = sel$best,
                               control = velbrook_control()) {
  if (!default_calibrated(fit$likelihood, ncol(fit$linear.predictors))) return(NULL)
  mine <- Filter(function(r) isTRUE(r$grid == i), sel$cv_results)
  oof <- gather_held_out(mine, foldid, fit$levels)
  if (is.null(oof)) {
    candidate <- sel$candidate_args(i, "cases")
    tasks <- lapply(seq_len(max(foldid)), function(f) list(fold = f, grid = 1L))
    mine <- runner(tasks, cv_task, cases = cases, y = y, foldid = foldid,
                   candidates = list(candidate), args = args)
    oof <- gather_held_out(mine, foldid, fit$levels)
  }
  if (is.null(oof)) return(NULL)
  fit_calibration(fit$likelihood, oof, y, max(foldid), fit$levels, control)
}
