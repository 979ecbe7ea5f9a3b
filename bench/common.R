# Shared by the bench scripts: timing, the machine line, tables, data sets.
# Nothing here passes or fails on a time: every figure is printed as measured,
# with the peer's figure and the ratio from the same run.

suppressPackageStartupMessages(library(velbrook))
options(width = 250)

bench_quick <- nzchar(Sys.getenv("VELBROOK_BENCH_QUICK"))
bench_out <- Sys.getenv("VELBROOK_BENCH_OUT", file.path(tempdir(), "velbrook-bench"))
dir.create(bench_out, showWarnings = FALSE, recursive = TRUE)

# Elapsed seconds of `expr`, evaluated `repeats` times in the caller's frame
# after a garbage collection each (so that one repeat does not pay for the
# garbage of the one before). Returns median, min and max, and the last value.
time_repeats <- function(expr, repeats = 5L, env = parent.frame()) {
  expr <- substitute(expr)
  t <- numeric(repeats)
  value <- NULL
  for (r in seq_len(repeats)) {
    invisible(gc(FALSE))
    start <- proc.time()[["elapsed"]]
    value <- eval(expr, env)
    t[r] <- proc.time()[["elapsed"]] - start
  }
  structure(list(median = stats::median(t), min = min(t), max = max(t),
                 value = value), class = "bench_timing")
}

# Finer clock for the short kernel figures: the monotonic nanosecond timer
# behind Sys.time() is enough; proc.time() counts whole milliseconds.
time_short <- function(expr, repeats = 11L, env = parent.frame()) {
  expr <- substitute(expr)
  t <- numeric(repeats)
  for (r in seq_len(repeats)) {
    invisible(gc(FALSE))
    start <- Sys.time()
    eval(expr, env)
    t[r] <- as.numeric(Sys.time() - start, units = "secs")
  }
  list(median = stats::median(t), min = min(t), max = max(t))
}

fmt_time <- function(t, unit = c("s", "ms")) {
  unit <- match.arg(unit)
  k <- if (unit == "ms") 1e3 else 1
  digits <- if (unit == "ms") 1 else 2
  sprintf("%s [%s, %s] %s", formatC(k * t$median, format = "f", digits = digits),
          formatC(k * t$min, format = "f", digits = digits),
          formatC(k * t$max, format = "f", digits = digits), unit)
}

blas_name <- function() {
  b <- sessionInfo()$BLAS
  if (!length(b) || !nzchar(b)) b <- extSoftVersion()[["BLAS"]]
  # Under the product census (profile.R) the preloaded library stands in front.
  if (grepl("census", b)) {
    b <- strsplit(Sys.getenv("R_LD_LIBRARY_PATH"), ":")[[1]][1]
    if (is.na(b) || !grepl("openblas", b)) b <- "system BLAS behind the product census"
  }
  threads <- Sys.getenv("OPENBLAS_NUM_THREADS")
  kind <- if (grepl("openblas", b, ignore.case = TRUE)) {
    sprintf("OpenBLAS, %s", if (nzchar(threads)) paste(threads, "thread(s)") else "all cores")
  } else if (grepl("/blas/", b)) "reference BLAS" else "BLAS"
  sprintf("%s (%s)", kind, b)
}

machine_line <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub("^model name\\s*:", "", l))
  }, error = function(e) "unknown processor")
  sprintf("%s; %s, %d cores; %s; %s", format(Sys.Date()), cpu,
          parallel::detectCores(), R.version.string, blas_name())
}

print_table <- function(title, df, note = NULL) {
  cat("\n==", title, "\n")
  cat("   machine:", machine_line(), "\n")
  print(df, row.names = FALSE, right = FALSE)
  if (!is.null(note)) cat(paste0("   ", note, "\n"), sep = "")
  tag <- Sys.getenv("VELBROOK_BENCH_TAG")
  name <- paste0(gsub("[^A-Za-z0-9]+", "_", title), if (nzchar(tag)) paste0("-", tag), ".csv")
  utils::write.csv(df, file.path(bench_out, name), row.names = FALSE)
  invisible(df)
}

ratio <- function(a, b) sprintf("%.2f", a$median / b$median)

# mlbench's DNA as a 3186 x 180 0/1 matrix and the response "n" against the rest
# (rows 1-2000 train, 2001-3186 test: the data set's own partition).
dna_data <- function() {
  data("DNA", package = "mlbench", envir = environment())
  x <- vapply(DNA[, 1:180], function(f) as.numeric(as.character(f)), numeric(nrow(DNA)))
  dimnames(x) <- NULL
  y <- as.numeric(DNA$Class == "n")
  list(x = x, y = y, class = DNA$Class, train = 1:2000, test = 2001:3186)
}

# HouseVotes84 (435 cases, 16 votes): each vote as two indicators, yes and no,
# so that a missing vote is "neither"; response democrat against republican.
votes_data <- function(seed = 1) {
  data("HouseVotes84", package = "mlbench", envir = environment())
  v <- HouseVotes84[, -1]
  x <- do.call(cbind, lapply(v, function(f) cbind(as.numeric(f %in% "y"), as.numeric(f %in% "n"))))
  y <- as.numeric(HouseVotes84$Class == "democrat")
  set.seed(seed)
  train <- sort(sample(nrow(x), 300))
  list(x = x, y = y, train = train, test = setdiff(seq_len(nrow(x)), train))
}

aa_raw <- function(a, b, lambda) {
  if (is.null(b)) .Call(velbrook:::C_vb_kernel, a, NULL, lambda, FALSE)
  else .Call(velbrook:::C_vb_kernel, a, b, lambda, FALSE)
}

# Resident memory of this process in kB from /proc/self/status (VmRSS now,
# VmHWM its peak since the last reset_peak()).
status_kb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l))
}

# Resets VmHWM to the current resident size; FALSE where the system does not
# allow it (the peak figures are then NA).
reset_peak <- function() {
  invisible(gc(FALSE))
  tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}
