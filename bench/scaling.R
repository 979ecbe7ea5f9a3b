# Scaling: velbrook against dlib's rvm_trainer on the same kernel from N = 500
# to 8000, and velbrook alone with candidate subsets up to N = 50,000, on two
# kinds of 0/1 data, with one core and four.
#
# Data. Synthetic: p = 200 features; eight prototypes (four per class), each
# case one of them with 20 % of its features flipped, 5 % of the labels
# flipped. DNA-like: rows of mlbench's DNA ("n" against the rest) drawn with
# replacement, 2 % of their 180 bits flipped; the training rows come from
# DNA's rows 1-2000 and the held-out ones from rows 2001-3186, so that no
# held-out case is a noisy copy of a training case. Held out: 5000 synthetic
# cases, 1186 DNA-like ones. lambda = 0.5 + 1 / p (the R API's default) for
# both trainers; dlib gets the scaled kernel (the raw one underflows for it).
#
# Every fit runs in a child R process of its own (this script with "fit"), so
# that its peak memory is its own: the peak resident size during velbrook()
# (Linux VmHWM, reset through /proc/self/clear_refs) less the resident size
# just before, when the data exist. "peak / basis" divides that by the size
# of the N x M basis. Time is the whole velbrook() call (checks, kernel, run);
# dlib's is its train() alone. dlib runs (time-bounded) in parallel with the
# velbrook fits, each on one core.
#
#   Rscript bench/scaling.R                 the tables (bench/run.sh runs it)
#   Rscript bench/scaling.R fit KIND N CANDIDATES
#     one fit: KIND synthetic|dna, CANDIDATES default|all|<count>|random<count>
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

synthetic <- function(n, seed, p = 200L) {
  set.seed(99)
  protos <- matrix(stats::rbinom(8 * p, 1, 0.5), 8)
  set.seed(seed)
  which_proto <- sample(8L, n, replace = TRUE)
  x <- protos[which_proto, ]
  flip <- matrix(stats::runif(n * p) < 0.2, n)
  x[flip] <- 1 - x[flip]
  y <- which_proto <= 4L
  noisy <- stats::runif(n) < 0.05
  y[noisy] <- !y[noisy]
  storage.mode(x) <- "double"
  list(x = x, y = factor(y, levels = c(FALSE, TRUE)))
}

dna_like <- function(n, seed, rows) {
  d <- dna_data()
  set.seed(seed)
  r <- sample(rows, n, replace = TRUE)
  x <- d$x[r, ]
  flip <- matrix(stats::runif(length(x)) < 0.02, nrow(x))
  x[flip] <- 1 - x[flip]
  list(x = x, y = factor(d$y[r] == 1, levels = c(FALSE, TRUE)))
}

problem <- function(kind, n) {
  if (kind == "synthetic") list(train = synthetic(n, n), test = synthetic(5000L, 1L))
  else list(train = dna_like(n, n, 1:2000), test = dna_like(1186L, 1L, 2001:3186))
}

status_kb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l))
}

# ---------------------------------------------------------------- one fit
args <- commandArgs(TRUE)
if (length(args) && args[1] == "fit") {
  kind <- args[2]
  n <- as.integer(args[3])
  how <- args[4]
  route <- if (length(args) >= 5L) args[5] else "x"
  d <- problem(kind, n)
  # The basis route: the caller's own precomputed kernel, made before the
  # measurement starts (then it is the caller's data).
  basis <- if (route == "basis")
    aa_kernel(d$train$x, lambda = 0.5 + 1 / ncol(d$train$x), scaled = TRUE)
  candidates <- if (how == "default") NULL
                else if (how == "all") "all"
                else if (startsWith(how, "random")) {
                  set.seed(7)
                  sort(sample(n, as.integer(sub("random", "", how))))
                } else as.integer(how)
  invisible(gc(FALSE))
  can_reset <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  before <- status_kb("VmRSS")
  start <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(
    if (route == "basis") velbrook(y = d$train$y, basis = basis)
    else velbrook(d$train$x, d$train$y, candidates = candidates))
  seconds <- proc.time()[["elapsed"]] - start
  peak_mb <- if (can_reset) (status_kb("VmHWM") - before) / 1024 else NA
  m <- if (route == "basis") ncol(basis) else if (is.null(fit$candidates)) n
       else length(fit$candidates$index)
  accuracy <- if (route == "basis") NA
              else mean(predict(fit, d$test$x, type = "class") == d$test$y)
  cat(sprintf("seconds=%.3f iterations=%d vectors=%d accuracy=%.4f M=%d peak_mb=%.1f basis_mb=%.1f\n",
              seconds, fit$runs$iterations[1], length(fit$index), accuracy, m, peak_mb,
              as.numeric(n) * m * 8 / 2^20))
  quit(save = "no")
}

