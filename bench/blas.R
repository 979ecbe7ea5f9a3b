# Training on DNA under the three BLAS set-ups, from the classification tables
# of this run: Debian's reference BLAS, OpenBLAS on one thread, OpenBLAS on
# all cores.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else bench_out
tags <- c(system = "reference BLAS (Debian's libblas3)", openblas1 = "OpenBLAS, 1 thread",
          openblas = sprintf("OpenBLAS, all %d cores", parallel::detectCores()))
rows <- list()
for (tag in names(tags)) {
  f <- list.files(dir, pattern = paste0("^Classification_DNA.*-", tag, "\\.csv$"), full.names = TRUE)
  if (!length(f)) next
  t <- utils::read.csv(f[1], stringsAsFactors = FALSE)
  v <- t[grepl("^velbrook \\(initial", t$method), ][1, ]
  secs <- as.numeric(sub(" .*", "", v$time))
  rows[[length(rows) + 1]] <- data.frame(blas = tags[[tag]], velbrook_time = v$time,
                                         seconds = secs, accuracy = v$accuracy, vectors = v$vectors)
}
if (!length(rows)) {
  cat("no DNA classification tables in", dir, "\n")
} else {
  tab <- do.call(rbind, rows)
  ref <- tab$seconds[1]
  tab$speed_up <- sprintf("%.1f", ref / tab$seconds)
  tab$seconds <- NULL
  Sys.unsetenv("VELBROOK_BENCH_TAG")
  print_table("BLAS: velbrook training on DNA (min_delta_log_alpha 1)", tab,
              c("speed_up: against the first row; same data, same settings, results equal up to rounding",
                "(the machine line above is that of this summary; each row's BLAS is in its own table)"))
}
