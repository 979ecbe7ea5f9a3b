# The Aitchison-Aitken kernel for the R user.

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) != 1L || is.na(lambda) ||
      lambda <= 0 || lambda > 1)
    stop("'lambda' must be a single number in (0, 1]", call. = FALSE)
  as.double(lambda)
}

# The lambda of a fit's kernel. Below 0.5 the Aitchison-Aitken kernel grows
# with the number of features on which two cases disagree: it is no
# similarity (nor positive definite), and its scaled form, divided by
# (1 - lambda)^p, underflows to 0 for cases that agree on many features (on
# 2000 features at lambda 0.3, every pair). aa_kernel() still computes it.
check_fit_lambda <- function(lambda, arg = "lambda") {
  lambda <- check_lambda(lambda)
  if (lambda < 0.5)
    stop(gettextf("'%s' = %s is below 0.5, where the Aitchison-Aitken kernel grows with the number of features on which two cases disagree (it measures no similarity, and its scaled values underflow to 0 on wide data): give a lambda from 0.5 to 1, or leave it out for the default",
                  arg, format(lambda)), call. = FALSE)
  lambda
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(gettextf("'%s' must be TRUE or FALSE", arg), call. = FALSE)
  value
}

# Kernel of the 0/1 double matrices `a` (rows) against `b` (columns), or of
# `a` against itself when `b` is NULL. Both are already encoded and checked.
# Sparse cases on either side make both sparse, so that the native code
# counts on the stored ones.
kernel_matrix <- function(a, b, lambda, scaled) {
  rn <- list(rownames(a), rownames(if (is.null(b)) a else b))
  if (!is.null(b) && (is_sparse_cases(a) || is_sparse_cases(b))) {
    a <- as_sparse_cases(a)
    b <- as_sparse_cases(b)
  }
  out <- .Call(C_vb_kernel, a, b, lambda, scaled)
  dimnames(out) <- rn
  out
}

# The training basis: the kernel of `a` against `b` (or itself) in the
# leading columns (none when `a` is NULL), then the columns `feature_index`
# of the cases `cases` (a double matrix; NULL or no index for none), then a
# column of ones when `bias`, made in one allocation (no dimnames: the run
# reads only the values), or written into the matrix `into` of its size.
# Of sparse cases only the feature columns are made dense.
basis_matrix <- function(a, b, lambda, scaled, cases, feature_index, bias, into = NULL) {
  if (is_sparse_cases(cases)) {
    cases <- if (length(feature_index)) case_columns(cases, feature_index)
    feature_index <- seq_along(feature_index)
  }
  .Call(C_vb_basis, a, b, lambda, scaled, cases,
        if (length(feature_index)) as.integer(feature_index), bias, into)
}

# The largest entry the raw kernel can take, lambda^p for lambda >= 0.5 (the
# diagonal) and (1 - lambda)^p below. When even that is no normal double,
# every entry is 0 or subnormal and the basis carries nothing to learn from.
check_raw_representable <- function(lambda, p) {
  top <- max(lambda, 1 - lambda)^p
  if (top < .Machine$double.xmin)
    stop(gettextf(paste0("with %d features and 'lambda' = %s every entry of the raw kernel ",
                         "is 0 or subnormal (at most %s); use the scaled kernel (scaled = TRUE)"),
                  p, format(lambda), format(top)), call. = FALSE)
}

aa_kernel <- function(x, y = NULL, lambda, scaled = FALSE) {
  if (missing(lambda))
    stop("'lambda' is missing: give the kernel parameter, a number in (0, 1]")
  lambda <- check_lambda(lambda)
  scaled <- check_flag(scaled, "scaled")
  enc <- learn_encoding(x, "x")
  a <- apply_encoding(enc, x, "x")
  b <- if (is.null(y)) NULL else apply_encoding(enc, y, "y", check_columns = TRUE, ref = "'x'")
  kernel_matrix(a, b, lambda, scaled)
}

# The median number of features on which two training cases disagree,
# counted on at most `control$disagreement_rows` cases spread evenly over the
# rows (no random draw, so a fit does not move the caller's random numbers).
# The native pass counts the pairs at each number of disagreements on the
# packed cases, and the median is read from those counts: the middle pair's
# value, or the mean of the middle two.
median_disagreement <- function(cases, control = velbrook_control()) {
  n <- nrow(cases)
  rows <- control$disagreement_rows
  rows <- if (n > rows) unique(round(seq(1, n, length.out = rows))) else seq_len(n)
  a <- cases[rows, , drop = FALSE]
  if (!is.double(a) && !is_sparse_cases(a)) a <- matrix(as.double(a), nrow(a))
  counts <- .Call(C_vb_disagreements, a)
  if (is.null(counts)) stop("internal: the cases are not all 0/1", call. = FALSE)
  pairs <- sum(counts)
  if (!pairs) return(1)
  upto <- cumsum(counts)
  at <- function(k) which(upto >= k)[1L] - 1
  if (pairs %% 2) at((pairs + 1) / 2) else (at(pairs / 2) + at(pairs / 2 + 1)) / 2
}

# The default kernel parameter, from the training cases (bench/decisions.md#kernel-target).
# Between two cases that disagree on d of their 0/1 features the scaled
# kernel is ((1 - lambda) / lambda)^d = exp(-s d), s = log(lambda / (1 -
# lambda)). Too near 0.5 (s small) every column is nearly the constant one
# and the run keeps a single function; too far, the kernel is nearly
# diagonal and the run adds and deletes until its limit. lambda is set so
# that two cases at the median disagreement of the training cases get the
# kernel value `target`, which puts the typical off-diagonal value inside
# that window whatever the number of features or how alike the cases are.
default_lambda <- function(cases, target = policy$kernel_target, control = velbrook_control())
  lambda_for_target(target, median_disagreement(cases, control), control)
