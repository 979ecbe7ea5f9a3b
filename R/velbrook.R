# Fitting: velbrook() with its default and formula methods.

velbrook <- function(x, ...) {
  if (missing(x)) {
    # velbrook(formula = y ~ ., data = d) is a formula fit: update() and
    # eval(fit$call) write the stored call that way, with the formula named.
    if ("formula" %in% names(match.call(expand.dots = FALSE)$...)) {
      call <- match.call()
      call[[1L]] <- velbrook.formula
      return(eval(call, parent.frame()))
    }
    # A fit on a precomputed basis needs no 'x': velbrook(y = y, basis = K).
    fit <- velbrook.default(x = NULL, ...)
    fit$call <- match.call()
    return(fit)
  }
  UseMethod("velbrook")
}

# The default kernel parameter: the agreement weight 0.5 + 1 / p, which lets
# the kernel fall by a factor of about exp(-4) between identical cases and
# cases that disagree on every feature, whatever p is (cross-validation on
# DNA puts the best values at 0.5 + c / p with c from 0.25 to 1). Kept well
# below 1, where the kernel would only match identical cases.
default_lambda <- function(p) min(0.5 + 1 / p, 0.9)

# Default stopping threshold by likelihood, from the benchmark's curve on
# mlbench's DNA (bench/README.md): a Bernoulli run refreshes every statistic
# after each action, and from 1 on down its held-out accuracy stays on a
# plateau while its time grows tenfold; a Gaussian run costs milliseconds,
# and a looser threshold there cost accuracy on noisy sinc data.
default_min_delta_log_alpha <- c(bernoulli = 1, gaussian = 1e-3)

check_dots <- function(...) {
  dots <- list(...)
  if (length(dots)) {
    nm <- names(dots)
    if (is.null(nm)) nm <- character(length(dots))
    nm[!nzchar(nm)] <- "(unnamed)"
    # The training run treats every case alike; weighting the likelihood
    # would change the run itself, so case weights are refused by name.
    if (any(nm %in% c("weights", "case.weights", "wts")))
      stop("case weights are not supported: every case counts alike in the training run",
           call. = FALSE)
    stop(gettextf("unknown argument(s): %s",
                  paste(sQuote(nm, FALSE), collapse = ", ")), call. = FALSE)
  }
}

check_control <- function(max_iterations, min_delta_log_alpha) {
  if (!is.numeric(max_iterations) || length(max_iterations) != 1L ||
      is.na(max_iterations) || max_iterations < 1 ||
      max_iterations != round(max_iterations) ||
      max_iterations > .Machine$integer.max)
    stop("'max_iterations' must be a whole number of at least 1", call. = FALSE)
  if (!is.numeric(min_delta_log_alpha) || length(min_delta_log_alpha) != 1L ||
      !is.finite(min_delta_log_alpha) || min_delta_log_alpha <= 0)
    # At 0 no re-estimation is ever small enough to stop the run.
    stop("'min_delta_log_alpha' must be a single positive number", call. = FALSE)
  list(max_iterations = as.integer(max_iterations),
       min_delta_log_alpha = as.double(min_delta_log_alpha))
}

