# Wide sparse binary data given as a dgCMatrix: velbrook's sparse route (the
# kernel, the defaults' pair counts and the candidates counted on the stored
# ones) against its dense route on the same cases as a dense 0/1 matrix,
# where that fits in memory, and against glmnet on the same dgCMatrix.
#
#   Rscript bench/sparse.R            every case, each in a child process
#   Rscript bench/sparse.R one METHOD N P   one case (what the children run)
#
# Data (seeded, made sparse from the start: no dense matrix is ever made for
# the sparse route or for glmnet): N training and 2000 held-out cases of P
# 0/1 features, every feature set in 1 % of the cases except ten
# informative ones set in 30 %; the class is whether the first five
# informative features outnumber the other five, plus Gaussian noise of sd
# 0.7. velbrook runs its defaults (velbrook(x, y)); glmnet is cv.glmnet(x, y,
# family = "binomial", nfolds = 5) at lambda.min, a lasso path chosen by
# 5-fold deviance. Time: elapsed seconds of the fit alone (for the dense
# route, not the making of the dense matrix). Memory: the peak resident
# size of the child process (/usr/bin/time -v: data, fit and prediction
# together) and R's largest heap during the fit (gc()'s "max used"); the
# dense route's peak includes its dense matrix, as a caller of that route
# holds it. Each child runs alone, with at most 3 OpenMP threads.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

n_test <- 2000L
density <- 0.01
# The dense route is run where its dense doubles take at most this much
# (the machine is shared: every child stays well under 6 GB).
dense_budget <- 2^30 * as.numeric(Sys.getenv("VELBROOK_BENCH_SPARSE_DENSE_GB", "2"))

sparse_data <- function(n, p, seed) {
  set.seed(seed)
  rows <- n + n_test
  informative <- 10L
  noise <- p - informative
  # Positions of the ones of the noise features, drawn without replacement
  # as cell numbers of the rows x noise block, then those of the ten.
  cells <- sample.int(rows * noise, round(rows * noise * density))
  inf_cells <- which(stats::runif(rows * informative) < 0.3)
  i <- c((inf_cells - 1L) %% rows, (cells - 1L) %% rows) + 1L
  j <- c((inf_cells - 1L) %/% rows + 1L, (cells - 1L) %/% rows + 1L + informative)
  x <- Matrix::sparseMatrix(i = i, j = j, x = 1, dims = c(rows, p))
  rm(cells, i, j)
  inf <- as.matrix(x[, seq_len(informative)])
  score <- rowSums(inf[, 1:5]) - rowSums(inf[, 6:10]) + stats::rnorm(rows, sd = 0.7)
  y <- factor(ifelse(score > 0, "yes", "no"))
  train <- seq_len(n)
  list(x = x[train, ], y = y[train], x_test = x[-train, ], y_test = y[-train])
}

one_case <- function(method, n, p) {
  suppressPackageStartupMessages(library(Matrix))
  d <- sparse_data(n, p, seed = n + p)
  gc(reset = TRUE)
  start <- proc.time()[["elapsed"]]
  if (method == "velbrook-sparse") {
    fit <- suppressWarnings(velbrook(d$x, d$y))
    seconds <- proc.time()[["elapsed"]] - start
    heap <- sum(gc()[, 6L])
    pred <- predict(fit, d$x_test, type = "class")
    extra <- sprintf("%s: %d vectors, lambda %.5f", fit$kernel$columns, length(fit$index),
                     fit$kernel$lambda)
  } else if (method == "velbrook-dense") {
    dense <- as.matrix(d$x)
    d$x <- NULL
    gc(reset = TRUE)
    start <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(velbrook(dense, d$y))
    seconds <- proc.time()[["elapsed"]] - start
    heap <- sum(gc()[, 6L])
    # New cases as the dgCMatrix (the same predictions; no dense test matrix).
    pred <- predict(fit, d$x_test, type = "class")
    extra <- sprintf("%s: %d vectors, lambda %.5f", fit$kernel$columns, length(fit$index),
                     fit$kernel$lambda)
  } else if (method == "glmnet") {
    set.seed(1)
    fit <- glmnet::cv.glmnet(d$x, d$y, family = "binomial", nfolds = 5)
    seconds <- proc.time()[["elapsed"]] - start
    heap <- sum(gc()[, 6L])
    pred <- factor(predict(fit, d$x_test, s = "lambda.min", type = "class"),
                   levels = levels(d$y))
    extra <- sprintf("%d nonzero coefficients", fit$nzero[fit$index["min", 1L]])
  } else {
    stop("unknown method ", method)
  }
  cat(sprintf("RESULT\t%s\t%d\t%d\t%.3f\t%.1f\t%.4f\t%s\n", method, n, p, seconds, heap,
              mean(as.character(pred) == as.character(d$y_test)), extra))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "one") {
  one_case(args[2L], as.integer(args[3L]), as.integer(args[4L]))
  quit(save = "no")
}

shapes <- if (bench_quick) {
  list(c(1000, 10000), c(2000, 100000))
} else {
  # N at most p / 2, where the default fit is the kernel's alone: above it
  # the default offers every column as a feature beside the kernel, whose
  # basis holds those columns dense on either route.
  list(c(1000, 10000), c(5000, 10000), c(1000, 100000), c(10000, 100000))
}
script <- normalizePath(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "sparse.R"))
rows <- list()
for (shape in shapes) {
  n <- shape[1L]
  p <- shape[2L]
  dense_bytes <- 8 * n * p
  methods <- c("velbrook-sparse", if (dense_bytes <= dense_budget) "velbrook-dense", "glmnet")
  for (method in methods) {
    log <- tempfile()
    out <- suppressWarnings(system2(
      "/usr/bin/time", c("-v", "env", "OMP_NUM_THREADS=3", "Rscript", shQuote(script), "one",
                         method, n, p), stdout = TRUE, stderr = log))
    err <- readLines(log)
    peak_kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", err, value = TRUE)))
    res <- grep("^RESULT\t", out, value = TRUE)
    if (length(res) != 1L) {
      cat(out, tail(err, 20L), sep = "\n")
      rows[[length(rows) + 1L]] <- data.frame(N = n, p = p, method = method, fit_s = NA,
                                              peak_process_MB = NA, R_heap_MB = NA,
                                              accuracy = NA, dense_matrix_MB = dense_bytes / 2^20,
                                              model = "failed")
      next
    }
    f <- strsplit(res, "\t")[[1L]]
    rows[[length(rows) + 1L]] <- data.frame(
      N = n, p = p, method = method, fit_s = sprintf("%.2f", as.numeric(f[5L])),
      peak_process_MB = sprintf("%.0f", peak_kb / 1024), R_heap_MB = f[6L],
      accuracy = f[7L], dense_matrix_MB = sprintf("%.0f", dense_bytes / 2^20), model = f[8L])
  }
  unlink(log)
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(bench_out, "sparse.csv"), row.names = FALSE)
print_table(sprintf("Wide sparse 0/1 data (%.0f %% ones), %d held-out cases: velbrook on the dgCMatrix, on its dense matrix, glmnet on the dgCMatrix",
                    100 * density, n_test), tab,
            c("fit_s: elapsed seconds of the fit; peak_process_MB: the child's peak resident size (data, fit, prediction)",
              "R_heap_MB: R's largest heap during the fit; dense_matrix_MB: the N x p dense doubles the dense route needs",
              sprintf("velbrook-dense only where the dense matrix takes at most %.0f GB; glmnet: cv.glmnet(family = \"binomial\", nfolds = 5), lambda.min",
                      dense_budget / 2^30)))
