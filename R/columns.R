# The columns of a fit on 0/1 cases: which encoded columns are offered as
# feature columns beside the kernel, and which the kernel reads.

# The 0/1 feature columns offered to the run beside the kernel columns, as
# indices into the encoded features. Constant and repeated columns carry
# nothing new, and with an intercept the indicators of a factor that sum to
# the constant column lose one: an exact linear dependence in the basis
# makes the run add and delete until its limit. The one lost is the most
# frequent level's (the first of equals), so that each indicator offered
# marks a departure from the usual answer, which a sparse prior suits
# (bench/decisions.md#dropped-indicator).
feature_columns <- function(cases, enc, bias, control = velbrook_control()) {
  p <- ncol(cases)
  # Sparse cases store only their ones.
  share <- if (is_sparse_cases(cases)) stats::setNames(diff(cases@p) / nrow(cases), colnames(cases))
           else colMeans(cases)
  keep <- share > 0 & share < 1 & !repeated_columns(cases)
  # Columns that an encoding derives from others (an ordered factor's "at
  # least level k" columns, sums of its indicators) are never offered; with
  # the constant, a group of indicators that marks every case once loses one.
  parts <- input_parts(enc)
  widths <- vapply(parts, `[[`, integer(1), "width")
  starts <- cumsum(widths) - widths
  for (j in which(vapply(parts, function(part) length(part$indicators) > 0L, logical(1)))) {
    part <- parts[[j]]
    keep[starts[j] + part$derived] <- FALSE
    if (!bias) next
    group <- starts[j] + part$indicators
    kept <- group[keep[group]]
    if (length(kept) &&
        all(abs(rowSums(cases[, kept, drop = FALSE]) - 1) < 1e-12))
      keep[kept[which.max(colSums(cases[, kept, drop = FALSE]))]] <- FALSE
  }
  # Other exact dependences remain possible (on Soybean, cases that miss one
  # answer tend to miss several, so "missing" indicators of different
  # questions coincide or add up): a pivoted QR of the constant and the
  # features keeps the columns of its rank, in their order.
  offered <- which(keep)
  # Columns whose Gram matrix shows them independent need no QR. For the
  # others the matrix is filled a block of columns at a time: binding all the
  # picked columns on would hold them twice beside the copy that qr() makes.
  if (length(offered) && !independent_columns(cases, offered, bias, control)) {
    z <- matrix(1, nrow(cases), bias + length(offered))
    for (start in seq(1L, length(offered), by = 64L)) {
      k <- start:min(length(offered), start + 63L)
      z[, bias + k] <- case_columns(cases, offered[k])
    }
    q <- qr(z, tol = control$qr_tol)
    pivot <- q$pivot[seq_len(q$rank)] - bias
    offered <- offered[sort(pivot[pivot > 0L])]
  }
  offered
}

# Whether the QR of feature_columns() would keep every one of the columns
# `offered` of the 0/1 matrix `cases` (and the constant, with `bias`), in
# order, found from their Gram matrix: exact integer counts of common ones,
# counted on bits, and its Cholesky factor, far cheaper than the QR (which
# costs some 2 N k^2 in vector operations; bench/decisions.md#feature-independence).
# The QR leaves a column out when its part orthogonal to the columns before it
# falls below 1e-7 of its length; for columns scaled to length 1 that part is
# the factor's diagonal entry. Rounding moves those entries by about k times
# the machine epsilon, so entries of at least 1e-3 settle it; anything less,
# or a factorisation that fails, leaves the answer to the QR itself.
independent_columns <- function(cases, offered, bias, control = velbrook_control()) {
  # More columns than cases cannot have full rank; a Gram matrix of more
  # than 2^31 entries (17 GB) is not attempted.
  if (length(offered) + bias > nrow(cases) || length(offered) > 46340L ||
      !(is.double(cases) || is_sparse_cases(cases)))
    return(FALSE)
  # Of sparse cases the counts are those of their product (exact integers).
  gram <- if (is_sparse_cases(cases))
            methods::as(Matrix::crossprod(cases[, offered, drop = FALSE]), "matrix")
          else .Call(C_vb_cooccurrences, cases, as.integer(offered))
  if (is.null(gram)) return(FALSE)
  if (bias) {
    ones <- diag(gram)
    gram <- rbind(c(nrow(cases), ones), cbind(ones, gram, deparse.level = 0),
                  deparse.level = 0)
  }
  norms <- sqrt(diag(gram))
  factor <- tryCatch(chol(gram / tcrossprod(norms)), error = function(e) NULL)
  !is.null(factor) && all(diag(factor) >= control$gram_pivot)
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
  sums <- if (is_sparse_cases(cases)) sparse_column_sums(cases, n <= 2e5)
          else crossprod(cases, if (n <= 2e5) cbind(1, i, i^2) else cbind(1, i))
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

# repeated_columns()'s sums of sparse cases from their stored ones: per
# column the count of ones and the sums of their row numbers (and of their
# squares when `squares`), exact integers as the product gives them.
sparse_column_sums <- function(cases, squares) {
  p <- ncol(cases)
  col <- factor(rep.int(seq_len(p), diff(cases@p)), levels = seq_len(p))
  r <- cases@i + 1
  sum_of <- function(v) {
    out <- tapply(v, col, sum)
    out[is.na(out)] <- 0
    as.double(out)
  }
  out <- cbind(as.double(diff(cases@p)), sum_of(r), if (squares) sum_of(r^2))
  out
}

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

