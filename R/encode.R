# Turning the user's inputs into the 0/1 double matrix that the kernel reads
# (or, for a Matrix object, into sparse cases that it reads as they are).
#
# The encoding is learnt once from the training inputs and stored in the fit,
# so that new data is translated the same way: the same columns in the same
# order, two-level factors mapped to the same 0/1 values, and factors with
# more levels spread over the same indicator columns.

# How a column is referred to in messages: by name when it has one.
column_label <- function(names, j) {
  if (!is.null(names) && !is.na(names[j]) && nzchar(names[j]))
    sQuote(names[j], FALSE)
  else
    as.character(j)
}

# Numbers kept in a form of their own class (bit64's integer64 stores its
# integers in the bits of doubles) are read through the class's methods,
# never as raw storage; a data frame has its columns converted so.
plain_numbers <- function(x) {
  if (is.data.frame(x)) {
    x[] <- lapply(x, plain_numbers)
    return(x)
  }
  if (!is.object(x) || !is.numeric(x) || is.factor(x)) return(x)
  out <- as.double(x)
  if (!is.null(dim(x))) {
    dim(out) <- dim(x)
    dimnames(out) <- dimnames(x)
  }
  out
}

# Matrix's classes: a sparse dgCMatrix of fingerprints or words, its logical,
# pattern, triplet and row-compressed forms, and the dense ones.
is_matrix_object <- function(x) isS4(x) && inherits(x, "Matrix")

# Subsetting and coercing a Matrix object need its methods (and those of the
# package methods, which Matrix imports: only a Matrix object reaches them,
# so methods is suggested, not imported).
need_matrix_package <- function(x, arg) {
  if (!requireNamespace("Matrix", quietly = TRUE))
    stop(gettextf("'%s' is of the Matrix class %s, and the package Matrix is not installed",
                  arg, sQuote(class(x)[1L], FALSE)), call. = FALSE)
}

# A Matrix object as the compressed-column dgCMatrix that the native
# entries read as sparse cases (src/host/calls.h): general, of doubles, with
# duplicated triplets summed (as Matrix sums them) and triangular or
# symmetric forms spelled out. A dense Matrix class takes the same form: its
# zeros are simply not stored.
general_csc <- function(x, arg) {
  need_matrix_package(x, arg)
  if (!methods::is(x, "CsparseMatrix")) x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  x
}

# The 0/1 cases of a Matrix object as sparse cases: every stored entry
# checked as check_binary() checks a dense matrix (the first missing value
# in column order, else the first value that is not 0 or 1, each named by
# its column, with the same messages), stored zeros dropped, so that every
# entry left is a one, and the case and feature names set. No dense copy is
# made: the kernel, the summaries behind the defaults and the prediction
# passes count on the stored ones, and the few steps that read columns as
# values (the feature columns) densify only those (case_columns()).
sparse_cases <- function(x, arg, names = NULL, dimnames = NULL) {
  x <- general_csc(x, arg)
  v <- x@x
  column_of <- function(e) findInterval(e - 1, x@p)
  if (anyNA(v)) {
    stop(gettextf("'%s' has missing values (NA or NaN) in column %s", arg,
                  column_label(names, column_of(which(is.na(v))[1L]))), call. = FALSE)
  }
  bad <- which(v != 0 & v != 1)
  if (length(bad)) {
    stop(gettextf("'%s' must hold 0/1 features: column %s has the value %s",
                  arg, column_label(names, column_of(bad[1L])), format(v[bad[1L]])),
         call. = FALSE)
  }
  if (any(v == 0)) x <- Matrix::drop0(x)
  if (!is.null(dimnames)) x@Dimnames <- dimnames
  x
}

is_sparse_cases <- function(x) is_matrix_object(x)

# Columns `j` of the encoded cases (dense or sparse) as a dense double matrix:
# what the feature block, its Gram matrix and the feature values of new
# cases read.
case_columns <- function(cases, j) {
  out <- cases[, j, drop = FALSE]
  if (is_sparse_cases(out)) {
    out <- methods::as(out, "matrix")
    if (!is.double(out)) storage.mode(out) <- "double"
  }
  out
}

