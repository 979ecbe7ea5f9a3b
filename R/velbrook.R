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

# The default kernel parameter, from the training cases. Between two cases
# that disagree on d of their 0/1 features the scaled kernel is
# ((1 - lambda) / lambda)^d = exp(-s d), s = log(lambda / (1 - lambda)).
# Too near 0.5 (s small) every column is nearly the constant one and the run
# keeps a single function; too far, the kernel is nearly diagonal and the run
# adds and deletes until its limit. lambda is set so that two cases at the
# median disagreement of the training cases get the kernel value `target`,
# which puts the typical off-diagonal value inside that window whatever the
# number of features or how alike the cases are (on mlbench's DNA, 180
# features and a median of 67 disagreements, 0.25 gives lambda = 0.5 + 0.93 / p,
# in the middle of its useful range 0.5 + 0.25 / p to 0.5 + 2 / p).
default_kernel_target <- 0.25

lambda_for_target <- function(target, disagreement)
  min(stats::plogis(-log(target) / max(disagreement, 1)), 0.99)

# The median number of features on which two training cases disagree,
# counted on at most 400 cases spread evenly over the rows (no random draw,
# so a fit does not move the caller's random numbers). The native pass counts
# the pairs at each number of disagreements on the packed cases, and the
# median is read from those counts: the middle pair's value, or the mean of
# the middle two.
median_disagreement <- function(cases) {
  n <- nrow(cases)
  rows <- if (n > 400L) unique(round(seq(1, n, length.out = 400L))) else seq_len(n)
  a <- cases[rows, , drop = FALSE]
  if (!is.double(a)) a <- matrix(as.double(a), nrow(a))
  counts <- .Call(C_vb_disagreements, a)
  if (is.null(counts)) stop("internal: the cases are not all 0/1", call. = FALSE)
  pairs <- sum(counts)
  if (!pairs) return(1)
  upto <- cumsum(counts)
  at <- function(k) which(upto >= k)[1L] - 1
  if (pairs %% 2) at((pairs + 1) / 2) else (at(pairs / 2) + at(pairs / 2 + 1)) / 2
}

default_lambda <- function(cases, target = default_kernel_target)
  lambda_for_target(target, median_disagreement(cases))

# The default stopping threshold (the smallest change of log alpha that still
# counts as progress) follows what a run costs and what it buys.
#
# Gaussian runs cost milliseconds on hundreds of cases, and a loose threshold
# there costs accuracy (noisy sinc and Boston data): below N M = 1e7 the
# threshold is 0.001; from there it rises linearly on the log scale to 1 at
# N M = 4e8 (some 20000 cases), where a run to 0.001 would take minutes.
#
# Bernoulli runs refresh every statistic after each action. Measured on
# mlbench's BreastCancer, HouseVotes84, Soybean and small subsets of DNA
# (repeated stratified splits, from 70 to 470 training cases), a run to 1
# ends with the same held-out accuracy as runs to 0.1, 0.01 or 0.001 and a
# lower held-out log loss (0.12 against 0.15, 0.18 against 0.24, 0.29 against
# 0.29, 0.69 against 0.81): the further re-estimates sharpen the weights
# towards the training cases and make the probabilities overconfident. At
# 2000 cases (DNA) a run to 0.001 takes fourteen minutes against thirty
# seconds. So 1 is the default at every size.
threshold_range <- list(bernoulli = c(0, 0), gaussian = c(1e7, 4e8))

default_min_delta_log_alpha <- function(likelihood, n, m) {
  r <- log10(threshold_range[[likelihood]])
  if (!all(is.finite(r))) return(1)
  at <- min(max((log10(max(n * m, 1)) - r[1L]) / (r[2L] - r[1L]), 0), 1)
  10^(-3 + 3 * at)
}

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
    stop_unknown_arguments(nm)
  }
}

