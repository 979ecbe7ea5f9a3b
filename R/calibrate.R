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
  list(link = link, variance = variance, noise = fit$noise_std, levels = fit$levels,
       multiclass = fit$multiclass)
}

# The out-of-fold predictions of one candidate, gathered from its fold
# results (`results`: those of cv_task, each with `fold` and `parts`) into
# one row per case; NULL when a fold failed or lacked a class.
gather_held_out <- function(results, foldid, levels) {
  k <- max(foldid)
  if (length(results) != k || any(vapply(results, function(r) !is.na(r$error), logical(1))))
    return(NULL)
  # A fit of pairs of classes has a model per pair (R/multiclass.R).
  multiclass <- results[[1L]]$parts$multiclass
  n_models <- if (length(levels) <= 2L) 1L
              else if (identical(multiclass, "pairs")) choose(length(levels), 2L)
              else length(levels)
  n <- length(foldid)
  link <- variance <- matrix(NA_real_, n, n_models)
  noise <- rep(NA_real_, n)
  for (r in results) {
    p <- r$parts
    if (is.null(p) || !identical(p$levels, levels) || is.null(p$variance) ||
        !identical(p$multiclass, multiclass)) return(NULL)
    rows <- foldid == r$fold
    link[rows, ] <- p$link
    variance[rows, ] <- p$variance
    noise[rows] <- p$noise
  }
  if (anyNA(link) || anyNA(variance)) return(NULL)
  list(link = link, variance = variance, noise = noise, foldid = foldid,
       multiclass = multiclass)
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

# The slope a of p = plogis(a * link) (a temperature 1 / a) that fits the
# cases y01 best, with the calibration's prior around 1. The loss is convex
# in a, so a search over an interval finds its minimum; past a slope of 100
# every case that the link orders rightly is certain already.
fit_temperature <- function(link, y01, control = velbrook_control()) {
  s <- ifelse(y01, 1, -1) * link
  obj <- function(a) -sum(stats::plogis(a * s, log.p = TRUE)) + control$calibration_prior / 2 * (a - 1)^2
  stats::optimize(obj, c(0, 100), tol = 1e-8)$minimum
}

# How each classification calibration fits its parameters (`fit`), turns
# links into class probabilities with them (`prob`) and without them
# (`raw`, the fit's own probabilities): two classes a temperature, more
# classes the multinomial logistic of the one-against-the-rest links.
probability_scalers <- list(
  binary = list(
    fit = function(link, yi, control) list(a = fit_temperature(link[, 1L], yi == 2L, control), b = 0),
    prob = function(par, link) {
      p <- stats::plogis(par$a * link[, 1L] + par$b)
      cbind(1 - p, p)
    },
    raw = function(link) {
      p <- stats::plogis(link[, 1L])
      cbind(1 - p, p)
    }),
  multinomial = list(
    fit = function(link, yi, control) fit_multinomial(link, yi, control)[c("a", "b")],
    prob = function(par, link) softmax_rows(sweep(par$a * link, 2L, par$b, "+")),
    raw = function(link) class_probabilities(link)),
  # Pairs of classes: one slope of every pairwise link, then the coupling.
  pairs = list(
    fit = function(link, yi, control) list(a = fit_pair_temperature(link, yi, control), b = 0),
    prob = function(par, link) couple_pairs(stats::plogis(par$a * link)),
    raw = function(link) couple_pairs(stats::plogis(link))))

# The slope a of the pairwise links whose coupled probabilities fit the
# classes `yi` best, with the calibration's prior around 1. The coupled loss
# need not be convex in a, but it is smooth and one-dimensional; the search
# covers the same interval as a temperature's.
fit_pair_temperature <- function(link, yi, control = velbrook_control()) {
  obj <- function(a) length(yi) * held_out_loss(couple_pairs(stats::plogis(a * link)), yi, control) +
    control$calibration_prior / 2 * (a - 1)^2
  stats::optimize(obj, c(0, 100), tol = 1e-4)$minimum
}

# The log loss of the scaled probabilities of a base link with the scale of
# each fold's cases fitted on the other folds' cases alone, so that a
# fitted scale competes with none on the cases it never saw (in-sample, a
# fitted scale could never lose to the plain link it contains).
crossed_scaled_loss <- function(base, yi, foldid, scaler, control) {
  p <- matrix(NA_real_, nrow(base), if (ncol(base) == 1L) 2L else ncol(base))
  for (f in unique(foldid)) {
    held <- foldid == f
    par <- scaler$fit(base[!held, , drop = FALSE], yi[!held], control)
    p[held, ] <- scaler$prob(par, base[held, , drop = FALSE])
  }
  held_out_loss(p, yi, control)
}

# The probabilities of a classification fit chosen on its out-of-fold links
# (bench/decisions.md#probability-choice): two classes the plain or the
# moderated link, each as it is or scaled by a temperature, whichever has
# the smallest held-out log loss, a scale judged on cases its own fit did
# not see; more classes the multinomial logistic of either link. The scales are then fitted on
# every case, for the plain and the moderated link alike, so that
# predict(moderated = ) can still ask for the other link.
choose_probabilities <- function(type, bases, yi, foldid, folds, control) {
  scaler <- probability_scalers[[type]]
  fits <- lapply(bases, scaler$fit, yi = yi, control = control)
  raw <- vapply(bases, function(l) held_out_loss(scaler$raw(l), yi, control), double(1))
  fitted <- vapply(names(bases), function(b)
    held_out_loss(scaler$prob(fits[[b]], bases[[b]]), yi, control), double(1))
  # (More classes choose on the in-sample losses below: their crossed
  # losses would go unread.)
  crossed <- if (type == "binary" && !is.null(foldid) && length(unique(foldid)) > 1L)
    vapply(bases, crossed_scaled_loss, double(1), yi = yi, foldid = foldid, scaler = scaler,
           control = control)
  else fitted
  choices <- c(plain = raw[["plain"]], moderated = raw[["moderated"]],
               `plain, scaled` = crossed[["plain"]], `moderated, scaled` = crossed[["moderated"]])
  # More classes keep the multinomial scale, on the link of the smaller
  # loss in-sample: on the broad suite the choice of an unscaled link lost
  # on 6 of their 10 sets (bench/decisions.md#probability-choice).
  if (type != "binary")
    choices <- c(`plain, scaled` = fitted[["plain"]], `moderated, scaled` = fitted[["moderated"]])
  # Of equal losses the first: the fewer parameters, and the plain link.
  best <- names(choices)[which.min(choices)]
  list(type = type,
       plain = fits$plain[c("a", "b")], moderated = fits$moderated[c("a", "b")],
       default_moderated = startsWith(best, "moderated"),
       scaled = endsWith(best, "scaled"), choice = best, choices = choices,
       log_loss = rbind(uncalibrated = raw, calibrated = fitted),
       n = length(yi), folds = folds)
}

# Class probabilities from the (plain or moderated) links as the
# calibration says: scaled, or the fit's own where its choice took the link
# as it is. Rows sum to 1; two classes give the second class's probability.
calibrated_probabilities <- function(cal, link, moderated) {
  type <- if (identical(cal$type, "binary")) "binary"
          else if (identical(cal$type, "pairs")) "pairs" else "multinomial"
  scaler <- probability_scalers[[type]]
  p <- if (isFALSE(cal$scaled)) scaler$raw(link)
       else scaler$prob(cal[[if (moderated) "moderated" else "plain"]], link)
  if (type == "binary") return(stats::setNames(p[, 2L], rownames(link)))
  # A fit of pairs names its classes where it answers (bernoulli_respond()).
  dimnames(p) <- if (type == "pairs") list(rownames(link), NULL) else dimnames(link)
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
  link <- if (cal$default_moderated) "moderated" else "plain"
  par <- cal[[link]]
  scale <- if (isFALSE(cal$scaled)) "as it is"
           else if (cal$type %in% c("binary", "pairs"))
             gettextf("temperature %s", format(1 / par$a, digits = 3))
           else gettextf("slope %s", format(par$a, digits = 3))
  choices <- cal$choices
  others <- if (!is.null(choices))
    gettextf("; held-out log loss of each choice: %s",
             paste(sprintf("%s %s", names(choices), format(choices, digits = 3)), collapse = ", "))
  else gettextf(": held-out log loss %s before, %s after",
                format(cal$log_loss["uncalibrated", link], digits = 3),
                format(cal$log_loss["calibrated", link], digits = 3))
  gettextf("Probabilities calibrated on %s (%s link, %s)%s\n", where, link, scale, others)
}

# velbrook()'s fit calibrated on a few folds of its own cases, when the
# policy asks for them (default_fit_folds(), bench/decisions.md#regression-intervals):
# `refit(rows)` fits the same model (its lambda, columns and settings) on
# those rows, and each fold's cases are predicted from `x` by the fit that
# did not see them. The folds interleave the cases, so that the caller's
# random numbers stay as they were. The fit is returned as it is when a
# fold fails.
fit_folds_calibration <- function(fit, x, refit, control = velbrook_control()) {
  n <- length(fit$y)
  k <- if (isFALSE(control$fit_folds)) 0L else default_fit_folds(fit$likelihood, n)
  if (k < 2L) return(fit)
  foldid <- rep_len(seq_len(k), n)
  results <- lapply(seq_len(k), function(f) {
    held <- foldid == f
    part <- tryCatch(suppressWarnings(refit(which(!held))), error = function(e) NULL)
    if (is.null(part)) return(list(fold = f, error = "failed"))
    list(fold = f, error = NA_character_, parts = held_out_parts(part, x[held, , drop = FALSE]))
  })
  oof <- gather_held_out(results, foldid, fit$levels)
  if (!is.null(oof)) fit$calibration <- fit_calibration(fit$likelihood, oof, fit$y, k, fit$levels, control)
  fit
}

# The response of the cases `rows` alone.
subset_response <- function(response, rows) {
  response$y <- response$y[rows]
  response$targets <- response$targets[rows, , drop = FALSE]
  if (!is.null(response$case_weights)) response$case_weights <- response$case_weights[rows]
  response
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
