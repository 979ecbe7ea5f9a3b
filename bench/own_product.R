# One turn of the DNA fits whose time the own product is meant to cut: the
# training .Call on the kernel of DNA's 2000 training cases (as bench/classify.R
# runs it, min_delta_log_alpha 1) and the default velbrook() fit of the same
# cases. bench/own_product.sh runs it under the reference BLAS, the reference
# BLAS with every dgemm answered by the own product, and OpenBLAS on one
# thread, in turns; it prints one line per fit:
#   setting fit seconds vectors accuracy
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))
setting <- Sys.getenv("VELBROOK_BENCH_TAG", "system")
# OWN_PRODUCT_FITS picks some of train, default, cv (cv.velbrook() with its
# defaults: some minutes under the reference BLAS, so only when named).
fits <- strsplit(Sys.getenv("OWN_PRODUCT_FITS", "train,default"), ",")[[1]]

# Which BLAS this process really runs on, from its mapped libraries.
maps <- readLines("/proc/self/maps")
blas <- unique(sub(".* ", "", grep("blas|own_product", maps, value = TRUE)))
cat(sprintf("# %s: %s\n", setting, paste(basename(dirname(blas)), basename(blas), collapse = ", ")))

d <- dna_data()
xtr <- d$x[d$train, ]
ytr <- d$y[d$train]
xte <- d$x[d$test, ]
yte <- d$y[d$test]
lambda <- 0.505
line <- function(fit, seconds, vectors, accuracy)
  cat(sprintf("%s %s %.3f %d %.4f\n", setting, fit, seconds, vectors, accuracy))

if ("train" %in% fits) {
  k <- .Call(velbrook:::C_vb_kernel, xtr, NULL, lambda, FALSE)
  kte <- .Call(velbrook:::C_vb_kernel, xte, xtr, lambda, FALSE)
  invisible(gc(FALSE))
  start <- proc.time()[["elapsed"]]
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, ytr, 1000L, 1L, 1, 1))
  seconds <- proc.time()[["elapsed"]] - start
  if (!isTRUE(res$ok)) stop("velbrook training failed: ", res$failure)
  score <- kte[, res$columns, drop = FALSE] %*% res$weights
  line("train", seconds, length(res$columns), mean((score > 0) == (yte == 1)))
}
if ("default" %in% fits) {
  invisible(gc(FALSE))
  start <- proc.time()[["elapsed"]]
  fit <- velbrook(xtr, factor(ytr))
  seconds <- proc.time()[["elapsed"]] - start
  p <- predict(fit, xte, type = "class")
  line("default", seconds, length(fit$index), mean(as.character(p) == as.character(yte)))
}
if ("cv" %in% fits) {
  invisible(gc(FALSE))
  start <- proc.time()[["elapsed"]]
  fit <- cv.velbrook(xtr, factor(ytr))
  seconds <- proc.time()[["elapsed"]] - start
  p <- predict(fit, xte, type = "class")
  vectors <- if (is.null(fit$index)) NA_integer_ else length(fit$index)
  line("cv", seconds, vectors, mean(as.character(p) == as.character(yte)))
}