# Rows `i` and columns `j` of the encoded cases as a dense double matrix,
# with the dimnames the dense route gives (a fit's relevance vectors).
case_rows <- function(cases, i, j) {
  out <- cases[i, j, drop = FALSE]
  if (!is_sparse_cases(out)) return(out)
  dn <- out@Dimnames
  out <- methods::as(out, "matrix")
  if (!is.double(out)) storage.mode(out) <- "double"
  dimnames(out) <- if (is.null(dn[[1L]]) && is.null(dn[[2L]])) NULL else dn
  out
}

# Dense cases as sparse cases, for a native call whose other cases are
# sparse (the kernel of sparse cases against dense ones, a fit's dense
# relevance vectors against sparse new cases). Already checked 0/1.
as_sparse_cases <- function(x) {
  if (is_sparse_cases(x)) return(x)
  need_matrix_package(x, "x")
  out <- general_csc(Matrix::Matrix(unname(x), sparse = TRUE), "x")
  if (any(out@x == 0)) out <- Matrix::drop0(out)
  out
}

# The encoding of one data frame column, learnt from its training values.
column_encoding <- function(v, name, arg) {
  if (length(dim(v)) == 2L) {
    # A matrix column (as model.frame() makes of a matrix in a formula)
    # stands for its columns.
    if (!(is.numeric(v) || is.logical(v)))
      stop(gettextf("'%s' column %s is a matrix that is neither numeric nor logical",
                    arg, name), call. = FALSE)
    return(list(kind = "matrix", width = ncol(v),
                labels = colnames(v) %||% as.character(seq_len(ncol(v)))))
  }
  if (!is.null(dim(v)))
    stop(gettextf("'%s' column %s is an array: give its columns as columns of their own",
                  arg, name), call. = FALSE)
  if (is.character(v)) v <- factor(v)
  if (is.factor(v)) {
    lev <- levels(v)
    # An ordered factor's cases are also told how far apart their levels
    # are: beside the indicators come the columns "at least level k"
    # (k = 2, ..., L), so that two cases at levels i and j disagree on 2 +
    # |i - j| columns rather than 2, and the kernel sees the order. Those
    # columns are sums of indicators, so they add nothing to the feature
    # columns (see feature_columns(); bench/decisions.md#ordered-steps).
    if (length(lev) > 2L)
      return(list(kind = "indicators", levels = lev, ordered = is.ordered(v)))
    # Levels spelled "0" and "1" mean those values whatever their order;
    # otherwise the second level is the one coded 1, as in glm(). A factor
    # of one level is a constant feature, coded 0 like a constant column of
    # numbers.
    if (all(lev %in% c("0", "1")))
      return(list(kind = "factor", levels = lev, ones = "1"))
    return(list(kind = "factor", levels = lev, ones = lev[2L][length(lev) == 2L]))
  }
  if (is.logical(v) || is.numeric(v))
    return(list(kind = "binary"))
  stop(gettextf("'%s' column %s is neither numeric, logical nor a factor",
                arg, name), call. = FALSE)
}

# Stops unless every entry of the numeric matrix `m` is 0 or 1, naming the
# first column that breaks the rule. `names` are the user's column names and
# `user_column` maps a column of `m` to the user's column it came from (an
# indicator column of a factor to that factor).
check_binary <- function(m, arg, names = colnames(m), user_column = identity) {
  # One native pass that allocates nothing of the data's size: the positions
  # of the first missing value and of the first other value that is not 0/1.
  at <- .Call(C_vb_check_binary, m)
  column_of <- function(e) user_column((e - 1) %/% NROW(m) + 1)
  if (at[1L] > 0) {
    stop(gettextf("'%s' has missing values (NA or NaN) in column %s", arg,
                  column_label(names, column_of(at[1L]))), call. = FALSE)
  }
  if (at[2L] > 0) {
    stop(gettextf("'%s' must hold 0/1 features: column %s has the value %s",
                  arg, column_label(names, column_of(at[2L])), format(m[at[2L]])),
         call. = FALSE)
  }
  invisible(m)
}