stop_unknown_arguments <- function(names) {
  stop(gettextf("unknown argument(s): %s", paste(sQuote(names, FALSE), collapse = ", ")),
       call. = FALSE)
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

# The 0/1 feature columns offered to the run beside the kernel columns, as
# indices into the encoded features. Constant and repeated columns carry
# nothing new, and with an intercept the indicators of a factor that sum to
# the constant column lose one: an exact linear dependence in the basis
# makes the run add and delete until its limit. The one lost is the most
# frequent level's (the first of equals), so that each indicator offered
# marks a departure from the usual answer, which a sparse prior suits. On
# the benchmark suite's splits 11-30 (not those it reports), against losing
# the first level's: Soybean +1.2 +- 0.3 points with the default fit and
# +0.5 +- 0.35 with cv.velbrook(), held-out log loss 0.021 lower with
# either; BreastCancer the same; HouseVotes84 the same with the default fit
# and -0.3 +- 0.2 points (the same log loss) with cv.velbrook().
feature_columns <- function(cases, enc, bias) {
  p <- ncol(cases)
  share <- colMeans(cases)
  keep <- share > 0 & share < 1 & !repeated_columns(cases)
  if (enc$type == "data.frame") {
    # A factor's columns start with its indicators; an ordered factor's
    # "at least level k" columns follow them and, being their sums, are
    # never offered.
    widths <- input_widths(enc)
    starts <- cumsum(widths) - widths
    for (j in which(vapply(enc$columns, function(ce) ce$kind == "indicators", logical(1)))) {
      n_levels <- length(enc$columns[[j]]$levels)
      if (isTRUE(enc$columns[[j]]$ordered))
        keep[starts[j] + n_levels + seq_len(n_levels - 1L)] <- FALSE
      if (!bias) next
      group <- starts[j] + seq_len(n_levels)
      kept <- group[keep[group]]
      if (length(kept) &&
          all(abs(rowSums(cases[, kept, drop = FALSE]) - 1) < 1e-12))
        keep[kept[which.max(colSums(cases[, kept, drop = FALSE]))]] <- FALSE
    }
  }
  # Other exact dependences remain possible (on Soybean, cases that miss one
  # answer tend to miss several, so "missing" indicators of different
  # questions coincide or add up): a pivoted QR of the constant and the
  # features keeps the columns of its rank, in their order.
  offered <- which(keep)
  # Columns whose Gram matrix shows them independent need no QR. For the
  # others the matrix is filled a block of columns at a time: binding all the
  # picked columns on would hold them twice beside the copy that qr() makes.
  if (length(offered) && !independent_columns(cases, offered, bias)) {
    z <- matrix(1, nrow(cases), bias + length(offered))
    for (start in seq(1L, length(offered), by = 64L)) {
      k <- start:min(length(offered), start + 63L)
      z[, bias + k] <- cases[, offered[k], drop = FALSE]
    }
    q <- qr(z, tol = 1e-7)
    pivot <- q$pivot[seq_len(q$rank)] - bias
    offered <- offered[sort(pivot[pivot > 0L])]
  }
  offered
}

# Whether the QR of feature_columns() would keep every one of the columns
# `offered` of the 0/1 matrix `cases` (and the constant, with `bias`), in
# order, found from their Gram matrix: exact integer counts of common ones,
# counted on bits, and its Cholesky factor, far cheaper than the QR (which
# costs some 2 N k^2 in vector operations: about a second at 50,000 x 200).
# The QR leaves a column out when its part orthogonal to the columns before it
# falls below 1e-7 of its length; for columns scaled to length 1 that part is
# the factor's diagonal entry. Rounding moves those entries by about k times
# the machine epsilon, so entries of at least 1e-3 settle it; anything less,
# or a factorisation that fails, leaves the answer to the QR itself.
independent_columns <- function(cases, offered, bias) {
  # More columns than cases cannot have full rank; a Gram matrix of more
  # than 2^31 entries (17 GB) is not attempted.
  if (length(offered) + bias > nrow(cases) || length(offered) > 46340L ||
      !is.double(cases))
    return(FALSE)
  gram <- .Call(C_vb_cooccurrences, cases, as.integer(offered))
  if (is.null(gram)) return(FALSE)
  if (bias) {
    ones <- diag(gram)
    gram <- rbind(c(nrow(cases), ones), cbind(ones, gram, deparse.level = 0),
                  deparse.level = 0)
  }
  norms <- sqrt(diag(gram))
  factor <- tryCatch(chol(gram / tcrossprod(norms)), error = function(e) NULL)
  !is.null(factor) && all(diag(factor) >= 1e-3)
}

# Which columns of the 0/1 matrix `cases` repeat an earlier one (what
# duplicated(t(cases)) says), without a transposed copy of the cases: equal
# columns have the same count of ones and the same sums of their row numbers
# and of their squares (integer sums, exact whatever order the product adds
# them in), so only columns that agree on those are compared.
repeated_columns <- function(cases) {
  n <- nrow(cases)
  p <- ncol(cases)
  out <- logical(p)
  if (p < 2L) return(out)
  i <- as.double(seq_len(n))
  # The sums of squares stay below 2^53 up to some 2e5 cases.
  sums <- crossprod(cases, if (n <= 2e5) cbind(1, i, i^2) else cbind(1, i))
  key <- do.call(paste, lapply(seq_len(ncol(sums)), function(j) sprintf("%.17g", sums[, j])))
  for (group in split(seq_len(p), key)) {
    for (a in seq_along(group)[-1L]) {
      j <- group[a]
      for (b in group[seq_len(a - 1L)])
        if (!out[b] && identical(cases[, j], cases[, b])) {
          out[j] <- TRUE
          break
        }
    }
  }
  out
}

# With few cases for the number of 0/1 columns p the feature columns can be a
# trap. On DNA subsets of 50 to 85 cases (180 columns) the kernel and
# features together reach 0.47-0.65 held-out accuracy where the kernel alone
# reaches 0.51-0.77 (the features then pick a few columns that fit the
# training cases by chance), while from 100 cases on they win by 1 to 21
# points. The log marginal likelihood chose the better of the two in 30 of 32
# fits of 70 to 150 cases (two classes and three), but only in 3 of 8 at 50.
# So the default classification fit takes the kernel alone up to p / 2 cases
# and, from there to p cases, fits both choices and keeps the larger log
# marginal likelihood.
#
# From p to 10 p cases it fits both too, and keeps the larger log marginal
# likelihood less the number of columns the fit kept, one nat for each
# precision fitted to the data (the evidence integrates the weights out but
# not their precisions, and more candidate columns give it more of them to
# fit). On data made of prototypes (eight of them, 200 bits, a fifth of the
# bits flipped: bench/scaling.R) the features replace most relevance vectors
# by some 27 feature columns and cost 2.4 points at 500 cases and 1.0 at
# 1000; their evidence is as high as the kernel's, but in a third more
# columns, and the rule kept the kernel alone on all 40 training draws
# (draws 11-30 of 500 and 1000 cases) and on 5 of 6 at 2000 (+0.2 points).
# It kept both on every DNA subset of 300 to 900 cases (two classes and
# three, 60 fits) and every draw of DNA-like data of 500 and 1000 cases (40),
# on Soybean's 20 splits (11-30 of the benchmark suite) and on 18 of
# HouseVotes84's (-0.17 +- 0.12 points), and the kernel on 8 of
# BreastCancer's (+0.02 points). Below p cases the same penalty kept the
# better of the two less often (DNA subsets of 100 cases: 1.2 points lower).
# Beyond 10 p cases the features lost nowhere measured, and the second fit
# would double the time.
#
# `fit_with(cols)` fits one choice; the warnings of the fit kept are given
# again, the other's dropped. `penalty`: the nats taken off for each kept
# column.
fit_by_evidence <- function(fit_with, penalty = 0) {
  tries <- lapply(c("kernel", "both"), function(cols) {
    held <- list()
    value <- tryCatch(withCallingHandlers(fit_with(cols), warning = function(w) {
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), velbrook_training_error = identity)
    list(value = value, warnings = held)
  })
  ok <- vapply(tries, function(t) !inherits(t$value, "error"), logical(1))
  if (!any(ok)) stop(tries[[2L]]$value)
  merit <- vapply(tries, function(t) {
    if (inherits(t$value, "error")) return(-Inf)
    runs <- t$value$runs
    sum(t$value$log_ml) - penalty * sum(runs$vectors, runs$features, na.rm = TRUE)
  }, double(1))
  merit[is.na(merit)] <- -Inf
  kept <- tries[[if (ok[2L] && (!ok[1L] || merit[2L] > merit[1L])) 2L else 1L]]
  for (w in kept$warnings) warning(w)
  fit <- kept$value
  # What print() reports of the choice.
  fit$column_choice <- list(merit = stats::setNames(merit, c("kernel", "both")),
                            penalty = penalty)
  fit
}

# Up to how many cases per 0/1 column the default classification fit fits
# both choices (fit_by_evidence()).
evidence_choice_limit <- 10

check_columns_choice <- function(columns) {
  if (is.null(columns)) return(NULL)
  # cv.velbrook()'s own choices name a kernel on the columns its selection
  # found, which a fit can only take as kernel_columns.
  if (is.character(columns) && length(columns) == 1L &&
      columns %in% c("selected", "selected_both"))
    stop(gettextf("'columns' \"%s\" is a choice of cv.velbrook(): its fit is cv$fit, or give columns = \"%s\" with kernel_columns = cv$kernel_columns",
                  columns, if (columns == "selected") "kernel" else "both"), call. = FALSE)
  if (!is.character(columns) || length(columns) != 1L ||
      !columns %in% c("kernel", "features", "both"))
    stop("'columns' must be \"kernel\", \"features\" or \"both\"", call. = FALSE)
  columns
}

# The default candidate columns, chosen on the benchmark suite (repeated
# stratified splits of mlbench's DNA, BreastCancer, HouseVotes84 and Soybean,
# MASS's Boston and a noisy sinc). Classification: the kernel and the feature
# columns side by side. On DNA the sparse prior then picks the informative
# positions itself (held-out accuracy 0.957 against 0.933 with three
# classes, 0.942 against 0.915 for "n" against the rest, in fewer vectors and
# in less time), on Soybean 0.918 against 0.907; HouseVotes84 is unchanged
# and BreastCancer 0.3 points lower (0.955 against 0.958). Regression: the
# kernel columns alone (Boston's RMS error 3.61 against 3.68 with the
# features beside them).
default_columns <- function(likelihood, basis_given) {
  if (basis_given || likelihood == "gaussian") "kernel" else "both"
}

velbrook.default <- function(x, y, lambda = NULL, basis = NULL,
                             likelihood = NULL, max_iterations = 1000L,
                             min_delta_log_alpha = NULL, noise_std = NULL,
                             bias = TRUE, scaled = TRUE, candidates = NULL,
                             verbose = FALSE, columns = NULL, kernel_columns = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velbrook")
  check_dots(...)
  bias <- check_flag(bias, "bias")
  scaled <- check_flag(scaled, "scaled")
  verbose <- check_flag(verbose, "verbose")
  columns <- check_columns_choice(columns)
  lambda_given <- !is.null(lambda)
  response <- prepare_response(if (missing(y)) NULL else y, likelihood)
  columns_default <- is.null(columns)
  columns <- columns %||% default_columns(response$likelihood, !is.null(basis))
  control <- check_control(max_iterations, min_delta_log_alpha %||% 1)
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

  q <- 0L
  feature_values <- NULL
  if (!is.null(basis)) {
    if (!is.null(x))
      stop("give either 'x' (for the Aitchison-Aitken kernel) or 'basis', not both",
           call. = FALSE)
    if (!is.null(lambda))
      stop("'lambda' has no use with a precomputed 'basis'", call. = FALSE)
    if (columns != "kernel")
      stop("'columns' chooses among the kernel and the features of 'x': a precomputed 'basis' has neither",
           call. = FALSE)
    if (!is.null(candidates))
      stop("'candidates' has no use with a precomputed 'basis': give the basis of the candidate columns",
           call. = FALSE)
    if (!is.null(kernel_columns))
      stop("'kernel_columns' chooses columns of 'x' for the kernel: a precomputed 'basis' has none",
           call. = FALSE)
    kernel <- check_basis(basis, n)
    spec <- list(type = "basis", n_columns = ncol(kernel),
                 names = colnames(kernel))
    m <- ncol(kernel)
    case_names <- rownames(kernel)
    # The constant column makes a basis of the run's own (the caller's basis
    # copied once), which a run may then scale in place: its columns stay
    # readable, unscaled, in the caller's matrix.
    basis <- if (bias) cbind(kernel, 1, deparse.level = 0) else kernel
    own_columns <- if (bias) function(cols) {
      out <- matrix(1, n, length(cols))
      on_kernel <- cols <= m
      if (any(on_kernel)) out[, on_kernel] <- kernel[, cols[on_kernel], drop = FALSE]
      out
    }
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
    # Few cases for the 0/1 columns: see fit_by_evidence().
    if (columns_default && columns == "both" && 2 * n <= p) columns <- "kernel"
    if (columns_default && columns == "both" && n <= evidence_choice_limit * p) {
      fit <- fit_by_evidence(function(cols)
        velbrook.default(x, y, lambda = lambda, likelihood = likelihood,
                         max_iterations = max_iterations,
                         min_delta_log_alpha = min_delta_log_alpha, noise_std = noise_std,
                         bias = bias, scaled = scaled, candidates = candidates,
                         verbose = verbose, columns = cols,
                         kernel_columns = kernel_columns, ...),
        penalty = if (n > p) 1 else 0)
      fit$call <- call
      return(fit)
    }
    spec <- list(type = "aitchison-aitken", scaled = scaled, n_features = p,
                 encoding = enc, columns = columns)
    # The kernel compares cases on the chosen input columns only (all by
    # default); the feature columns, when offered, are all of them.
    subset <- kernel_subset(kernel_columns, enc)
    kernel_x <- train_x
    if (!is.null(subset)) {
      if (columns == "features")
        stop("'kernel_columns' has no use with columns = \"features\": that fit has no kernel",
             call. = FALSE)
      spec$kernel_columns <- subset$encoded
      spec$kernel_inputs <- subset$inputs
      kernel_x <- train_x[, subset$encoded, drop = FALSE]
    }
    # The feature columns are read from train_x wherever they are needed,
    # never held as a copy of their own beside the basis.
    if (columns != "kernel") {
      spec$feature_index <- feature_columns(train_x, enc, bias)
      q <- length(spec$feature_index)
      if (!q && columns == "features")
        stop("'x' has no feature that varies over the cases", call. = FALSE)
      feature_values <- function(j) train_x[, spec$feature_index[j], drop = FALSE]
    }
    # Kernel columns of all the cases, or of a subset of candidate cases.
    chosen <- if (columns != "features") choose_candidates(candidates, kernel_x)
    case_names <- rownames(train_x)
    # The whole basis (kernel columns, feature columns, constant) is made in
    # one allocation that the kernel code fills.
    kernel_of <- function(lambda, into = NULL)
      basis_matrix(kernel_x, if (!is.null(chosen)) kernel_x[chosen$index, , drop = FALSE],
                   lambda, scaled, train_x, spec$feature_index, bias, into)
    # What fit_models() needs to recompute any column of the basis (kernel
    # columns, feature columns, constant): the same doubles, as the kernel of
    # 0/1 cases reads every value from one table of the possible distances.
    exact_at <- function(lambda) {
      case_of <- function(cols) if (is.null(chosen)) cols else chosen$index[cols]
      list(cases = kernel_x, case_of = case_of, lambda = lambda, scaled = scaled,
           refill = function(basis) invisible(kernel_of(lambda, into = basis)),
           # The link of weights `w` on columns `cols` of the basis, summed
           # in the native pass that predict() uses (no N x m matrix of the
           # columns): the kernel columns', then the features', then the
           # constant's.
           link = function(cols, w) {
             on_kernel <- cols <= m
             on_features <- cols > m & cols <= m + q
             out <- if (any(on_kernel))
                      .Call(C_vb_link, kernel_x,
                            kernel_x[case_of(cols[on_kernel]), , drop = FALSE],
                            matrix(as.double(w[on_kernel]), ncol = 1L), lambda, scaled, TRUE)
                    else matrix(0, n, 1L)
             if (any(on_features))
               out <- out + feature_values(cols[on_features] - m) %*% w[on_features]
             out + sum(w[cols > m + q])
           },
           columns = function(cols) {
             on_kernel <- cols <= m
             on_features <- cols > m & cols <= m + q
             out <- matrix(1, n, length(cols))
             if (any(on_kernel))
               out[, on_kernel] <- .Call(C_vb_kernel, kernel_x,
                                         kernel_x[case_of(cols[on_kernel]), , drop = FALSE],
                                         lambda, scaled)
             if (any(on_features)) out[, on_features] <- feature_values(cols[on_features] - m)
             out
           })
    }
    own_columns <- NULL
    if (columns == "features") {
      basis <- basis_matrix(NULL, NULL, NA_real_, scaled, train_x, spec$feature_index, bias)
      m <- 0L
      spec$lambda <- NA_real_
      # The basis is the R API's own, and its columns are read from the
      # cases: a run may scale it in place.
      own_columns <- function(cols) {
        out <- matrix(1, n, length(cols))
        on_features <- cols <= q
        if (any(on_features)) out[, on_features] <- feature_values(cols[on_features])
        out
      }
    } else {
      lambda <- if (is.null(lambda)) default_lambda(kernel_x) else check_lambda(lambda)
      if (!scaled) check_raw_representable(lambda, ncol(kernel_x))
      basis <- kernel_of(lambda)
      m <- if (is.null(chosen)) n else length(chosen$index)
      spec$lambda <- lambda
    }
  }
  if (is.null(min_delta_log_alpha))
    control$min_delta_log_alpha <- default_min_delta_log_alpha(
      response$likelihood, n, ncol(basis))
  # A default lambda that gives a degenerate model is moved and the model
  # fitted again, a few times at most: a single basis function or one class
  # means the kernel columns are too alike (lambda farther from 0.5, doubling
  # log(lambda / (1 - lambda))), interpolation or cycling that it is too
  # peaked (halving it). Only the last fit's warnings reach the user.
  retry <- !lambda_given && !is.null(train_x) && columns != "features"
  tries <- 0L
  repeat {
    held <- list()
    fit <- withCallingHandlers(
      fit_models(basis, m, response, bias, control, verbose, q, feature_values, case_names,
                 exact = if (!is.null(train_x) && columns != "features")
                           exact_at(spec$lambda),
                 own_columns = own_columns),
      velbrook_iteration_limit = function(w) {
        held[[length(held) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    # Columns of a candidate basis stand for the candidate cases.
    if (!is.null(chosen)) fit$index <- chosen$index[fit$index]
    fit$candidates <- chosen
    fit <- finish_fit(fit, call, spec, train_x, response)
    if (!retry || tries >= default_lambda_retries) break
    causes <- vapply(degenerate_causes(fit), `[[`, "", "cause")
    step <- if (any(causes %in% c("one_basis_function", "one_class"))) 2
            else if (any(causes %in% c("interpolation", "cycling"))) 0.5
            else break
    tries <- tries + 1L
    spec$lambda <- lambda_moved(spec$lambda, step)
    # The old basis goes before the new one is made.
    basis <- NULL
    basis <- kernel_of(spec$lambda)
  }
  rm(basis)
  for (w in held) warning(w)
  check_degenerate(fit)
  fit
}

default_lambda_retries <- 3L

# The input columns the kernel reads: names or numbers of columns of 'x' (a
# factor of more than two levels stands for all its 0/1 columns). NULL
# for all of them. Returns the input columns (numbers, in order) and their
# encoded 0/1 columns.
kernel_subset <- function(kernel_columns, enc) {
  if (is.null(kernel_columns)) return(NULL)
  widths <- input_widths(enc)
  k <- length(widths)
  inputs <- if (is.character(kernel_columns) && !anyNA(kernel_columns)) {
    at <- match(kernel_columns, enc$names)
    if (anyNA(at))
      stop(gettextf("'kernel_columns' names columns that 'x' lacks: %s",
                    paste(sQuote(head(kernel_columns[is.na(at)], 5L), FALSE), collapse = ", ")),
           call. = FALSE)
    at
  } else if (is.numeric(kernel_columns) && length(kernel_columns) &&
             all(is.finite(kernel_columns)) && all(kernel_columns == round(kernel_columns)) &&
             all(kernel_columns >= 1 & kernel_columns <= k)) {
    as.integer(kernel_columns)
  } else {
    stop(gettextf("'kernel_columns' must give names or numbers (1 to %d) of columns of 'x'", k),
         call. = FALSE)
  }
  inputs <- sort(unique(inputs))
  if (!length(inputs))
    stop("'kernel_columns' must name at least one column of 'x'", call. = FALSE)
  if (length(inputs) == k) return(NULL)
  ends <- cumsum(widths)
  encoded <- unlist(lapply(inputs, function(j) (ends[j] - widths[j] + 1L):ends[j]))
  list(inputs = inputs, encoded = as.integer(encoded))
}

# The number of encoded 0/1 columns of each input column.
input_widths <- function(enc) {
  if (enc$type == "matrix") return(rep(1L, enc$n_columns))
  # A factor of more than two levels: its indicators, and for an ordered one
  # the "at least level k" columns, k = 2, ..., L (see level_columns()).
  vapply(enc$columns, function(ce) switch(ce$kind,
                                          indicators = length(ce$levels) +
                                            if (isTRUE(ce$ordered)) length(ce$levels) - 1L else 0L,
                                          matrix = as.integer(ce$width), 1L), integer(1))
}

# The input columns that encoded columns `j` belong to.
input_of_encoded <- function(enc, j) {
  ends <- cumsum(input_widths(enc))
  sort(unique(findInterval(j - 1L, ends) + 1L))
}

# Whether a single run may scale the R API's own basis in place (the tests
# turn it off to hold such a fit against the run on a copy).
scale_in_place <- TRUE

lambda_moved <- function(lambda, step)
  min(stats::plogis(stats::qlogis(lambda) * step), 0.99)

finish_fit <- function(fit, call, spec, train_x, response) {
  fit$call <- call
  fit$kernel <- spec
  fit$response_levels <- response$all_levels
  fit$response_from_character <- isTRUE(response$from_character)
  if (!is.null(train_x)) {
    fit$vectors <- train_x[fit$index, spec$kernel_columns %||% seq_len(ncol(train_x)),
                           drop = FALSE]
    names_of <- rownames(train_x)
  } else {
    names_of <- spec$names
  }
  fit$vector_names <- if (is.null(names_of)) as.character(fit$index) else names_of[fit$index]
  if (!is.null(spec$feature_index))
    fit$feature_names <- colnames(train_x)[spec$feature_index][fit$feature_index] %||%
      as.character(spec$feature_index[fit$feature_index])
  class(fit) <- "velbrook"
  fit
}

# Trains one model per column of the targets on the same basis (its first m
# columns the kernel's, then any feature columns, then the constant) and gathers them into
# one set of relevance vectors with a weight matrix (zero where a model did
# not select a vector), the same for the selected features. Each run's
# posterior covariance is kept, indexed into the gathered columns (vectors,
# then features, then the constant), for predictive uncertainty.
#
# `exact`, when given, says that the basis (kernel columns, then any feature
# columns and the constant) is the R API's own and holds what recomputes its
# columns exactly (exact_at() in velbrook.default()): a run then scales the
# basis in place instead of copying it (the classes of a one-against-the-rest
# fit share the basis, which is made again for each class; on a future plan
# each run copies it), whatever reads the basis after the run reads
# recomputed columns, and the training link and its variance come from the
# native passes that predict() uses, without an N x m matrix of kernel
# columns (the same sums as the products below).
# `own_columns`, for a basis that the R API made of a caller's one and the
# constant, reads the unscaled columns from the caller's matrix, with the same
# effect on the run.
fit_models <- function(basis, m, response, bias, control, verbose, q = 0L,
                       feature_values = NULL, case_names = NULL, exact = NULL,
                       own_columns = NULL) {
  targets <- response$targets
  k <- ncol(targets)
  if (!is.null(exact)) own_columns <- exact$columns
  # The classes of a one-against-the-rest fit are independent runs, spread
  # over the user's future plan when there is one (the runs draw no random
  # numbers, so where they run changes nothing). Run here, class after class,
  # they share the R API's own basis: each run scales it in place and the
  # next finds it made again where it is (the kernel costs little next to a
  # run), so that no class copies it.
  refill <- k > 1L && !is.null(exact) && !future_plan_set()
  in_place <- scale_in_place && !is.null(own_columns) && (k == 1L || refill)
  columns_of <- if (in_place) own_columns else function(cols) basis[, cols, drop = FALSE]
  link_of <- if (in_place && !is.null(exact)) exact$link
  runs <- if (k == 1L)
            list(train_with_fallback(basis, targets[, 1L], response$likelihood, control,
                                     verbose, m, q, bias, in_place, columns_of, link_of))
          else if (in_place) {
            progress <- progress_for(k)
            lapply(seq_len(k), function(j) {
              if (j > 1L) exact$refill(basis)
              if (verbose)
                cat(gettextf("== class %s against the rest\n", sQuote(response$levels[j], FALSE)))
              run <- train_with_fallback(basis, targets[, j], response$likelihood, control,
                                         verbose, m, q, bias, TRUE, columns_of, link_of)
              if (!is.null(progress)) progress()
              run
            })
          } else run_tasks(seq_len(k), train_class, basis = basis, targets = targets,
                         likelihood = response$likelihood, levels = response$levels,
                         control = control, verbose = verbose, m = m, q = q, bias = bias,
                         progress = progress_for(k))
  cols_of <- function(lo, hi) sort(unique(unlist(lapply(runs, function(r)
    r$columns[r$columns > lo & r$columns <= hi]))))
  index <- cols_of(0L, m)
  findex <- cols_of(m, m + q) - m
  weights <- matrix(0, length(index), k)
  fweights <- matrix(0, length(findex), k)
  bias_weights <- numeric(k)
  gathered <- c(index, m + findex, if (bias) m + q + 1L)
  posterior <- vector("list", k)
  for (j in seq_len(k)) {
    cols <- runs[[j]]$columns
    w <- runs[[j]]$weights
    weights[match(cols[cols <= m], index), j] <- w[cols <= m]
    on_f <- cols > m & cols <= m + q
    fweights[match(cols[on_f] - m, findex), j] <- w[on_f]
    bias_weights[j] <- sum(w[cols > m + q])
    if (!is.null(runs[[j]]$sigma))
      posterior[[j]] <- list(position = match(cols, gathered),
                             sigma = runs[[j]]$sigma, alpha = runs[[j]]$alpha)
  }
  has_posterior <- !any(vapply(posterior, is.null, logical(1)))
  if (!is.null(exact)) {
    vectors <- exact$cases[exact$case_of(index), , drop = FALSE]
    link <- .Call(C_vb_link, exact$cases, vectors, weights, exact$lambda, exact$scaled, TRUE)
    if (q) link <- link + feature_values(findex) %*% fweights
    link_var <- if (has_posterior)
      .Call(C_vb_variance, exact$cases, vectors, exact$lambda, exact$scaled,
            lapply(posterior, function(r) as.integer(r$position) - 1L),
            lapply(posterior, `[[`, "sigma"),
            if (q) feature_values(findex))
    if (is.null(link) || (has_posterior && is.null(link_var)))
      stop("internal: the training cases are not all 0/1", call. = FALSE)
  } else {
    phi <- columns_of(index)
    link <- phi %*% weights
    if (q) link <- link + feature_values(findex) %*% fweights
    if (has_posterior) {
      if (q) phi <- cbind(phi, feature_values(findex))
      link_var <- link_variance(list(posterior = posterior, bias = bias), phi)
    }
  }
  if (!has_posterior) {
    posterior <- NULL
    link_var <- NULL
  }
  link <- sweep(link, 2L, bias_weights, "+")
  dimnames(link) <- list(case_names,
                         if (k > 1L) response$levels)
  class_names <- if (k > 1L) response$levels else NA_character_
  run_table <- data.frame(
    class = class_names,
    vectors = vapply(runs, function(r) sum(r$columns <= m), integer(1)),
    features = vapply(runs, function(r) sum(r$columns > m & r$columns <= m + q), integer(1)),
    iterations = vapply(runs, function(r) as.integer(r$iterations), integer(1)),
    converged = vapply(runs, function(r) isTRUE(r$converged), logical(1)),
    do.call(rbind, lapply(runs, function(r) {
      cnt <- as.integer(r$counts)
      data.frame(added = cnt[1L], deleted = cnt[2L], reestimated = cnt[3L],
                 deferred = cnt[4L])
    })),
    updates = vapply(runs, function(r) as.integer(r$updates), integer(1)),
    broken = vapply(runs, broken_run, logical(1)),
    fallback = vapply(runs, function(r) isTRUE(r$fallback), logical(1)),
    log_ml = vapply(runs, function(r) as.double(r$log_ml), double(1)),
    stringsAsFactors = FALSE)
  if (!q) run_table$features <- NULL
  if (!q) run_table$fallback <- NULL
  for (j in which(!run_table$converged))
    velbrook_warning("velbrook_iteration_limit",
                     gettextf("the training run%s reached 'max_iterations' (%d) before converging",
                              if (k > 1L) gettextf(" of class %s against the rest",
                                                   sQuote(response$levels[j], FALSE)) else "",
                              control$max_iterations),
                     class_label = if (k > 1L) response$levels[j] else NA_character_,
                     max_iterations = control$max_iterations)
  list(likelihood = response$likelihood, levels = response$levels,
       y = response$y, n_cases = nrow(basis), index = index,
       weights = weights, feature_index = findex, feature_weights = fweights,
       bias = bias, bias_weights = bias_weights,
       linear.predictors = link, runs = run_table,
       posterior = posterior, link_variance = link_var,
       log_ml = sum(run_table$log_ml),
       noise_std = if (response$likelihood == "gaussian") runs[[1L]]$noise_std else NA_real_,
       control = control)
}

# A run whose numbers broke down: a log marginal likelihood that is not
# finite, or a linear predictor far beyond anything the data call for (a
# class that a few feature columns separate exactly drives its weights
# without bound): above 1e4 on the logistic scale, where every probability
# is 0 or 1 to double precision many times over, or 1e6 times the largest
# target of a regression. Measured on the link, not the weights, which are
# on the caller's columns and may be large where the columns are tiny.
broken_run <- function(run) {
  if (!is.null(run$broken)) return(run$broken)
  !is.finite(run$log_ml) || !all(is.finite(run$weights))
}

# The link comes from `link_of(columns, weights)` when given (on the R API's
# own basis: the native pass, where the run's columns recomputed for every
# case would be an N x m matrix beside the basis), else from the columns.
mark_broken <- function(run, columns_of, targets, likelihood, link_of = NULL) {
  link <- if (!length(run$columns)) 0
          else if (!is.null(link_of)) abs(link_of(run$columns, run$weights))
          else abs(columns_of(run$columns) %*% run$weights)
  limit <- if (likelihood == "bernoulli") 1e4 else 1e6 * max(abs(targets))
  run$broken <- !is.finite(run$log_ml) || !all(is.finite(link)) || max(link, 0) > limit
  run
}

# One run on the kernel columns (m), the feature columns (q) and the
# constant. When the features break the run down (or it fails), the class is fitted again
# on the kernel columns and the constant alone, its columns reported on the
# whole basis; the run says so (`fallback`).
train_with_fallback <- function(basis, targets, likelihood, control, verbose, m, q, bias,
                                in_place = FALSE,
                                columns_of = function(cols) basis[, cols, drop = FALSE],
                                link_of = NULL) {
  if (!q || !m)
    return(mark_broken(train_unit_free(basis, targets, likelihood, control, verbose, in_place),
                       columns_of, targets, likelihood, link_of))
  # A run that ends without results on the features (a failed factorisation
  # of nearly dependent columns) is fitted again on the kernel the same way.
  run <- tryCatch(mark_broken(train_unit_free(basis, targets, likelihood, control, verbose,
                                              in_place),
                              columns_of, targets, likelihood, link_of),
                  velbrook_training_error = function(e) list(broken = TRUE))
  if (!run$broken) return(run)
  keep <- c(seq_len(m), if (bias) m + q + 1L)
  # After a run in place the basis holds scaled columns: the kernel ones are
  # read (recomputed) unscaled, into a basis that this run scales in place.
  again <- train_unit_free(if (in_place) columns_of(keep) else basis[, keep, drop = FALSE],
                           targets, likelihood, control, verbose, in_place)
  again$columns <- keep[again$columns]
  again$fallback <- TRUE
  mark_broken(again, columns_of, targets, likelihood, link_of)
}

train_class <- function(j, basis, targets, likelihood, levels, control, verbose, m, q, bias) {
  if (verbose)
    cat(gettextf("== class %s against the rest\n", sQuote(levels[j], FALSE)))
  train_with_fallback(basis, targets[, j], likelihood, control, verbose, m, q, bias)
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
train_unit_free <- function(basis, targets, likelihood, control, verbose, in_place = FALSE) {
  if (likelihood != "gaussian")
    return(train_basis(basis, targets, likelihood, control, verbose, in_place))
  s <- control$y_scale
  targets <- signif(targets / s, 10L)
  noise <- signif(control$noise_std / s, 10L)
  # The run starts from a one-function model whose prior precision is only
  # positive while the noise is below the part of y that the function best
  # aligned with y explains; from a larger noise level it cannot start.
  norms <- column_norms(basis)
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
  res <- train_basis(basis, targets, likelihood, control, verbose, in_place)
  res$weights <- res$weights * s
  res$noise_std <- res$noise_std * s
  res$log_ml <- res$log_ml - length(targets) * log(s)
  if (!is.null(res$alpha)) res$alpha <- res$alpha / s^2
  if (!is.null(res$sigma)) res$sigma <- res$sigma * s^2
  res
}

# The Euclidean length of each column, a block of columns at a time (basis^2
# would be a whole copy of the basis).
column_norms <- function(basis, block = 256L) {
  m <- ncol(basis)
  out <- numeric(m)
  for (start in seq(1L, m, by = block)) {
    cols <- start:min(m, start + block - 1L)
    out[cols] <- colSums(basis[, cols, drop = FALSE]^2)
  }
  sqrt(out)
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
