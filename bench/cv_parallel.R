# cv.velbrook() on mlbench's DNA (rows 1-2000, the data set's training part)
# on 1, 2 and 4 workers of a PSOCK cluster, and on a multisession plan of 4
# where package future is installed: the time of each (median of the
# repeats, with min and max), the speedup against one worker, and whether
# the result is the serial run's (no cluster, first row) to the last bit
# (the table, the fold results but their times, the coefficients, the
# calibration, the call and the session's next random number). Two
# responses: "n" against the rest (two classes, as bench/common.R's
# dna_data() has it) and the three classes.
# Each worker and the session run on one thread of the BLAS they load
# (bench/run.sh runs this under the reference BLAS). The load of the machine
# (uptime) is printed before and after each configuration: the machine is
# shared, and the figures are only as good as the spare cores were.
#
#   bash bench/run.sh cvpar
#   R_LIBS=build/bench-rlib Rscript bench/cv_parallel.R      # once installed there
#
# VELBROOK_CVPAR_SETS picks the responses (two,three), VELBROOK_CVPAR_REPEATS
# the repeats (2; one with --quick).
bench_dir <- Sys.getenv("VELBROOK_BENCH_DIR", "bench")
source(file.path(bench_dir, "common.R"))

repeats <- as.integer(Sys.getenv("VELBROOK_CVPAR_REPEATS", if (bench_quick) "1" else "2"))
sets <- strsplit(Sys.getenv("VELBROOK_CVPAR_SETS", "two,three"), ",")[[1]]

utils::data("DNA", package = "mlbench", envir = environment())
x <- DNA[1:2000, 1:180]
names(x) <- paste0("V", 1:180)
responses <- list(
  two = factor(ifelse(DNA$Class[1:2000] == "n", "n", "ei/ie"), levels = c("ei/ie", "n")),
  three = DNA$Class[1:2000])

load_line <- function() sub("^.*load average: ", "", system("uptime", intern = TRUE))

# What must not depend on where the fits ran.
outcome <- function(cv) list(
  table = cv$table, folds = cv$folds[setdiff(names(cv$folds), "seconds")], coef = coef(cv),
  calibration = cv$fit$calibration, call = cv$fit$call, after = stats::runif(1))

run_once <- function(y, how) {
  set.seed(2027)
  start <- proc.time()[["elapsed"]]
  cv <- suppressWarnings(cv.velbrook(x, y, cl = how$cl))
  seconds <- proc.time()[["elapsed"]] - start
  list(seconds = seconds, outcome = outcome(cv))
}

ways <- list(list(name = "serial (no cluster)", serial = TRUE),
             list(name = "PSOCK, 1 worker", workers = 1L),
             list(name = "PSOCK, 2 workers", workers = 2L),
             list(name = "PSOCK, 4 workers", workers = 4L))
if (requireNamespace("future", quietly = TRUE) && requireNamespace("future.apply", quietly = TRUE))
  ways[[length(ways) + 1L]] <- list(name = "multisession plan, 4 workers", plan = 4L)

rows <- list()
for (set in sets) {
  y <- responses[[set]]
  base <- NULL
  for (way in ways) {
    before <- load_line()
    how <- list(cl = NULL)
    if (!is.null(way$workers)) {
      how$cl <- parallel::makePSOCKcluster(way$workers)
      parallel::clusterEvalQ(how$cl, suppressPackageStartupMessages(library(velbrook)))
    } else if (!is.null(way$plan)) {
      old_plan <- future::plan(future::multisession, workers = way$plan)
    }
    times <- numeric(repeats)
    same <- TRUE
    for (r in seq_len(repeats)) {
      invisible(gc(FALSE))
      got <- run_once(y, how)
      times[r] <- got$seconds
      if (is.null(base)) base <- list(outcome = got$outcome)
      same <- same && identical(got$outcome, base$outcome)
    }
    if (!is.null(how$cl)) parallel::stopCluster(how$cl)
    else if (!is.null(way$plan)) future::plan(old_plan)
    t <- list(median = stats::median(times), min = min(times), max = max(times))
    if (is.null(base$seconds) && identical(way$workers, 1L)) base$seconds <- t$median
    rows[[length(rows) + 1L]] <- data.frame(
      response = if (set == "two") "n / rest" else "3 classes", run = way$name,
      time = fmt_time(t),
      speedup = if (is.null(base$seconds)) "" else sprintf("%.2f", base$seconds / t$median),
      identical = if (same) "yes" else "NO", load_before = before, load_after = load_line(),
      stringsAsFactors = FALSE)
    cat(sprintf("%s, %s: %s\n", set, way$name, fmt_time(t)))
  }
}
print_table("cv.velbrook on 2000 DNA cases by workers", do.call(rbind, rows),
            note = c(sprintf("%d repeat(s) each, set.seed(2027) before each run; speedup: the 1-worker median over this one's", repeats),
                     "identical: the table, fold results (but times), coefficients, calibration, call and next random number are the serial run's bit for bit",
                     "load: uptime's 1, 5 and 15 minute load averages of the whole machine before and after"))