# The response as the native code wants it: an N x K matrix of targets (K = 1
# except for a one-against-the-rest fit of more than two classes), with the
# likelihood and the class levels.
prepare_response <- function(y, likelihood) {
  if (!is.null(likelihood) &&
      !(is.character(likelihood) && length(likelihood) == 1L &&
        likelihood %in% c("bernoulli", "gaussian")))
    stop("'likelihood' must be \"bernoulli\" or \"gaussian\"", call. = FALSE)
  if (is.null(y))
    stop("'y' is missing: give the response, one value per case", call. = FALSE)
  if (!(is.factor(y) || (is.atomic(y) && is.null(dim(y)))))
    stop("'y' must be a vector or a factor", call. = FALSE)
  from_character <- is.character(y)
  if (is.character(y)) y <- factor(y)
  y <- plain_numbers(y)
  if (!(is.factor(y) || is.logical(y) || is.numeric(y)))
    stop("'y' must be a factor, logical or numeric", call. = FALSE)
  if (anyNA(y))
    stop("'y' has missing values (NA or NaN)", call. = FALSE)
  if (length(y) < 2L)
    stop(gettextf("at least two cases are needed; 'y' has %d", length(y)),
         call. = FALSE)
  binary01 <- is.numeric(y) && all(y == 0 | y == 1)
  if (is.null(likelihood))
    likelihood <- if (is.factor(y) || is.logical(y) || binary01) "bernoulli" else "gaussian"

  if (likelihood == "gaussian") {
    if (is.factor(y))
      stop("'y' must be numeric or logical for the Gaussian likelihood", call. = FALSE)
    y <- as.double(y)
    if (!all(is.finite(y)))
      stop("'y' must be finite for the Gaussian likelihood", call. = FALSE)
    if (all(y == y[1L]))
      stop(gettextf("'y' is constant (every value is %s): there is nothing to learn",
                    format(y[1L])), call. = FALSE)
    return(list(likelihood = "gaussian", y = y, targets = matrix(y, ncol = 1L),
                levels = NULL))
  }

  if (is.numeric(y) && !binary01)
    stop("'y' must be a factor, logical or 0/1 for the Bernoulli likelihood",
         call. = FALSE)
  if (!is.factor(y))
    y <- factor(as.character(if (is.logical(y)) y else as.integer(y)),
                levels = if (is.logical(y)) c("FALSE", "TRUE") else c("0", "1"))
  # Classes without cases cannot be learnt, so they are not classes of the
  # fit; predicted classes still carry every level of the response.
  all_levels <- levels(y)
  y <- droplevels(y)
  lev <- levels(y)
  if (length(lev) < 2L)
    stop(gettextf("'y' has one class only (%s): at least two are needed",
                  sQuote(lev, FALSE)), call. = FALSE)
  targets <- if (length(lev) == 2L) {
    matrix(as.double(y == lev[2L]), ncol = 1L)
  } else {
    vapply(lev, function(l) as.double(y == l), double(length(y)))
  }
  list(likelihood = "bernoulli", y = y, targets = targets, levels = lev,
       all_levels = all_levels, from_character = from_character)
}

check_basis <- function(basis, n) {
  basis <- plain_numbers(basis)
  if (!is.matrix(basis) || !(is.numeric(basis) || is.logical(basis)))
    stop("'basis' must be a numeric matrix, one row per case and one column per basis function",
         call. = FALSE)
  if (nrow(basis) != n)
    stop(gettextf("'basis' has %d rows but 'y' has %d values", nrow(basis), n),
         call. = FALSE)
  if (!ncol(basis))
    stop("'basis' has no columns", call. = FALSE)
  # The extremes are NA or infinite exactly when some value is not finite;
  # min() and max() allocate nothing of the basis's size (is.finite() would
  # make half a copy, range() a whole one).
  if (!is.finite(min(basis)) || !is.finite(max(basis))) {
    j <- col(basis)[which(!is.finite(basis))[1L]]
    stop(gettextf("'basis' has non-finite values (NA, NaN or Inf) in column %s",
                  column_label(colnames(basis), j)), call. = FALSE)
  }
  # A double matrix goes on as it is (storage.mode<- would wrap it, and the
  # wrapper is expanded into a full copy when the run reads it).
  if (!is.double(basis)) storage.mode(basis) <- "double"
  basis
}

