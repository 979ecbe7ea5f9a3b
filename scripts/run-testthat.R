# Runs the testthat suite against the installed package and writes the counts
# "passed failed skipped" for the summary line of scripts/test.sh.
#
#   Rscript scripts/run-testthat.R TESTDIR COUNTS [JOBS]
#
# Each test file runs in an R process of its own, JOBS of them at a time (by
# default VELBROOK_TEST_JOBS, else the number of cores it may use), and its output is
# printed whole, in the order of the files, once it ends. A file's process
# starts from a clean session, as under test_dir(): the helper files are
# loaded for each. A process that ends without reporting its results (a
# crash, a killed process) counts as a failure of its file, so one such file
# does not take the rest of the suite with it.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 3L && args[1L] == "--one") {
  # A child: one file, its counts into an RDS file.
  library(testthat)
  library(velbrook)
  res <- as.data.frame(testthat::test_file(args[2L], package = "velbrook",
                                           load_package = "installed",
                                           reporter = "summary",
                                           stop_on_failure = FALSE))
  saveRDS(list(nb = sum(res$nb), failed = sum(res$failed) + sum(res$error),
               skipped = sum(res$skipped)), args[3L])
  quit(status = 0)
}

dir <- normalizePath(args[1L])
counts_file <- args[2L]
# The cores this process may run on (nproc reads the affinity mask, which
# parallel::detectCores() does not: under taskset or a container's CPU set
# it would count every core of the machine).
usable_cores <- function() {
  n <- suppressWarnings(tryCatch(as.integer(system2("nproc", stdout = TRUE, stderr = FALSE)),
                                 error = function(e) NA_integer_))
  if (length(n) != 1L || is.na(n)) n <- parallel::detectCores()
  n
}
jobs <- if (length(args) >= 3L) as.integer(args[3L]) else
  as.integer(Sys.getenv("VELBROOK_TEST_JOBS", usable_cores()))
if (is.na(jobs) || jobs < 1L) jobs <- 1L
files <- list.files(dir, pattern = "^test.*[.][rR]$")
out <- tempfile("velbrook-tests-")
dir.create(out)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L]))
rscript <- file.path(R.home("bin"), "Rscript")

run_file <- function(f) {
  log <- file.path(out, paste0(f, ".log"))
  rds <- file.path(out, paste0(f, ".rds"))
  started <- proc.time()[["elapsed"]]
  status <- system2(rscript, c(shQuote(script), "--one", shQuote(file.path(dir, f)), shQuote(rds)),
                    stdout = log, stderr = log)
  seconds <- proc.time()[["elapsed"]] - started
  counts <- if (file.exists(rds)) readRDS(rds) else NULL
  list(file = f, status = status, seconds = seconds, counts = counts, log = log)
}

# Forked children only start the processes and wait for them; the
# scheduling is dynamic, so a long file does not hold up a queue of others.
results <- if (jobs > 1L && .Platform$OS.type == "unix")
  parallel::mclapply(files, run_file, mc.cores = jobs, mc.preschedule = FALSE) else
  lapply(files, run_file)

passed <- failed <- skipped <- 0
for (r in results) {
  cat(sprintf("== %s (%.1f s)\n", r$file, r$seconds))
  writeLines(readLines(r$log, warn = FALSE))
  if (is.null(r$counts)) {
    cat(sprintf("!! %s: its R process ended (status %s) without reporting results\n",
                r$file, format(r$status)))
    failed <- failed + 1
  } else {
    failed <- failed + r$counts$failed
    skipped <- skipped + r$counts$skipped
    passed <- passed + r$counts$nb - r$counts$failed - r$counts$skipped
  }
}
times <- vapply(results, function(r) r$seconds, double(1))
names(times) <- vapply(results, function(r) r$file, character(1))
cat(sprintf("\n%d test files on %d processes; the longest: %s\n", length(files), jobs,
            paste(sprintf("%s %.0f s", names(sort(-times))[1:min(5, length(times))],
                          sort(times, decreasing = TRUE)[1:min(5, length(times))]),
                  collapse = ", ")))
writeLines(paste(passed, failed, skipped), counts_file)
quit(status = if (failed > 0) 1 else 0)