# Learns the encoding of the training inputs `x` (a numeric or logical matrix,
# or a data frame of numeric, logical, factor or character columns).
learn_encoding <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    if (!ncol(x))
      stop(gettextf("'%s' has no columns", arg), call. = FALSE)
    nm <- names(x)
    cols <- lapply(seq_along(x), function(j)
      column_encoding(x[[j]], column_label(nm, j), arg))
    features <- unlist(lapply(seq_along(cols), function(j) {
      switch(cols[[j]]$kind,
             indicators = c(paste0(nm[j], "=", cols[[j]]$levels),
                            if (isTRUE(cols[[j]]$ordered))
                              paste0(nm[j], ">=", cols[[j]]$levels[-1L])),
             matrix = paste0(nm[j], cols[[j]]$labels),
             nm[j])
    }))
    return(list(type = "data.frame", names = nm, columns = cols,
                features = features))
  }
  if (is_matrix_object(x)) {
    if (!x@Dim[2L])
      stop(gettextf("'%s' has no columns", arg), call. = FALSE)
    names <- x@Dimnames[[2L]]
    return(list(type = "matrix", names = names, n_columns = x@Dim[2L], features = names))
  }
  if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    if (!ncol(x))
      stop(gettextf("'%s' has no columns", arg), call. = FALSE)
    return(list(type = "matrix", names = colnames(x), n_columns = ncol(x),
                features = colnames(x)))
  }
  stop(gettextf("'%s' must be a numeric or logical matrix or a data frame",
                arg), call. = FALSE)
}

