# Shared by the R API tests: small real data sets and a spy on the native
# calls, so that a test can tell whether validation stopped a call before any
# native code ran.

fp_x <- as.matrix(velbrook::fingerprints[, -1])
fp_y <- velbrook::fingerprints$activity
fp_lambda <- 0.525

# DNA (180 binary features): `n` rows from `from`, features as a 0/1 matrix.
dna_rows <- function(rows) {
  data("DNA", package = "mlbench", envir = environment())
  x <- sapply(DNA[rows, 1:180], function(f) as.numeric(as.character(f)))
  rownames(x) <- rownames(DNA)[rows]
  list(x = x, class = DNA$Class[rows], frame = DNA[rows, ])
}

# Runs `expr` with the package's kernel and training calls replaced by
# counters; returns how often each native step was reached (the call itself
# is made so that valid inputs still produce a fit).
count_native_calls <- function(expr) {
  ns <- asNamespace("velbrook")
  counts <- c(kernel = 0L, training = 0L)
  originals <- list(kernel_matrix = ns$kernel_matrix, basis_matrix = ns$basis_matrix,
                    train_basis = ns$train_basis)
  spies <- list(
    kernel_matrix = function(...) {
      counts[["kernel"]] <<- counts[["kernel"]] + 1L
      originals$kernel_matrix(...)
    },
    basis_matrix = function(...) {
      counts[["kernel"]] <<- counts[["kernel"]] + 1L
      originals$basis_matrix(...)
    },
    train_basis = function(...) {
      counts[["training"]] <<- counts[["training"]] + 1L
      originals$train_basis(...)
    })
  for (name in names(spies)) {
    unlockBinding(name, ns)
    assign(name, spies[[name]], envir = ns)
  }
  on.exit(for (name in names(originals)) {
    assign(name, originals[[name]], envir = ns)
    lockBinding(name, ns)
  })
  try(suppressWarnings(expr), silent = TRUE)
  counts
}

# Two training runs on equal copies of a matrix need not agree to the last
# bit: an optimised BLAS (OpenBLAS) may sum in another order for differently
# aligned data, and a run carries such differences through hundreds of
# factorisations. 1e-9 relative leaves a wide margin over the 1e-12 seen.
run_tolerance <- 1e-9
# One product of the same weights with another copy of the kernel, possibly
# summed in another order: links of order 1 from weights of order 10^2.
product_tolerance <- 1e-12
