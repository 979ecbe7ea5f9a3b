# The layout of a training basis: its first `m` columns the kernel's (of the
# candidate cases, or of a caller's basis), then `q` feature columns (0/1
# columns of the cases themselves), then the constant when `bias`. Every
# builder, predictor and summary reads the blocks from here.

basis_layout <- function(m, q = 0L, bias = TRUE)
  structure(list(m = as.integer(m), q = as.integer(q), bias = isTRUE(bias),
                 width = as.integer(m + q + isTRUE(bias))),
            class = "velbrook_layout")

# The columns `cols` of the basis by block: kernel columns (numbers of kernel
# columns), feature columns (numbers among the feature columns) and whether
# each column is the constant; `on_kernel`, `on_features` and `on_constant`
# say which of `cols` lie in each block.
layout_split <- function(layout, cols) {
  on_kernel <- cols <= layout$m
  on_features <- cols > layout$m & cols <= layout$m + layout$q
  on_constant <- cols > layout$m + layout$q
  list(kernel = cols[on_kernel], features = cols[on_features] - layout$m,
       on_kernel = on_kernel, on_features = on_features, on_constant = on_constant)
}

# The basis columns of kernel columns `kernel`, feature columns `features`
# and the constant.
layout_columns <- function(layout, kernel = integer(), features = integer(), constant = FALSE)
  c(kernel, layout$m + features, if (constant && layout$bias) layout$width)

# The basis columns of a fit on the kernel columns and the constant alone.
layout_without_features <- function(layout)
  layout_columns(layout, seq_len(layout$m), constant = TRUE)

# The columns `cols` of the basis, made from the pieces that define them:
# `kernel_of(k)` the kernel columns k, `features_of(j)` the feature columns
# j; the constant's are ones.
layout_values <- function(layout, cols, n, kernel_of = NULL, features_of = NULL) {
  at <- layout_split(layout, cols)
  out <- matrix(1, n, length(cols))
  if (any(at$on_kernel)) out[, at$on_kernel] <- kernel_of(at$kernel)
  if (any(at$on_features)) out[, at$on_features] <- features_of(at$features)
  out
}