# Puts the columns of `x` in the order of the training columns. Names decide
# when both sides have them and the training names tell every column apart;
# training names that do not (some empty, some repeated) only say that `x`
# must have the same names in the same order; without names only the count
# can be checked. `ref` names the training inputs in messages. With `extra`,
# columns that the training inputs lack are left out (predict() takes the
# columns it needs from a wider table, by name) instead of refused.
align_columns <- function(enc, x, arg, ref, extra = FALSE) {
  have <- if (is.data.frame(x)) names(x) else colnames(x)
  want <- enc$names
  quoted <- function(v) paste(sQuote(head(v, 5L), FALSE), collapse = ", ")
  distinct <- function(v) !anyNA(v) && all(nzchar(v)) && !anyDuplicated(v)
  if (!is.null(want) && !is.null(have) && !distinct(want)) {
    if (!identical(as.character(have), as.character(want)))
      stop(gettextf("the column names of %s are %s, so they cannot place the columns of '%s': give it the same names in the same order, or no names",
                    ref, if (anyDuplicated(want)) "repeated" else "partly empty", arg),
           call. = FALSE)
    return(x)
  }
  if (!is.null(want) && !is.null(have)) {
    repeated <- unique(have[duplicated(have) & have %in% want])
    if (length(repeated))
      stop(gettextf("'%s' has more than one column named %s", arg, quoted(repeated)),
           call. = FALSE)
    missing_cols <- setdiff(want, have)
    if (length(missing_cols))
      stop(gettextf("'%s' lacks columns of %s: %s", arg, ref, quoted(missing_cols)),
           call. = FALSE)
    others <- setdiff(have, want)
    if (length(others) && !extra)
      stop(gettextf("'%s' has columns that %s lacks: %s", arg, ref, quoted(others)),
           call. = FALSE)
    # Subsetting copies even when the columns are already in their order.
    if (identical(as.character(have), as.character(want))) return(x)
    return(x[, want, drop = FALSE])
  }
  p <- if (enc$type == "data.frame") length(enc$columns) else enc$n_columns
  if (ncol(x) != p)
    stop(gettextf("'%s' has %d columns but %s has %d", arg, ncol(x), ref, p),
         call. = FALSE)
  x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Applies a learnt encoding: returns the 0/1 double matrix, one row per case,
# with the case names of `x` as row names (a Matrix object for a fit on a
# matrix: its sparse cases, named so; see sparse_cases()). `arg` names `x` in messages.
# `extra_columns` lets columns that the training inputs lack through (see
# align_columns()).
apply_encoding <- function(enc, x, arg = "x", check_columns = FALSE,
                           ref = "the training data", extra_columns = FALSE) {
  if (is_matrix_object(x)) {
    # The columns are taken by name first: of a wider table, only those
    # that the fit reads.
    if (check_columns) {
      need_matrix_package(x, arg)
      x <- align_columns(enc, x, arg, ref, extra_columns)
    }
    # A fit on a matrix reads sparse cases as they are; one trained on a
    # data frame encodes the columns of a dense copy.
    if (enc$type == "matrix") {
      rn <- x@Dimnames[[1L]]
      dn <- if (is.null(rn) && is.null(enc$features)) list(NULL, NULL) else list(rn, enc$features)
      return(sparse_cases(x, arg, enc$names, dn))
    }
    x <- methods::as(general_csc(x, arg), "matrix")
  }
  x <- plain_numbers(x)
  if (check_columns) {
    if (!is.data.frame(x) && !(is.matrix(x) && (is.numeric(x) || is.logical(x))))
      stop(gettextf("'%s' must be a numeric or logical matrix or a data frame",
                    arg), call. = FALSE)
    x <- align_columns(enc, x, arg, ref, extra_columns)
    if (enc$type == "matrix" && is.data.frame(x)) {
      x <- as.matrix(x)
      if (!(is.numeric(x) || is.logical(x)))
        stop(gettextf("'%s' must have numeric or logical columns, as the training matrix had",
                      arg), call. = FALSE)
    } else if (enc$type == "data.frame" && !is.data.frame(x)) {
      x <- as.data.frame(x)
    }
  }
  rn <- rownames(x)
  if (is.data.frame(x)) {
    # Row names 1..n that data.frame() invents are not case names.
    if (.row_names_info(x) < 0L) rn <- NULL
    parts <- lapply(seq_along(enc$columns), function(j)
      encode_column(enc$columns[[j]], x[[j]], arg, column_label(enc$names, j), ref))
    m <- do.call(cbind, parts)
    if (!is.double(m)) storage.mode(m) <- "double"
    # Reported against the user's columns, not the indicator columns.
    ends <- cumsum(vapply(parts, ncol, integer(1)))
    check_binary(m, arg, enc$names, function(j) findInterval(j - 1L, ends) + 1L)
  } else {
    m <- x
    # storage.mode<- copies even a matrix that is already double, and of a
    # logical or integer one it makes a copy before the conversion.
    if (!is.double(m)) {
      m <- as.double(x)
      dim(m) <- dim(x)
      dimnames(m) <- dimnames(x)
    }
    check_binary(m, arg, enc$names)
  }
  # Setting dimnames that the matrix already has would copy the caller's
  # matrix for nothing.
  wanted <- list(rn, enc$features)
  have <- dimnames(m)
  if (!(identical(have, wanted) || (is.null(have) && is.null(rn) && is.null(enc$features))))
    dimnames(m) <- wanted
  m
}

# One data frame column as a matrix of 0/1 doubles (NA kept for the caller's
# check, which names the column).
encode_column <- function(ce, v, arg, label, ref) {
  if (ce$kind == "matrix") {
    if (length(dim(v)) != 2L || ncol(v) != ce$width || !(is.numeric(v) || is.logical(v)))
      stop(gettextf("'%s' column %s must be a numeric or logical matrix of %d columns, as in %s",
                    arg, label, ce$width, ref), call. = FALSE)
    storage.mode(v) <- "double"
    return(unname(v))
  }
  if (!is.null(dim(v)))
    stop(gettextf("'%s' column %s must be a single column, as in %s", arg, label, ref),
         call. = FALSE)
  if (ce$kind == "binary") {
    if (!(is.numeric(v) || is.logical(v)))
      stop(gettextf("'%s' column %s must be numeric or logical, as in %s",
                    arg, label, ref), call. = FALSE)
    return(matrix(as.double(v), ncol = 1L))
  }
  if (!(is.factor(v) || is.character(v) || is.logical(v) || is.numeric(v)))
    stop(gettextf("'%s' column %s must be a factor, as in %s",
                  arg, label, ref), call. = FALSE)
  if (is.factor(v)) return(encode_factor(ce, v, arg, label, ref))
  v <- as.character(v)
  unknown <- setdiff(unique(v[!is.na(v)]), ce$levels)
  if (length(unknown))
    stop(gettextf("'%s' column %s has the level %s, which %s did not have",
                  arg, label, sQuote(unknown[1L], FALSE), ref), call. = FALSE)
  if (ce$kind == "factor")
    return(matrix(ifelse(is.na(v), NA_real_, as.double(v %in% ce$ones)), ncol = 1L))
  level_columns(ce, match(v, ce$levels))
}

# The 0/1 columns of a factor of more than two levels from the number of
# each case's training level (NA for a missing value: a row of NA): the
# indicators, and for an ordered factor the columns "at least level k".
level_columns <- function(ce, level) {
  n_levels <- length(ce$levels)
  steps <- if (isTRUE(ce$ordered)) n_levels - 1L else 0L
  out <- matrix(0, length(level), n_levels + steps)
  known <- which(!is.na(level))
  out[cbind(known, level[known])] <- 1
  for (k in seq_len(steps)) out[known, n_levels + k] <- as.double(level[known] > k)
  if (length(known) < length(level)) out[-known, ] <- NA
  out
}

# encode_column() for a factor, through its integer codes: the same matrix
# without a string per case (as.character() of a factor of 10^5 cases, and
# the matching of those strings, cost more than everything else predict()
# does with them).
encode_factor <- function(ce, v, arg, label, ref) {
  code <- unclass(v)
  attributes(code) <- NULL
  # The training level of each level of v (NA: one the training data lacked).
  at <- match(levels(v), ce$levels)
  level <- at[code]
  gaps <- anyNA(level)
  if (gaps) {
    unknown <- which(is.na(level) & !is.na(code))
    if (length(unknown))
      stop(gettextf("'%s' column %s has the level %s, which %s did not have",
                    arg, label, sQuote(levels(v)[code[unknown[1L]]], FALSE), ref),
           call. = FALSE)
  }
  if (ce$kind == "factor")
    return(matrix(as.double(ce$levels %in% ce$ones)[level], ncol = 1L))
  level_columns(ce, level)
}

# What the fit needs to know of each input column's encoded 0/1 columns:
# `width`, their number; `indicators`, the positions (among them) of
# indicator columns that mark every case exactly once (a factor's levels);
# `derived`, the positions of columns that are sums of those (an ordered
# factor's "at least level k", k = 2, ..., L; see level_columns()). A new
# encoding says here what its columns are.
input_parts <- function(enc) {
  if (enc$type == "matrix")
    return(rep(list(list(width = 1L, indicators = integer(), derived = integer())),
               enc$n_columns))
  lapply(enc$columns, function(ce) switch(ce$kind,
    indicators = {
      n_levels <- length(ce$levels)
      steps <- if (isTRUE(ce$ordered)) n_levels - 1L else 0L
      list(width = n_levels + steps, indicators = seq_len(n_levels),
           derived = n_levels + seq_len(steps))
    },
    matrix = list(width = as.integer(ce$width), indicators = integer(), derived = integer()),
    list(width = 1L, indicators = integer(), derived = integer())))
}

# The number of encoded 0/1 columns of each input column.
input_widths <- function(enc) vapply(input_parts(enc), `[[`, integer(1), "width")

# The input columns that encoded columns `j` belong to.
input_of_encoded <- function(enc, j) {
  ends <- cumsum(input_widths(enc))
  sort(unique(findInterval(j - 1L, ends) + 1L))
}
