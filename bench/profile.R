# Where a training run's time goes. Run under LD_PRELOAD of dgemm_census.so, it
# trains on DNA's training part and prints the run's time; with --report FILE
# it prints the census of products that the preloaded library wrote: calls,
# floating-point operations, time and rate per calling function. What the
# products do not account for is our own code (element loops, copies).
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2 && args[1] == "--report") {
  census <- utils::read.delim(args[2], stringsAsFactors = FALSE)
  run <- utils::read.csv(file.path(bench_out, "profile-run.csv"))
  callers <- system2("c++filt", stdout = TRUE, input = census$caller)
  census$caller <- sub("\\(.*", "", callers)
  census <- census[order(-census$seconds), ]
  keep <- census$seconds >= 0.005 * sum(census$seconds)
  shown <- census[keep, c("routine", "caller", "calls", "gflop", "seconds")]
  shown$share_of_run <- sprintf("%.1f%%", 100 * shown$seconds / run$seconds)
  shown$gflop_per_s <- sprintf("%.1f", shown$gflop / pmax(shown$seconds, 1e-9))
  blas_total <- sum(census$seconds)
  print_table("Profile of a DNA training run (products by calling function)", shown,
              c(sprintf("run: %.2f s for %d iterations (%d vectors); BLAS products %.2f s (%.1f%%), the rest %.2f s",
                        run$seconds, run$iterations, run$vectors, blas_total,
                        100 * blas_total / run$seconds, run$seconds - blas_total),
                "\"dgemm n=1\": a product whose result has one column (it runs at matrix-vector speed)",
                "rows below 0.5% of the products' time are left out"))
} else {
  dna <- dna_data()
  k <- .Call(velbrook:::C_vb_kernel, dna$x[dna$train, ], NULL, 0.505, FALSE)
  start <- proc.time()[["elapsed"]]
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, dna$y[dna$train], 1000L, 1L, 1, 1))
  seconds <- proc.time()[["elapsed"]] - start
  utils::write.csv(data.frame(seconds = seconds, iterations = res$iterations,
                              vectors = length(res$columns)),
                   file.path(bench_out, "profile-run.csv"), row.names = FALSE)
  cat(sprintf("DNA training run (min_delta_log_alpha 1): %.2f s, %d iterations, %d vectors; %s\n",
              seconds, res$iterations, length(res$columns), blas_name()))
}
