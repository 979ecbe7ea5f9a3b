# The kernel's eigenbasis: a basis richer than a subset of the cases.
#
# A sparse model over cases keeps a handful of kernel columns; where few
# cases carry many columns (a small wide set) or many classes share the
# data, that sparsity costs accuracy that a dense kernel model keeps. The
# eigenbasis gives the run the kernel's own directions instead: with the
# kernel K_LL of the landmark cases L (every case, or the candidate cases at
# larger N: the Nystrom construction) and its eigenvectors U with
# eigenvalues D, the basis of a case x is
#
#   phi(x) = k(x, L) U D^(-1/2)     (on the landmarks themselves U D^(1/2)),
#
# one column per eigenfunction, which the run selects among as it selects
# among kernel columns. A model on it is still a kernel model on the
# landmarks: f(x) = phi(x) w = k(x, L) a with case weights a = U D^(-1/2) w,
# and the posterior of w maps to that of a the same way. So the fit is kept
# as a kernel fit whose relevance vectors are the landmark cases, and
# predict(), its variance passes, print(), summary() and saved fits read it
# as they read any other; `kernel$eigen` says what it was made of.

# Eigenvalues below this share of the largest are dropped: their directions
# are rounding noise of the eigen decomposition, and D^(-1/2) would magnify
# that noise in every new case's basis. It is no tuning constant: any share
# well above the precision of the decomposition (1e-13 here) and well below
# the eigenvalues a model can use gives the same fits.
eigen_drop_share <- 1e-9

# The kernel values at the median disagreement whose lambdas the eigenbasis
# fit tries when no lambda is given; the evidence of each fit on the
# training cases chooses among them (bench/decisions.md#eigenbasis).
eigen_targets <- function() policy$eigen_targets

check_basis_choice <- function(basis) {
  if (!identical(basis, "eigen"))
    stop("'basis' must be a numeric matrix (a precomputed basis) or \"eigen\" (the eigenbasis of the kernel of 'x')",
         call. = FALSE)
  basis
}

# The eigenbasis of the kernel at `lambda` on the cases `kernel_x` against
# the landmark cases `landmarks` (rows of kernel_x; NULL: every case):
# `basis`, the training cases' columns, and `projection`, the L x r matrix
# P = U D^(-1/2) that maps kernel values against the landmarks to them
# (phi = k(x, L) P). Columns whose largest entry lies far outside the range
# a run can scale are multiplied by a power of two in both (which leaves the
# model unchanged: phi and P change together).
eigen_basis <- function(kernel_x, landmarks, lambda, scaled) {
  lx <- if (is.null(landmarks)) kernel_x else kernel_x[landmarks, , drop = FALSE]
  k_ll <- kernel_matrix(lx, lx, lambda, scaled)
  dimnames(k_ll) <- NULL
  e <- eigen(k_ll, symmetric = TRUE)
  top <- e$values[1L]
  keep <- is.finite(e$values) & e$values > eigen_drop_share * top
  if (!isTRUE(top > 0) || !any(keep))
    stop(gettextf("the kernel of the cases at lambda = %s has no eigenvalue above 0, so it has no eigenbasis: give a lambda farther from 0.5",
                  format(lambda, digits = 6)), call. = FALSE)
  projection <- e$vectors[, keep, drop = FALSE] *
    rep(1 / sqrt(e$values[keep]), each = nrow(k_ll))
  k_nl <- if (is.null(landmarks)) k_ll else {
    k <- kernel_matrix(kernel_x, lx, lambda, scaled)
    dimnames(k) <- NULL
    k
  }
  basis <- k_nl %*% projection
  exponents <- basis_exponents(basis)
  if (any(exponents != 0L)) {
    basis <- times_power_of_two(basis, exponents)
    projection <- times_power_of_two(projection, exponents)
  }
  list(basis = basis, projection = projection, values = e$values[keep],
       n_landmarks = nrow(k_ll))
}