velbrook.default <- function(x, y, lambda = NULL, basis = NULL,
                             likelihood = NULL, max_iterations = 1000L,
                             min_delta_log_alpha = NULL, noise_std = NULL,
                             bias = FALSE, scaled = TRUE, candidates = NULL,
                             verbose = FALSE, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velbrook")
  check_dots(...)
  bias <- check_flag(bias, "bias")
  scaled <- check_flag(scaled, "scaled")
  verbose <- check_flag(verbose, "verbose")
  response <- prepare_response(if (missing(y)) NULL else y, likelihood)
  if (is.null(min_delta_log_alpha))
    min_delta_log_alpha <- default_min_delta_log_alpha[[response$likelihood]]
  control <- check_control(max_iterations, min_delta_log_alpha)
  n <- length(response$y)
  if (response$likelihood == "gaussian") {
    control$y_scale <- response_scale(response$y)
    # The default starting noise level is a tenth of the spread.
    if (is.null(noise_std)) noise_std <- 0.1 * control$y_scale
    if (!is.numeric(noise_std) || length(noise_std) != 1L ||
        !is.finite(noise_std) || noise_std <= 0)
      stop("'noise_std' must be a single positive number", call. = FALSE)
    control$noise_std <- as.double(noise_std)
  }

  if (!is.null(basis)) {
    if (!is.null(x))
      stop("give either 'x' (for the Aitchison-Aitken kernel) or 'basis', not both",
           call. = FALSE)
    if (!is.null(lambda))
      stop("'lambda' has no use with a precomputed 'basis'", call. = FALSE)
    if (!is.null(candidates))
      stop("'candidates' has no use with a precomputed 'basis': give the basis of the candidate columns",
           call. = FALSE)
    kernel <- check_basis(basis, n)
    spec <- list(type = "basis", n_columns = ncol(kernel),
                 names = colnames(kernel))
    train_x <- NULL
    chosen <- NULL
  } else {
    if (is.null(x))
      stop("'x' is missing: give the cases (or a precomputed 'basis')", call. = FALSE)
    enc <- learn_encoding(x, "x")
    train_x <- apply_encoding(enc, x, "x")
    if (nrow(train_x) != n)
      stop(gettextf("'x' has %d rows but 'y' has %d values", nrow(train_x), n),
           call. = FALSE)
    p <- ncol(train_x)
    lambda <- if (is.null(lambda)) default_lambda(p) else check_lambda(lambda)
    if (!scaled) check_raw_representable(lambda, p)
    chosen <- choose_candidates(candidates, train_x)
    kernel <- kernel_matrix(train_x, if (!is.null(chosen)) train_x[chosen$index, , drop = FALSE],
                            lambda, scaled)
    spec <- list(type = "aitchison-aitken", lambda = lambda, scaled = scaled,
                 n_features = p, encoding = enc)
  }
  fit <- fit_models(kernel, response, bias, control, verbose)
  rm(kernel)
  # Columns of a candidate basis stand for the candidate cases.
  if (!is.null(chosen)) fit$index <- chosen$index[fit$index]
  fit$candidates <- chosen
  fit$call <- call
  fit$kernel <- spec
  fit$response_levels <- response$all_levels
  fit$response_from_character <- isTRUE(response$from_character)
  if (!is.null(train_x)) {
    fit$vectors <- train_x[fit$index, , drop = FALSE]
    names_of <- rownames(train_x)
  } else {
    names_of <- spec$names
  }
  fit$vector_names <- if (is.null(names_of)) as.character(fit$index) else names_of[fit$index]
  class(fit) <- "velbrook"
  fit
}

# Trains one model per column of the targets on the same basis and gathers
# them into one set of relevance vectors with a weight matrix (zero where a
# model did not select a vector).
fit_models <- function(kernel, response, bias, control, verbose) {
  targets <- response$targets
  m <- ncol(kernel)
  # The kernel goes to the run as it is: dropping its dimnames here would make
  # R copy the whole N x M matrix, and the run reads only the values.
  basis <- if (bias) cbind(kernel, 1, deparse.level = 0) else kernel
  k <- ncol(targets)
  # The classes of a one-against-the-rest fit are independent runs, spread
  # over the user's future plan when there is one (the runs draw no random
  # numbers, so where they run changes nothing).
  runs <- if (k == 1L) list(train_unit_free(basis, targets[, 1L], response$likelihood, control, verbose))
          else run_tasks(seq_len(k), train_class, basis = basis, targets = targets,
                         likelihood = response$likelihood, levels = response$levels,
                         control = control, verbose = verbose, progress = progress_for(k))
  index <- sort(unique(unlist(lapply(runs, function(r) r$columns[r$columns <= m]))))
  weights <- matrix(0, length(index), k)
  bias_weights <- numeric(k)
  for (j in seq_len(k)) {
    cols <- runs[[j]]$columns
    w <- runs[[j]]$weights
    weights[match(cols[cols <= m], index), j] <- w[cols <= m]
    bias_weights[j] <- sum(w[cols > m])
  }
  link <- kernel[, index, drop = FALSE] %*% weights
  link <- sweep(link, 2L, bias_weights, "+")
  dimnames(link) <- list(rownames(kernel), if (k > 1L) response$levels)
  class_names <- if (k > 1L) response$levels else NA_character_
  run_table <- data.frame(
    class = class_names,
    vectors = vapply(runs, function(r) sum(r$columns <= m), integer(1)),
    iterations = vapply(runs, function(r) as.integer(r$iterations), integer(1)),
    converged = vapply(runs, function(r) isTRUE(r$converged), logical(1)),
    do.call(rbind, lapply(runs, function(r) {
      cnt <- as.integer(r$counts)
      data.frame(added = cnt[1L], deleted = cnt[2L], reestimated = cnt[3L],
                 deferred = cnt[4L])
    })),
    updates = vapply(runs, function(r) as.integer(r$updates), integer(1)),
    log_ml = vapply(runs, function(r) as.double(r$log_ml), double(1)),
    stringsAsFactors = FALSE)
  for (j in which(!run_table$converged))
    velbrook_warning("velbrook_iteration_limit",
                     gettextf("the training run%s reached 'max_iterations' (%d) before converging",
                              if (k > 1L) gettextf(" of class %s against the rest",
                                                   sQuote(response$levels[j], FALSE)) else "",
                              control$max_iterations),
                     class_label = if (k > 1L) response$levels[j] else NA_character_,
                     max_iterations = control$max_iterations)
  list(likelihood = response$likelihood, levels = response$levels,
       y = response$y, n_cases = nrow(kernel), index = index,
       weights = weights, bias = bias, bias_weights = bias_weights,
       linear.predictors = link, runs = run_table,
       noise_std = if (response$likelihood == "gaussian") runs[[1L]]$noise_std else NA_real_,
       control = control)
}

