# Wide binary data: training time and held-out accuracy against the number of
# features p at fixed N, on the scaled kernel (the raw one underflows from
# p of about 1000 on), with lambda = 0.5 + 2 / p.
#
# Data (seeded): fingerprint-like cases, 600 for training and 400 held out;
# every bit is set with probability 0.2, except that a tenth of the bits are
# set with probability 0.3 in class 1 and 0.1 in class 0.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

widths <- if (bench_quick) c(256L, 2048L) else c(256L, 1024L, 2048L, 4096L)
n_train <- 600L
n_test <- 400L
max_iterations <- as.integer(Sys.getenv("VELBROOK_BENCH_MAX_ITERATIONS", "1000"))
min_delta <- as.numeric(Sys.getenv("VELBROOK_BENCH_MIN_DELTA", "1e-3"))

fingerprints <- function(n, p, seed) {
  set.seed(seed)
  y <- as.double(stats::rbinom(n, 1, 0.5))
  informative <- seq_len(p %/% 10)
  rate <- matrix(0.2, n, p)
  rate[y == 1, informative] <- 0.3
  rate[y == 0, informative] <- 0.1
  x <- matrix(as.double(stats::runif(n * p) < rate), n)
  list(x = x, y = y)
}

rows <- list()
for (p in widths) {
  d <- fingerprints(n_train + n_test, p, p)
  tr <- seq_len(n_train)
  te <- n_train + seq_len(n_test)
  lambda <- 0.5 + 2 / p
  tk <- time_short(.Call(velbrook:::C_vb_kernel, d$x[tr, ], NULL, lambda, TRUE), 5L)
  start <- proc.time()[["elapsed"]]
  k <- .Call(velbrook:::C_vb_kernel, d$x[tr, ], NULL, lambda, TRUE)
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, d$y[tr], max_iterations, 1L, 1, min_delta))
  seconds <- proc.time()[["elapsed"]] - start
  kt <- .Call(velbrook:::C_vb_kernel, d$x[te, ], d$x[tr, ], lambda, TRUE)
  eta <- kt[, res$columns, drop = FALSE] %*% res$weights
  raw_top <- max(lambda, 1 - lambda)^p
  rows[[length(rows) + 1]] <- data.frame(
    p = p, lambda = sprintf("%.5f", lambda), kernel_ms = sprintf("%.1f", 1e3 * tk$median),
    train_seconds = sprintf("%.2f", seconds), iterations = res$iterations,
    vectors = length(res$columns),
    accuracy = sprintf("%.4f", mean((eta > 0) == (d$y[te] == 1))),
    raw_kernel_diagonal = format(raw_top, digits = 3))
}
print_table(sprintf("Wide binary data: N = %d train / %d test, scaled kernel", n_train, n_test),
            do.call(rbind, rows),
            c("raw_kernel_diagonal: lambda^p, the largest raw entry (below 2.2e-308 it is subnormal or 0)",
              sprintf("max_iterations %d, min_delta_log_alpha %g", max_iterations, min_delta)))
