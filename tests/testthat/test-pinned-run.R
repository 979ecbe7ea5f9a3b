# Two training runs pinned to the last bit under the reference BLAS: the
# exact doubles the .C entry point wrote before the statistics products were
# rearranged (the two products with one column moved off the general matrix
# product). The reference BLAS sums every element of every product alone in
# the same order, so any change of the arithmetic shows here; an optimised
# BLAS may sum in another order, so the pin holds only under the reference.

pinned_initial <- function(basis, targets, min_delta_log_alpha) {
  m <- ncol(basis)
  utils::capture.output(
    out <- .C("initial", as.double(basis), as.double(targets), nrow(basis), m,
              used = rep(-7L, m), weights = rep(0, m), 1000L, 1L, 1,
              as.double(min_delta_log_alpha), PACKAGE = "velbrook"))
  size <- sum(out$used != -7L)
  list(used = out$used[seq_len(size)], weights = out$weights[seq_len(size)])
}

test_that("Bernoulli runs on the fingerprints give the pinned model bit for bit", {
  skip_if_not(reference_blas(), "the pinned doubles hold under the reference BLAS only")
  y <- as.double(fp_y == levels(fp_y)[2L])
  k <- aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)
  cases <- list(
    list(basis = k, min_delta = 0.1,
         used = c(22L, 139L, 17L, 181L, 216L, 6L, 33L, 232L, 143L, 158L, 1L, 104L,
                  59L, 173L, 48L),
         weights = c("-0x1.34603bf4747eep+7", "0x1.2766bc48a3b7cp+6", "0x1.d025da4eff3cfp+3",
                     "0x1.ea5c3591b2721p+3", "-0x1.69d2baaa12e3fp+2", "-0x1.9b420c62cc94p+4",
                     "0x1.9a6f1646d7d67p+5", "-0x1.f296e162ebcb7p+4", "0x1.8fa20783ba7p+1",
                     "0x1.4f433be923ffcp+5", "-0x1.74351da2824dp+5", "0x1.e100fb95123c4p+4",
                     "0x1.7669b881d7ba6p+4", "-0x1.3e64679117a3fp+3", "0x1.49dbcfaf7ffebp+1")),
    # With a constant column and a finer threshold: 775 statistics refreshes.
    list(basis = cbind(k, 1), min_delta = 0.01,
         used = c(22L, 139L, 17L, 232L, 158L, 48L, 20L, 220L, 99L, 204L, 225L, 240L,
                  31L, 199L, 205L, 201L),
         weights = c("-0x1.71c40b737db53p+6", "0x1.3298dc9485758p+4", "0x1.0926da6966c3cp+3",
                     "-0x1.c1fa2431db4ep+5", "0x1.33e60b30fbe8ap+5", "0x1.e177a6ea01b63p+4",
                     "0x1.0818a78a21636p+6", "0x1.75c5874bb9d3p+1", "0x1.61a13fa8ae114p+5",
                     "0x1.0575710671b24p+6", "-0x1.664aeb769ba42p+5", "-0x1.5f38aa6432fbp+2",
                     "-0x1.64570aba5b167p+3", "0x1.1c3d860305b6ap+4", "0x1.74cc257f6fdcp+4",
                     "-0x1.8d117f40e729bp+2")))
  for (case in cases) {
    run <- pinned_initial(case$basis, y, case$min_delta)
    expect_identical(run$used, case$used)
    expect_identical(sprintf("%a", run$weights), case$weights)
  }
})

# The .Call run asked for a refresh after every action is the .C run above;
# one that refreshes every 20 actions (velbrook_control(refresh_every = 20),
# the default on more than 400 classification cases) takes rank-one actions
# in between, pinned here to the last bit: 251 iterations and refreshes
# where the full rule makes 775.
test_that("a run refreshing every 20 actions gives its pinned model bit for bit", {
  skip_if_not(reference_blas(), "the pinned doubles hold under the reference BLAS only")
  y <- as.double(fp_y == levels(fp_y)[2L])
  k <- cbind(aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE), 1)
  full <- call_train(k, y, 1000L, 1L, 1, structure(0.01, refresh_every = 1L))
  expect_identical(full$columns, c(22L, 139L, 17L, 232L, 158L, 48L, 20L, 220L, 99L, 204L,
                                   225L, 240L, 31L, 199L, 205L, 201L) + 1L)
  expect_identical(full$updates, 775L)
  run <- call_train(k, y, 1000L, 1L, 1, structure(0.01, refresh_every = 20L))
  expect_true(run$converged)
  expect_identical(run$iterations, 251L)
  expect_identical(run$updates, 251L)
  expect_identical(run$columns, c(23L, 140L, 159L, 206L, 18L, 25L, 233L, 47L, 205L, 40L, 49L,
                                  193L, 224L, 100L))
  expect_identical(sprintf("%a", run$weights),
                   c("-0x1.b3d5859908f06p+6", "0x1.d3430fa5be7bfp+5", "0x1.02cdeb280528bp+3",
                     "0x1.062bb257fb818p+6", "0x1.67059900a20aap+3", "0x1.a39491046d24bp+3",
                     "-0x1.b44932696432ep+5", "0x1.c1d81b5e5a6ebp+3", "0x1.2bbccb2c00471p+6",
                     "-0x1.fe98a7b5d0861p+5", "0x1.dab831a09a3bap+5", "-0x1.0e7fd0882d1b2p+5",
                     "-0x1.72b71fb37c5bap+5", "0x1.343a2bf6b6eb5p+2"))
})

# Under an optimised BLAS the same run gives the same model: the same columns
# and iterations, weights equal to 1e-10 relative (the sums may be ordered
# otherwise, which moves the last bits of every refresh). OpenBLAS is loaded
# only in a child R process, so that this session keeps its BLAS.
test_that("under OpenBLAS a child process trains the same model", {
  openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread"
  skip_if_not(file.exists(file.path(openblas, "libblas.so.3")), "OpenBLAS is not installed")
  rscript <- file.path(R.home("bin"), "Rscript")
  run_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(run_file, script)))
  writeLines(c(
    "suppressPackageStartupMessages(library(velbrook))",
    "x <- as.matrix(fingerprints[, -1])",
    "y <- as.double(fingerprints$activity == levels(fingerprints$activity)[2L])",
    "k <- cbind(aa_kernel(x, lambda = 0.525, scaled = TRUE), 1)",
    "invisible(utils::capture.output(res <- .Call(velbrook:::C_vb_train, k, y, 1000L, 1L, 1, 0.01)))",
    "res$blas <- extSoftVersion()[['BLAS']]",
    sprintf("saveRDS(res, %s)", deparse(run_file))), script)
  r_lib <- paste(c(openblas, file.path(R.home(), "lib"), "/usr/lib/x86_64-linux-gnu"),
                 collapse = ":")
  status <- system2(rscript, script, stdout = FALSE, stderr = FALSE,
                    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                            paste0("R_LD_LIBRARY_PATH=", r_lib),
                            paste0("LD_LIBRARY_PATH=", openblas), "OPENBLAS_NUM_THREADS=2"))
  expect_identical(status, 0L)
  child <- readRDS(run_file)
  skip_if_not(grepl("openblas", child$blas), "the child process did not load OpenBLAS")
  y <- as.double(fp_y == levels(fp_y)[2L])
  here <- native_fit(cbind(aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE), 1), y, 1L,
                     max_iterations = 1000L, min_delta_log_alpha = 0.01)
  expect_identical(child$columns, here$columns)
  expect_identical(child$iterations, here$iterations)
  expect_equal(child$weights, here$weights, tolerance = 1e-10)
})