# velbrook(x, y, basis = "eigen"): the fit on the eigenbasis of the kernel
# of `x`, at the given lambda or, without one, at the lambda of
# eigen_targets() whose fit has the largest log marginal likelihood. The
# landmarks are the candidate cases ('candidates', the default rule's
# otherwise), the kernel on 'kernel_columns' when given.
fit_on_eigenbasis <- function(x, response, control, settings, call, columns) {
  if (is.null(x))
    stop("'basis' = \"eigen\" is the eigenbasis of the kernel of 'x': give 'x'", call. = FALSE)
  if (!is.null(columns) && columns != "kernel")
    stop("the eigenbasis is one of the kernel's alone: 'columns' can only be \"kernel\" with 'basis' = \"eigen\"",
         call. = FALSE)
  if (!is.null(settings$lambda)) check_fit_lambda(settings$lambda)
  enc <- learn_encoding(x, "x")
  train_x <- apply_encoding(enc, x, "x")
  n <- length(response$y)
  if (nrow(train_x) != n)
    stop(gettextf("'x' has %d rows but 'y' has %d values", nrow(train_x), n), call. = FALSE)
  subset <- kernel_subset(settings$kernel_columns, enc)
  kernel_x <- if (is.null(subset)) train_x else train_x[, subset$encoded, drop = FALSE]
  chosen <- choose_candidates(settings$candidates, kernel_x)
  lambdas <- if (!is.null(settings$lambda)) settings$lambda
             else unique(vapply(eigen_targets(), lambda_for_target, double(1),
                                disagreement = median_disagreement(kernel_x, control),
                                control = control))
  if (!settings$scaled) for (l in lambdas) check_raw_representable(l, ncol(kernel_x))
  spec <- list(type = "aitchison-aitken", scaled = settings$scaled, n_features = ncol(train_x),
               encoding = enc, columns = "kernel")
  if (!is.null(subset)) {
    spec$kernel_columns <- subset$encoded
    spec$kernel_inputs <- subset$inputs
  }
  fit_at <- function(lambda, rows = NULL, resp = response, tx = train_x, kx = kernel_x,
                     landmarks = if (!is.null(chosen)) chosen$index, verbose = settings$verbose) {
    eb <- eigen_basis(kx, landmarks, lambda, settings$scaled)
    ctl <- control
    if (!settings$threshold_given)
      ctl$min_delta_log_alpha <- default_threshold(resp$likelihood, nrow(kx), ncol(eb$basis) + 1L)
    src <- basis_source("basis", basis_layout(ncol(eb$basis), 0L, settings$bias), nrow(kx),
                        given = eb$basis)
    basis <- source_basis(src)
    run <- hold_warnings(fit_models(basis, src, resp, ctl, verbose), "velbrook_iteration_limit")
    rm(basis)
    s <- spec
    s$lambda <- lambda
    s$eigen <- list(functions = ncol(eb$basis), landmarks = eb$n_landmarks,
                    kept = run$value$runs$vectors, kept_any = length(run$value$index))
    models <- models_on_landmarks(run$value, eb$projection, landmarks %||% seq_len(nrow(kx)))
    list(value = new_velbrook(models, call, s, tx, resp,
                              if (!is.null(landmarks)) list(index = landmarks, how = chosen$how %||% "given")),
         warnings = run$warnings)
  }
  tries <- lapply(lambdas, function(l)
    tryCatch(fit_at(l), velbrook_training_error = function(e) list(value = e, warnings = list())))
  log_ml <- vapply(tries, function(t) if (inherits(t$value, "error")) NA_real_
                                      else sum(t$value$log_ml), double(1))
  if (all(is.na(log_ml))) stop(tries[[length(tries)]]$value)
  kept <- tries[[which.max(log_ml)]]
  replay_warnings(kept$warnings)
  fit <- kept$value
  if (length(lambdas) > 1L) fit$kernel$eigen$evidence <- stats::setNames(log_ml, format(lambdas, digits = 6))
  # The model's size is its eigenfunctions (every landmark carries a weight
  # whatever the model), so the checks of a degenerate model count those.
  sized <- fit
  sized$index <- seq_len(fit$kernel$eigen$kept_any)
  check_degenerate(sized, kernel_x)
  # A regression fit calibrates its predictive sd on folds of the same fit,
  # as the case basis does (R/calibrate.R).
  refit <- function(rows) {
    lm <- if (!is.null(chosen)) {
      inside <- match(chosen$index, rows, nomatch = 0L)
      inside[inside > 0L]
    }
    fit_at(fit$kernel$lambda, resp = subset_response(response, rows),
           tx = train_x[rows, , drop = FALSE], kx = kernel_x[rows, , drop = FALSE],
           landmarks = if (length(lm) >= 2L) lm, verbose = FALSE)$value
  }
  fit_folds_calibration(fit, x, refit, control)
}

# The gathered runs `models` of a fit on an eigenbasis (fit_models()), as
# the models of a kernel fit on the landmark cases `landmarks` (case
# numbers): the weights a = P w of every landmark, and each model's
# posterior covariance T Sigma T' over the landmarks (and the constant) with
# T mapping the model's kept eigenfunctions to them. The training link and
# its variance are the same numbers either way and stay as the runs gave
# them; the runs' table counts the eigenfunctions each model kept.
models_on_landmarks <- function(models, projection, landmarks) {
  kept <- models$index
  k <- ncol(models$weights)
  l <- nrow(projection)
  if (!length(kept)) {
    models$index <- integer()
    models$weights <- matrix(0, 0L, k)
    if (!is.null(models$posterior))
      models$posterior <- lapply(models$posterior, function(r) {
        r$alpha <- NULL
        r
      })
    return(models)
  }
  p_kept <- projection[, kept, drop = FALSE]
  models$weights <- p_kept %*% models$weights
  models$index <- as.integer(landmarks)
  if (!is.null(models$posterior)) {
    r_kept <- length(kept)
    models$posterior <- lapply(models$posterior, function(r) {
      on_eigen <- r$position <= r_kept
      on_bias <- any(!on_eigen)
      t_map <- matrix(0, l + on_bias, length(r$position))
      t_map[seq_len(l), on_eigen] <- p_kept[, r$position[on_eigen], drop = FALSE]
      if (on_bias) t_map[l + 1L, !on_eigen] <- 1
      sigma <- t_map %*% r$sigma %*% t(t_map)
      list(position = c(seq_len(l), if (on_bias) l + 1L), sigma = (sigma + t(sigma)) / 2)
    })
  }
  models
}