# ------------------------------------------------------------ the tables
script <- file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "scaling.R")
rscript <- file.path(R.home("bin"), "Rscript")
dlib <- Sys.getenv("VELBROOK_BENCH_DLIB")
dlib_limit <- as.numeric(Sys.getenv("VELBROOK_BENCH_DLIB_LIMIT", if (bench_quick) "120" else "300"))
has_taskset <- nzchar(Sys.which("taskset"))
four_cores <- Sys.getenv("VELBROOK_BENCH_CORES", "0-3")

parse_kv <- function(line) {
  kv <- strsplit(strsplit(trimws(tail(line, 1)), " ")[[1]], "=")
  stats::setNames(suppressWarnings(as.numeric(vapply(kv, `[`, "", 2))), vapply(kv, `[`, "", 1))
}

# One velbrook fit in a child process: 1 thread, or `cores` threads pinned to
# the cores `four_cores` names.
child_fit <- function(kind, n, how, threads = 1L, memory = FALSE, route = "x") {
  # For the memory figures a fixed allocation threshold makes every large
  # block fresh pages of its own, so that the peak counts each array (glibc's
  # moving threshold lets a fit reuse pages freed while its data were made,
  # which hides arrays below 32 MB). Not for the timings: it costs time.
  env <- c(paste0("OPENBLAS_NUM_THREADS=", threads),
           if (memory) "MALLOC_MMAP_THRESHOLD_=131072")
  cmd <- rscript
  cargs <- c(script, "fit", kind, n, how, route)
  if (threads > 1L && has_taskset) {
    cargs <- c("-c", four_cores, rscript, cargs)
    cmd <- "taskset"
  }
  out <- suppressWarnings(system2(cmd, cargs, env = env, stdout = TRUE, stderr = FALSE))
  if (!length(out) || !grepl("^seconds=", tail(out, 1))) return(NULL)
  parse_kv(out)
}

repeated_fit <- function(kind, n, how, reps, threads = 1L, memory = FALSE) {
  runs <- Filter(Negate(is.null), lapply(seq_len(reps), function(r)
    child_fit(kind, n, how, threads, memory)))
  if (!length(runs)) return(NULL)
  secs <- vapply(runs, `[[`, 0, "seconds")
  out <- runs[[1]]
  out[["seconds"]] <- stats::median(secs)
  out[["min"]] <- min(secs)
  out[["max"]] <- max(secs)
  out
}

write_problem <- function(x, y, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(c(nrow(x), ncol(x), as.double(x), as.double(y == "TRUE")), con)
}

# dlib on one problem, bounded by `dlib_limit` seconds (NULL: not finished).
dlib_fit <- function(kind, n) {
  d <- problem(kind, n)
  train_file <- tempfile(fileext = ".bin")
  test_file <- tempfile(fileext = ".bin")
  on.exit(unlink(c(train_file, test_file)))
  write_problem(d$train$x, d$train$y, train_file)
  write_problem(d$test$x, d$test$y, test_file)
  lambda <- 0.5 + 1 / ncol(d$train$x)
  started <- proc.time()[["elapsed"]]
  out <- suppressWarnings(system2("timeout", c(dlib_limit, dlib, "class", "aa-scaled", lambda,
                                               train_file, test_file),
                                  stdout = TRUE, stderr = FALSE))
  if (!length(out) || !grepl("^seconds=", tail(out, 1)))
    return(c(seconds = NA, vectors = NA, accuracy = NA,
             elapsed = proc.time()[["elapsed"]] - started))
  parse_kv(out)
}

kinds <- c("synthetic", "dna")
sizes <- if (bench_quick) c(500L, 1000L, 2000L) else c(500L, 1000L, 2000L, 4000L, 8000L)
# The square basis is fitted where it takes minutes at most.
full_limit <- if (bench_quick) 2000L else 4000L
# DNA-like data keeps adding vectors as N grows (noisy copies of 2000 rows),
# so its large runs stop at 16,000 cases.
large <- list(synthetic = if (bench_quick) c(8000L, 16000L) else c(8000L, 16000L, 32000L, 50000L),
              dna = if (bench_quick) 8000L else c(8000L, 16000L))
