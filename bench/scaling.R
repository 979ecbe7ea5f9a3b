# Training time against N for both likelihoods on synthetic 0/1 data, the
# fitted exponent (time ~ N^k), and the peak memory of each run against the
# size of its N x N basis.
#
# Data: p = 100 features; each case is one of four prototypes with 8 % of its
# features flipped. Bernoulli: the class of the prototype (two per class), 5 %
# of labels flipped. Gaussian: the prototype's number (0 to 3) plus noise of
# standard deviation 0.3. lambda = 0.5 + 0.5 / p.
#
# Peak memory is the process's peak resident size during the run (Linux
# VmHWM, reset through /proc/self/clear_refs just before the run) less its
# resident size at that moment, when the basis already exists: it is what the
# training run itself adds.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

sizes <- if (bench_quick) c(500L, 1000L, 1500L) else c(500L, 1000L, 1500L, 2000L, 2500L, 3000L)
max_iterations <- as.integer(Sys.getenv("VELBROOK_BENCH_MAX_ITERATIONS", "1000"))
# The suggested defaults: 1 for the Bernoulli likelihood, 1e-3 for the Gaussian
# one, whose iterations are cheap.
min_delta <- c(bernoulli = as.numeric(Sys.getenv("VELBROOK_BENCH_MIN_DELTA", "1")), gaussian = 1e-3)
p <- 100L
lambda <- 0.5 + 0.5 / p

synthetic <- function(n, seed) {
  set.seed(seed)
  protos <- matrix(stats::rbinom(4 * p, 1, 0.5), 4)
  which_proto <- sample(4, n, replace = TRUE)
  x <- protos[which_proto, ]
  flip <- matrix(stats::runif(n * p) < 0.08, n)
  x[flip] <- 1 - x[flip]
  y_class <- as.numeric(which_proto %in% c(1, 2))
  noisy <- stats::runif(n) < 0.05
  y_class[noisy] <- 1 - y_class[noisy]
  y_real <- (which_proto - 1) + stats::rnorm(n, 0, 0.3)
  storage.mode(x) <- "double"
  list(x = x, y_class = y_class, y_real = y_real)
}

status_kb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l))
}
can_reset_peak <- tryCatch({
  cat("5", file = "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)

one_run <- function(k, y, likelihood) {
  invisible(gc(FALSE))
  if (can_reset_peak) cat("5", file = "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  start <- proc.time()[["elapsed"]]
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, y, max_iterations, likelihood,
                 if (likelihood == 0L) 0.1 * stats::sd(y) else 1,
                 min_delta[[if (likelihood == 0L) "gaussian" else "bernoulli"]]))
  seconds <- proc.time()[["elapsed"]] - start
  peak <- if (can_reset_peak) (status_kb("VmHWM") - before) * 1024 else NA
  list(seconds = seconds, peak = peak, iterations = res$iterations, vectors = length(res$columns),
       ok = isTRUE(res$ok))
}

rows <- list()
for (n in sizes) {
  d <- synthetic(n, n)
  k <- .Call(velbrook:::C_vb_kernel, d$x, NULL, lambda, TRUE)
  basis_bytes <- as.numeric(n) * n * 8
  for (lik in c("bernoulli", "gaussian")) {
    y <- if (lik == "bernoulli") d$y_class else d$y_real
    r <- one_run(k, y, if (lik == "bernoulli") 1L else 0L)
    rows[[length(rows) + 1]] <- data.frame(
      likelihood = lik, N = n, seconds = r$seconds, iterations = r$iterations,
      vectors = r$vectors, ms_per_iteration = 1e3 * r$seconds / r$iterations,
      basis_MB = basis_bytes / 2^20, peak_MB = r$peak / 2^20,
      peak_over_basis = r$peak / basis_bytes)
  }
  rm(k)
}
tab <- do.call(rbind, rows)
fits <- lapply(split(tab, tab$likelihood), function(t) {
  c(total = unname(stats::coef(stats::lm(log(seconds) ~ log(N), t))[2]),
    per_iteration = unname(stats::coef(stats::lm(log(ms_per_iteration) ~ log(N), t))[2]))
})
shown <- tab
shown$seconds <- sprintf("%.2f", shown$seconds)
shown$ms_per_iteration <- sprintf("%.2f", shown$ms_per_iteration)
shown$basis_MB <- sprintf("%.1f", shown$basis_MB)
shown$peak_MB <- sprintf("%.1f", shown$peak_MB)
shown$peak_over_basis <- sprintf("%.2f", shown$peak_over_basis)
print_table("Scaling: training time and peak memory against N (synthetic 0/1, p = 100)", shown,
            c(sprintf("fitted exponent of time ~ N^k: Bernoulli k = %.2f (per iteration %.2f), Gaussian k = %.2f (per iteration %.2f)",
                      fits$bernoulli[["total"]], fits$bernoulli[["per_iteration"]],
                      fits$gaussian[["total"]], fits$gaussian[["per_iteration"]]),
              "a run that reaches max_iterations makes the total exponent that of the iteration cost alone",
              sprintf("max_iterations %d, min_delta_log_alpha %g (Bernoulli) and %g (Gaussian); peak = resident memory the run adds%s",
                      max_iterations, min_delta[["bernoulli"]], min_delta[["gaussian"]],
                      if (can_reset_peak) "" else " (not measurable here: /proc/self/clear_refs refused)")))