train_class <- function(j, basis, targets, likelihood, levels, control, verbose) {
  if (verbose)
    cat(gettextf("== class %s against the rest\n", sQuote(levels[j], FALSE)))
  train_unit_free(basis, targets[, j], likelihood, control, verbose)
}

# The spread of a Gaussian response, the unit its training run works in:
# its standard deviation, computed without overflow.
response_scale <- function(y) {
  top <- max(abs(y))
  spread <- stats::sd(y / top) * top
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
train_unit_free <- function(basis, targets, likelihood, control, verbose) {
  if (likelihood != "gaussian")
    return(train_basis(basis, targets, likelihood, control, verbose))
  s <- control$y_scale
  targets <- signif(targets / s, 10L)
  noise <- signif(control$noise_std / s, 10L)
  # The run starts from a one-function model whose prior precision is only
  # positive while the noise is below the part of y that the function best
  # aligned with y explains; from a larger noise level it cannot start.
  norms <- sqrt(colSums(basis^2))
  reach <- max(c(0, abs(drop(crossprod(basis, targets)))[norms > 0] / norms[norms > 0]))
  if (reach == 0)
    stop("no basis function has any part in common with 'y' (every column of the basis is zero or orthogonal to 'y'): there is nothing to learn",
         call. = FALSE)
  if (!(noise < reach) || !is.finite(1 / noise^2))
    stop(gettextf("the starting noise level 'noise_std' = %s does not suit this 'y': it must be below %s (the part of 'y' that the best single basis function explains) and above %s; give a 'noise_std' in that range",
                  format(control$noise_std), format(reach * s, digits = 4),
                  format(s / sqrt(.Machine$double.xmax), digits = 4)),
         call. = FALSE)
  control$noise_std <- noise
  res <- train_basis(basis, targets, likelihood, control, verbose)
  res$weights <- res$weights * s
  res$noise_std <- res$noise_std * s
  res$log_ml <- res$log_ml - length(targets) * log(s)
  if (!is.null(res$alpha)) res$alpha <- res$alpha / s^2
  if (!is.null(res$sigma)) res$sigma <- res$sigma * s^2
  res
}

velbrook.formula <- function(formula, data = NULL, ..., subset, na.action) {
  call <- match.call()
  call[[1L]] <- as.name("velbrook")
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  # Missing values reach the default method, which names them, instead of
  # being dropped without a word.
  if (is.null(mf$na.action)) mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  terms <- attr(mf, "terms")
  if (!attr(terms, "response"))
    stop("the formula has no response: write it as response ~ features", call. = FALSE)
  y <- stats::model.response(mf)
  x <- formula_features(mf, terms)
  fit <- velbrook.default(x, y, ...)
  fit$call <- call
  fit$terms <- stats::delete.response(terms)
  fit$formula <- stats::formula(terms)
  fit
}

# The feature columns of a model frame: every variable that some term of the
# formula uses (so "y ~ . - a" leaves 'a' out). The kernel compares cases on
# all their features at once, so an interaction adds nothing a product term
# could carry: it is said, and its variables count as features.
formula_features <- function(mf, terms) {
  factors <- attr(terms, "factors")
  used <- if (length(factors)) rowSums(factors) > 0 else logical(ncol(mf))
  labels <- attr(terms, "term.labels")
  inter <- labels[attr(terms, "order") > 1L]
  if (length(inter))
    velbrook_warning("velbrook_formula_term",
                     gettextf("interaction terms are not separate features and are left out (their variables are used on their own): %s",
                              paste(sQuote(inter, FALSE), collapse = ", ")),
                     terms = inter)
  if (!any(used))
    stop("the formula has no features", call. = FALSE)
  x <- mf[used]
  attr(x, "terms") <- NULL
  x
}