have_dlib <- nzchar(dlib) && file.exists(dlib)

# dlib in a forked process of its own, three problems at a time, while the
# velbrook fits run here one after the other.
dlib_jobs <- expand.grid(n = sizes, kind = kinds, stringsAsFactors = FALSE)
dlib_job <- if (have_dlib) parallel::mcparallel(
  parallel::mclapply(seq_len(nrow(dlib_jobs)), function(i)
    dlib_fit(dlib_jobs$kind[i], dlib_jobs$n[i]), mc.cores = 3L, mc.preschedule = FALSE))

# ---- velbrook against dlib
rows <- list()
for (kind in kinds) for (n in sizes) {
  reps <- if (n <= 2000L) 3L else 1L
  v <- repeated_fit(kind, n, "default", reps)
  full <- if (v[["M"]] == n) v else if (n <= full_limit) repeated_fit(kind, n, "all", 1L)
          else c(seconds = NA, accuracy = NA, vectors = NA)
  rows[[length(rows) + 1L]] <- data.frame(
    data = kind, N = n, M = v[["M"]], seconds = v[["seconds"]], iterations = v[["iterations"]],
    vectors = v[["vectors"]], accuracy = v[["accuracy"]],
    full_seconds = full[["seconds"]], full_accuracy = full[["accuracy"]], full_vectors = full[["vectors"]])
}
versus <- do.call(rbind, rows)
dlib_rows <- if (have_dlib) parallel::mccollect(dlib_job)[[1]] else NULL
versus$dlib_seconds <- NA_real_
versus$dlib_vectors <- NA_real_
versus$dlib_accuracy <- NA_real_
if (!is.null(dlib_rows)) for (i in seq_len(nrow(dlib_jobs))) {
  r <- dlib_rows[[i]]
  if (!is.numeric(r)) next
  at <- versus$data == dlib_jobs$kind[i] & versus$N == dlib_jobs$n[i]
  versus$dlib_seconds[at] <- r[["seconds"]]
  versus$dlib_vectors[at] <- r[["vectors"]]
  versus$dlib_accuracy[at] <- r[["accuracy"]]
}
versus$vs_dlib <- ifelse(is.na(versus$dlib_seconds),
                         sprintf("< %.3f", versus$seconds / dlib_limit),
                         sprintf("%.3f", versus$seconds / versus$dlib_seconds))

exponent <- function(t, n) {
  ok <- is.finite(t) & t > 0
  if (sum(ok) < 2L) return(NA_real_)
  unname(stats::coef(stats::lm(log(t[ok]) ~ log(n[ok])))[2])
}
fmt <- function(df, digits) {
  for (col in names(digits)) df[[col]] <- formatC(df[[col]], format = "f", digits = digits[[col]])
  df
}
exps <- vapply(kinds, function(k) {
  t <- versus[versus$data == k, ]
  c(velbrook = exponent(t$seconds, t$N), full = exponent(t$full_seconds, t$N),
    dlib = exponent(t$dlib_seconds, t$N))
}, numeric(3))
print_table(
  "Scaling against dlib rvm_trainer (velbrook() with its defaults, one thread each)",
  fmt(versus, c(seconds = 2, accuracy = 4, full_seconds = 2,
                full_accuracy = 4, dlib_seconds = 2, dlib_accuracy = 4)),
  c(sprintf("M: candidates of the default rule (every case up to %d, then %d spread over the data); full_*: candidates = \"all\" (the square basis, fitted up to N = %d)",
            velbrook:::default_candidate_threshold, velbrook:::default_candidate_count, full_limit),
    sprintf("dlib stopped after %g s where its figures are NA (ratio then an upper bound); velbrook median of 3 runs up to N = 2000, else 1",
            dlib_limit),
    paste0("fitted exponents of time ~ N^k: ", paste(vapply(kinds, function(k)
      sprintf("%s: velbrook %.2f, square basis %.2f, dlib %.2f", k, exps["velbrook", k],
              exps["full", k], exps["dlib", k]), ""), collapse = "; "))))

# ---- memory: the square basis (both routes) and 500 candidates, both kinds
memory_cases <- rbind(
  expand.grid(n = if (bench_quick) 2000L else c(2000L, 4000L), how = "all",
              route = c("x", "basis"), stringsAsFactors = FALSE),
  expand.grid(n = if (bench_quick) 16000L else c(16000L, 50000L), how = "500",
              route = "x", stringsAsFactors = FALSE))
