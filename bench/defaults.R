# Held-out accuracy, relevance vectors and time of a DNA fit against the two
# stopping controls, min_delta_log_alpha and max_iterations: the curve behind
# the R API's defaults.
#
# Training is deterministic and the stopping rule on min_delta_log_alpha only
# ever ends a run, so a run limited to L iterations is the first L iterations
# of the run with a larger limit, and a run with threshold c follows the run
# with threshold 0 until the iteration at which c ends it. The curve therefore
# needs one run per limit (threshold 0) and one per threshold (limit 3000),
# run side by side in separate single-threaded processes.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

dna <- dna_data()
lambda <- 0.505
limits <- if (bench_quick) c(50L, 100L, 200L, 400L) else
  c(50L, 75L, 100L, 150L, 200L, 300L, 500L, 1000L, 2000L)
thresholds <- if (bench_quick) c(2, 1, 0.1) else c(3, 2, 1.5, 1, 0.5, 0.3, 0.1, 0.01, 1e-3)
cap <- if (bench_quick) 600L else 3000L

ktrain <- .Call(velbrook:::C_vb_kernel, dna$x[dna$train, ], NULL, lambda, TRUE)
ktest <- .Call(velbrook:::C_vb_kernel, dna$x[dna$test, ], dna$x[dna$train, ], lambda, TRUE)
ytrain <- dna$y[dna$train]
ytest <- dna$y[dna$test]

one_run <- function(limit, threshold) {
  start <- proc.time()[["elapsed"]]
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, ktrain, ytrain, as.integer(limit), 1L, 1, threshold))
  seconds <- proc.time()[["elapsed"]] - start
  eta <- ktest[, res$columns, drop = FALSE] %*% res$weights
  data.frame(min_delta_log_alpha = threshold, max_iterations = limit,
             iterations = res$iterations, converged = res$converged,
             vectors = length(res$columns), accuracy = mean((eta > 0) == (ytest == 1)),
             seconds = seconds)
}

jobs <- c(lapply(limits, function(l) list(limit = l, threshold = 0)),
          lapply(thresholds, function(t) list(limit = cap, threshold = t)))
workers <- max(1L, min(length(jobs), parallel::detectCores() %/% 2L, 8L))
rows <- parallel::mclapply(jobs, function(j) one_run(j$limit, j$threshold),
                           mc.cores = workers, mc.preschedule = FALSE)
failed <- vapply(rows, inherits, logical(1), "try-error")
if (any(failed)) stop("a run of the curve failed: ", as.character(rows[[which(failed)[1]]]))
curve <- do.call(rbind, rows)
curve$accuracy <- sprintf("%.4f", curve$accuracy)
curve$seconds <- sprintf("%.1f", curve$seconds)

print_table("Stopping controls: DNA, lambda 0.505 (scaled kernel), Bernoulli", curve,
            c("rows with min_delta_log_alpha 0 stop only on the iteration limit (or when no action gains);",
              sprintf("rows with a threshold run to it, with at most %d iterations;", cap),
              sprintf("%d runs side by side, one thread each: times are comparable with each other", workers),
              "but a little slower than a run alone."))