# What print() adds to the kernel's line for a fit on its eigenbasis.
describe_eigenbasis <- function(eigen) {
  kept <- eigen$kept
  gettextf(", as its eigenbasis: %s of %d eigenfunctions kept, on %d cases",
           if (length(kept) == 1L) format(kept) else paste(range(kept), collapse = "-"),
           as.integer(eigen$functions), as.integer(eigen$landmarks))
}

# ------------------------------------------------------------ cv.velbrook()

# cv.velbrook()'s 'basis': NULL (the guard decides), "cases" (the kernel's
# columns of cases alone, as the selection chose them) or "eigen" (the
# eigenbasis, whatever the guard would say).
check_cv_basis <- function(basis) {
  if (is.null(basis)) return("auto")
  if (!is.character(basis) || length(basis) != 1L || !basis %in% c("cases", "eigen"))
    stop("cv.velbrook()'s 'basis' must be \"cases\" (the kernel's columns of cases) or \"eigen\" (the kernel's eigenbasis), or left out for the choice by out-of-fold log loss",
         call. = FALSE)
  basis
}

eigen_considered <- function(basis_choice, likelihood, n, candidates_named = FALSE)
  basis_choice == "eigen" ||
    (basis_choice == "auto" && default_eigenbasis(likelihood, n, candidates_named))

# The eigenbasis against the case basis that the selection chose
# (`sel$best`), on the selection's folds: the out-of-fold log loss of each,
# case by case, and whether the eigenbasis is taken (the guard of
# default_eigen_taken()). The case basis's fold fits are those of the
# selection where it ran them, else run here; they are returned with the
# selection's (`cv_results`) so that its calibration reuses them. `oof`
# holds the eigenbasis's out-of-fold links for its own calibration.
eigen_challenge <- function(sel, cases, y, foldid, args, runner, control, basis_choice) {
  k <- max(foldid)
  n <- length(y)
  complete <- function(res) length(res) == k &&
    all(vapply(res, function(r) is.na(r$error) && !isTRUE(r$pending), logical(1)))
  tasks <- lapply(seq_len(k), function(f) list(fold = f, grid = 1L))
  best <- sel$best
  cv_results <- sel$cv_results
  mine <- Filter(function(r) isTRUE(r$grid == best), cv_results)
  if (!complete(mine)) {
    mine <- runner(tasks, cv_task, cases = cases, y = y, foldid = foldid,
                   candidates = list(sel$candidate_args(best, "cases")), args = args)
    mine <- lapply(mine, function(r) {
      r$grid <- best
      r
    })
    if (complete(mine))
      cv_results <- c(Filter(function(r) !isTRUE(r$grid == best), cv_results), mine)
  }
  eig <- runner(tasks, cv_task, cases = cases, y = y, foldid = foldid,
                candidates = list(list(basis = "eigen")), args = args)
  loss_of <- function(res) {
    prob <- matrix(NA_real_, n, nlevels(y))
    for (r in res) prob[foldid == r$fold, ] <- r$prediction
    -log(pmax(prob[cbind(seq_len(n), as.integer(y))], control$log_loss_floor))
  }
  out <- list(taken = FALSE, log_loss = c(cases = NA_real_, eigen = NA_real_),
              difference = NA_real_, se = NA_real_, cv_results = cv_results)
  if (!complete(eig)) return(out)
  out$oof <- gather_held_out(eig, foldid, levels(y))
  le <- loss_of(eig)
  w <- control$score_weights
  out$log_loss[["eigen"]] <- weighted_mean(le, w)
  if (complete(mine)) {
    lc <- loss_of(mine)
    out$log_loss[["cases"]] <- weighted_mean(lc, w)
    d <- le - lc
    m <- weighted_mean(d, w)
    # The standard error of the mean paired difference: both bases are
    # scored on the very same held-out cases, so their losses go together.
    out$se <- if (is.null(w)) stats::sd(d) / sqrt(n)
              else sqrt(sum(w^2 * (d - m)^2)) / sum(w)
    out$difference <- m
  }
  out$taken <- basis_choice == "eigen" || default_eigen_taken(out$difference, out$se)
  out
}

describe_eigen_challenge <- function(e) {
  if (is.na(e$log_loss[["eigen"]]))
    return("\nThe kernel's eigenbasis: its folds' fits failed, so it was not considered\n")
  gettextf("\nThe kernel's eigenbasis: out-of-fold log loss %s against %s of the chosen case basis (difference %s, standard error %s): %s\n",
           format(e$log_loss[["eigen"]], digits = 4), format(e$log_loss[["cases"]], digits = 4),
           format(e$difference, digits = 3), format(e$se, digits = 3),
           if (e$taken) "taken" else "not taken")
}