rows <- list()
for (kind in kinds) for (i in seq_len(nrow(memory_cases))) {
  cs <- memory_cases[i, ]
  # DNA-like data keeps adding vectors as N grows (see above): a run on
  # 50,000 of its cases took 15 minutes (783 iterations, 341 vectors), so it
  # stops at 16,000 here too.
  if (kind == "dna" && cs$n > 16000L) next
  r <- child_fit(kind, cs$n, cs$how, 1L, memory = TRUE, route = cs$route)
  if (is.null(r)) next
  rows[[length(rows) + 1L]] <- data.frame(
    data = kind,
    route = if (cs$route == "x") "velbrook(x, y)" else "velbrook(y = y, basis = K)",
    N = cs$n, M = r[["M"]], vectors = r[["vectors"]],
    basis_MB = r[["basis_mb"]], peak_MB = r[["peak_mb"]],
    peak_over_basis = r[["peak_mb"]] / r[["basis_mb"]])
}
print_table("Peak memory of a fit against its N x M basis (one thread)",
            fmt(do.call(rbind, rows), c(basis_MB = 1, peak_MB = 1, peak_over_basis = 2)),
            c("peak: resident memory the velbrook() call adds beyond the caller's data (x, or x and the basis K made beforehand); goal: at most 2 copies of the basis",
              "x route: one basis (kernel columns and the constant), which a single run scales in place; then N x m and M x m work arrays of the run (m: model size)",
              "basis route: the caller's K and the constant column make a basis of the R API's own (one copy of K), which a single run scales in place; the classes of a one-against-the-rest fit share one basis, which each run copies"))

# ---- spread-out against random candidates
cmp_sizes <- if (bench_quick) 2000L else c(2000L, 8000L)
rows <- list()
for (kind in kinds) for (n in cmp_sizes) for (m in c(250L, 1000L)) {
  for (how in c(as.character(m), paste0("random", m))) {
    v <- repeated_fit(kind, n, how, 1L)
    rows[[length(rows) + 1L]] <- data.frame(
      data = kind, N = n, M = m, selection = if (startsWith(how, "random")) "random" else "spread",
      seconds = v[["seconds"]], iterations = v[["iterations"]], vectors = v[["vectors"]],
      accuracy = v[["accuracy"]])
  }
}
print_table("Candidate selection: spread over the data (farthest-point, Hamming) against random",
            fmt(do.call(rbind, rows), c(seconds = 2, accuracy = 4)),
            "one thread; random: sample(N, M) with seed 7")

# ---- large N with the default candidates, one thread and four cores
rows <- list()
for (kind in kinds) for (n in large[[kind]]) {
  one <- if (kind == "dna" && n > 8000L) c(seconds = NA) else repeated_fit(kind, n, "default", 1L, 1L)
  four <- repeated_fit(kind, n, "default", 1L, 4L)
  mem <- repeated_fit(kind, n, "default", 1L, 4L, memory = TRUE)
  rows[[length(rows) + 1L]] <- data.frame(
    data = kind, N = n, M = four[["M"]], seconds_1_thread = one[["seconds"]],
    seconds_4_cores = four[["seconds"]], iterations = four[["iterations"]],
    vectors = four[["vectors"]], accuracy = four[["accuracy"]],
    peak_MB = mem[["peak_mb"]], basis_MB = mem[["basis_mb"]],
    peak_over_basis = mem[["peak_mb"]] / mem[["basis_mb"]])
}
big <- do.call(rbind, rows)
big_exps <- vapply(kinds, function(k) {
  t <- big[big$data == k, ]
  c(one = exponent(t$seconds_1_thread, t$N), four = exponent(t$seconds_4_cores, t$N))
}, numeric(2))
print_table(
  "Large N with candidate subsets (velbrook() defaults)",
  fmt(big, c(seconds_1_thread = 1, seconds_4_cores = 1, accuracy = 4, peak_MB = 0, basis_MB = 0,
             peak_over_basis = 2)),
  c(sprintf("four cores: OPENBLAS_NUM_THREADS=4%s", if (has_taskset) sprintf(", taskset -c %s", four_cores) else " (taskset missing: not pinned)"),
    paste0("fitted exponents of time ~ N^k: ", paste(vapply(kinds, function(k)
      sprintf("%s: one thread %.2f, four cores %.2f", k, big_exps["one", k], big_exps["four", k]), ""),
      collapse = "; "))))
