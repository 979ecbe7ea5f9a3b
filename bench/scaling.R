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
# cases, 1186 DNA-like ones. velbrook() runs with its defaults (lambda from
# the data); dlib gets lambda = 0.5 + 1 / p and the scaled kernel (the raw one
# underflows for it).
#
# Against dlib, the sizes where one training draw's noise is as large as the
# differences (N <= 2000) are fitted on several draws (seeds N, N + 1, ...;
# the held-out cases stay the same), both trainers on the same draws; the
# table gives means and spreads over the draws and the paired differences.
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
#     one fit: KIND synthetic|dna|dna3 (DNA-like, three classes), CANDIDATES default|all|<count>|random<count>,
#     (or kernel: the default candidates and the kernel columns alone),
#     on training draw VELBROOK_SCALING_DRAW (1 unless set)
#
# VELBROOK_SCALING_PARTS picks tables (comma-separated: versus, memory,
# selection, large; all of them when unset; million, 10^5 to 10^6 cases, and
# refresh, the defaults from 500 to 4000 cases on several draws against a
# baseline build (VELBROOK_SCALING_BASELINE, a library), and gram, regression
# with and without velbrook_control(candidate_gram), only when named:
# VELBROOK_SCALING_PARTS=million bash bench/run.sh scaling) and VELBROOK_SCALING_LARGE the
# rows of the large-N table ("dna:16000,synthetic:50000"; all when unset), for
# a quick look at one figure, e.g.
#   VELBROOK_SCALING_PARTS=memory,large VELBROOK_SCALING_LARGE=dna:16000 bash bench/run.sh scaling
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

# `classes` 3: DNA's three classes (a one-against-the-rest fit), else "n"
# against the rest.
dna_like <- function(n, seed, rows, classes = 2L) {
  d <- dna_data()
  set.seed(seed)
  r <- sample(rows, n, replace = TRUE)
  x <- d$x[r, ]
  flip <- matrix(stats::runif(length(x)) < 0.02, nrow(x))
  x[flip] <- 1 - x[flip]
  list(x = x, y = if (classes == 3L) droplevels(d$class[r])
                  else factor(d$y[r] == 1, levels = c(FALSE, TRUE)))
}

# Training draw `draw` of N cases (seed N + draw - 1) and the held-out cases.
problem <- function(kind, n, draw = scaling_draw()) {
  seed <- n + draw - 1L
  if (kind == "synthetic") return(list(train = synthetic(n, seed), test = synthetic(5000L, 1L)))
  classes <- if (kind == "dna3") 3L else 2L
  list(train = dna_like(n, seed, 1:2000, classes), test = dna_like(1186L, 1L, 2001:3186, classes))
}
scaling_draw <- function() as.integer(Sys.getenv("VELBROOK_SCALING_DRAW", "1"))


# Minor page faults of this process so far (/proc/self/stat, field 10); NA
# where there is no /proc.
minor_faults <- function() {
  stat <- tryCatch(readLines("/proc/self/stat", warn = FALSE), error = function(e) "")
  fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
  if (length(fields) < 8L) NA_real_ else as.numeric(fields[8L])
}

# ---------------------------------------------------------------- one fit
args <- commandArgs(TRUE)
if (length(args) && args[1] == "fit") {
  kind <- args[2]
  n <- as.integer(args[3])
  how <- args[4]
  route <- if (length(args) >= 5L) args[5] else "x"
  d <- problem(kind, n)
  # VELBROOK_SCALING_REPEAT=k: every training case k times (the same model
  # should come back); VELBROOK_SCALING_CONTROL: velbrook_control() settings,
  # "min_gain_per_case=0,lambda_retries=0".
  times <- as.integer(Sys.getenv("VELBROOK_SCALING_REPEAT", "1"))
  if (times > 1L) {
    rows <- rep(seq_len(n), each = times)
    d$train <- list(x = d$train$x[rows, , drop = FALSE], y = d$train$y[rows])
  }
  # (max_iterations among them goes to velbrook() itself).
  settings <- strsplit(strsplit(Sys.getenv("VELBROOK_SCALING_CONTROL"), ",")[[1]], "=")
  settings <- stats::setNames(lapply(settings, function(kv) as.numeric(kv[2])),
                              vapply(settings, `[`, "", 1))
  max_iterations <- if (is.null(settings$max_iterations)) 1000 else settings$max_iterations
  settings$max_iterations <- NULL
  control <- do.call(velbrook_control, settings)
  # The basis route: the caller's own precomputed kernel, made before the
  # measurement starts (then it is the caller's data).
  basis <- if (route == "basis")
    aa_kernel(d$train$x, lambda = 0.5 + 1 / ncol(d$train$x), scaled = TRUE)
  candidates <- if (how %in% c("default", "kernel")) NULL
                else if (how == "all") "all"
                else if (startsWith(how, "random")) {
                  set.seed(7)
                  sort(sample(n, as.integer(sub("random", "", how))))
                } else as.integer(how)
  # One small fit first, by the same route and (on 20 columns, with 3 cases
  # for each) through the same steps as a default fit of 1 to 10 cases per
  # column: R loads a package's functions, and the code they call, on their
  # first use (10 to 40 ms of a fresh process), a cost of the session and
  # not of the fit measured, as dlib's figure is its train() call alone.
  invisible(suppressWarnings(
    if (route == "basis") velbrook(y = d$train$y[1:60], basis = basis[1:60, 1:60])
    else velbrook(d$train$x[1:60, 1:20], d$train$y[1:60])))
  can_reset <- reset_peak()
  before <- status_kb("VmRSS")
  faults <- minor_faults()
  started <- proc.time()
  start <- started[["elapsed"]]
  fit <- suppressWarnings(
    if (route == "basis") velbrook(y = d$train$y, basis = basis)
    else velbrook(d$train$x, d$train$y, candidates = candidates,
                  columns = if (how == "kernel") "kernel", control = control,
                  max_iterations = max_iterations))
  seconds <- proc.time()[["elapsed"]] - start
  # System time and minor page faults of the fit: a fit that allocates its
  # large work arrays afresh shows both.
  sys_seconds <- proc.time()[["sys.self"]] - started[["sys.self"]]
  faults <- minor_faults() - faults
  peak_mb <- if (can_reset) (status_kb("VmHWM") - before) / 1024 else NA
  m <- if (route == "basis") ncol(basis) else if (is.null(fit$candidates)) n
       else length(fit$candidates$index)
  accuracy <- if (route == "basis") NA
              else mean(predict(fit, d$test$x, type = "class") == d$test$y)
  # The whole basis: the M kernel columns, any feature columns and the constant.
  width <- m + length(fit$kernel$feature_index) + isTRUE(fit$bias)
  cat(sprintf("seconds=%.3f iterations=%d vectors=%d accuracy=%.4f M=%d peak_mb=%.1f basis_mb=%.1f width=%d converged=%d deleted=%d lambda=%.6f kept=%d sys=%.3f faults=%.0f\n",
              seconds, fit$runs$iterations[1], length(fit$index), accuracy, m, peak_mb,
              as.numeric(n) * m * 8 / 2^20, width, fit$runs$converged[1], fit$runs$deleted[1],
              fit$kernel$lambda, length(fit$index) + length(fit$feature_index),
              sys_seconds, faults))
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
child_fit <- function(kind, n, how, threads = 1L, memory = FALSE, route = "x", env_extra = NULL,
                      limit = NULL) {
  # For the memory figures a fixed allocation threshold makes every large
  # block fresh pages of its own, so that the peak counts each array (glibc's
  # moving threshold lets a fit reuse pages freed while its data were made,
  # which hides arrays below 32 MB). Not for the timings: it costs time.
  env <- c(paste0("OPENBLAS_NUM_THREADS=", threads),
           if (memory) "MALLOC_MMAP_THRESHOLD_=131072", env_extra)
  cmd <- rscript
  cargs <- c(script, "fit", kind, n, how, route)
  if (threads > 1L && has_taskset) {
    cargs <- c("-c", four_cores, rscript, cargs)
    cmd <- "taskset"
  }
  # A time limit (seconds) ends a fit that would run for hours: its figures
  # are then NA.
  if (!is.null(limit)) {
    cargs <- c(limit, cmd, cargs)
    cmd <- "timeout"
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

# dlib on one problem, bounded by `dlib_limit` seconds (NA figures: not finished).
dlib_fit <- function(kind, n, draw = 1L) {
  d <- problem(kind, n, draw)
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
# "million" (10^5 to 10^6 cases; some 30 minutes and 9 GB) runs only when named.
parts <- strsplit(Sys.getenv("VELBROOK_SCALING_PARTS", "versus,memory,selection,large"), ",")[[1]]
large_rows <- strsplit(Sys.getenv("VELBROOK_SCALING_LARGE"), ",")[[1]]
for (kind in kinds) large[[kind]] <- large[[kind]][!length(large_rows) |
                                                  paste0(kind, ":", large[[kind]]) %in% large_rows]

exponent <- function(t, n) {
  ok <- is.finite(t) & t > 0
  if (sum(ok) < 2L) return(NA_real_)
  unname(stats::coef(stats::lm(log(t[ok]) ~ log(n[ok])))[2])
}
fmt <- function(df, digits) {
  for (col in names(digits)) df[[col]] <- formatC(df[[col]], format = "f", digits = digits[[col]])
  df
}

if ("versus" %in% parts) {
  # Training draws per size: several where fits take seconds, one above.
  draws_at <- function(n) {
    if (bench_quick) return(if (n <= 1000L) 3L else 1L)
    if (n <= 1000L) 5L else if (n <= 2000L) 3L else 1L
  }
  with_draw <- function(draw, expr) {
    Sys.setenv(VELBROOK_SCALING_DRAW = draw)
    on.exit(Sys.unsetenv("VELBROOK_SCALING_DRAW"))
    expr
  }

  # dlib in a forked process of its own, three problems at a time (the longest
  # first), while the velbrook fits run here one after the other.
  dlib_jobs <- do.call(rbind, lapply(kinds, function(k) do.call(rbind, lapply(sizes, function(n)
    data.frame(kind = k, n = n, draw = seq_len(draws_at(n)), stringsAsFactors = FALSE)))))
  dlib_jobs <- dlib_jobs[order(-dlib_jobs$n, dlib_jobs$draw), ]
  dlib_job <- if (have_dlib) parallel::mcparallel(
    parallel::mclapply(seq_len(nrow(dlib_jobs)), function(i)
      dlib_fit(dlib_jobs$kind[i], dlib_jobs$n[i], dlib_jobs$draw[i]), mc.cores = 3L,
      mc.preschedule = FALSE))

  # ---- velbrook against dlib, draw by draw
  na_fit <- c(seconds = NA, accuracy = NA, vectors = NA, iterations = NA, M = NA)
  or_na <- function(v) if (is.null(v)) na_fit else v
  per_draw <- list()
  for (kind in kinds) for (n in sizes) for (draw in seq_len(draws_at(n))) {
    v <- or_na(with_draw(draw, repeated_fit(kind, n, "default", 1L)))
    # The square basis on every draw where it is cheap, on the first up to
    # `full_limit` cases.
    full <- if (isTRUE(v[["M"]] == n)) v
            else if (n <= 1000L || (draw == 1L && n <= full_limit))
              or_na(with_draw(draw, repeated_fit(kind, n, "all", 1L)))
            else na_fit
    # The kernel columns alone: the model dlib's trainer fits, on the same
    # candidates.
    kv <- or_na(with_draw(draw, repeated_fit(kind, n, "kernel", 1L)))
    per_draw[[length(per_draw) + 1L]] <- data.frame(
      data = kind, N = n, draw = draw, M = v[["M"]], seconds = v[["seconds"]],
      iterations = v[["iterations"]], vectors = v[["vectors"]], accuracy = v[["accuracy"]],
      full_seconds = full[["seconds"]], full_accuracy = full[["accuracy"]],
      full_vectors = full[["vectors"]], kernel_seconds = kv[["seconds"]],
      kernel_vectors = kv[["vectors"]], kernel_accuracy = kv[["accuracy"]])
  }
  per_draw <- do.call(rbind, per_draw)
  dlib_rows <- if (have_dlib) parallel::mccollect(dlib_job)[[1]] else NULL
  per_draw$dlib_seconds <- NA_real_
  per_draw$dlib_vectors <- NA_real_
  per_draw$dlib_accuracy <- NA_real_
  if (!is.null(dlib_rows)) for (i in seq_len(nrow(dlib_jobs))) {
    r <- dlib_rows[[i]]
    if (!is.numeric(r)) next
    at <- per_draw$data == dlib_jobs$kind[i] & per_draw$N == dlib_jobs$n[i] &
          per_draw$draw == dlib_jobs$draw[i]
    per_draw$dlib_seconds[at] <- r[["seconds"]]
    per_draw$dlib_vectors[at] <- r[["vectors"]]
    per_draw$dlib_accuracy[at] <- r[["accuracy"]]
  }
  # Where dlib did not finish, its time is at least the limit.
  per_draw$ratio <- per_draw$seconds / ifelse(is.na(per_draw$dlib_seconds), dlib_limit,
                                              per_draw$dlib_seconds)
  per_draw$difference <- per_draw$accuracy - per_draw$dlib_accuracy
  per_draw$kernel_ratio <- per_draw$kernel_seconds /
    ifelse(is.na(per_draw$dlib_seconds), dlib_limit, per_draw$dlib_seconds)
  per_draw$kernel_difference <- per_draw$kernel_accuracy - per_draw$dlib_accuracy
  utils::write.csv(per_draw, file.path(bench_out, sprintf("scaling-draws-%s.csv",
                                                          Sys.getenv("VELBROOK_BENCH_TAG", "run"))),
                   row.names = FALSE)

  nan_mean <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
  spread <- function(v) { v <- v[!is.na(v)]; if (length(v) < 2L) NA_real_ else stats::sd(v) }
  std_error <- function(v) { v <- v[!is.na(v)]; if (length(v) < 2L) NA_real_ else stats::sd(v) / sqrt(length(v)) }
  versus <- do.call(rbind, lapply(split(per_draw, list(per_draw$N, per_draw$data), drop = TRUE), function(g) {
    unfinished <- any(is.na(g$dlib_seconds))
    data.frame(
      data = g$data[1], N = g$N[1], draws = nrow(g), M = g$M[1],
      seconds = stats::median(g$seconds), iterations = stats::median(g$iterations),
      vectors = mean(g$vectors), accuracy = mean(g$accuracy), accuracy_sd = spread(g$accuracy),
      full_seconds = stats::median(g$full_seconds, na.rm = TRUE), full_accuracy = nan_mean(g$full_accuracy),
      dlib_seconds = if (unfinished) NA_real_ else stats::median(g$dlib_seconds),
      dlib_vectors = nan_mean(g$dlib_vectors), dlib_accuracy = nan_mean(g$dlib_accuracy),
      dlib_sd = spread(g$dlib_accuracy),
      points_vs_dlib = 100 * nan_mean(g$difference), points_se = 100 * std_error(g$difference),
      vs_dlib = sprintf("%s%.3f", if (unfinished) "< " else "", stats::median(g$ratio)),
      vs_dlib_worst = sprintf("%s%.3f", if (unfinished) "< " else "", max(g$ratio)),
      kernel_seconds = stats::median(g$kernel_seconds), kernel_vectors = mean(g$kernel_vectors),
      kernel_accuracy = mean(g$kernel_accuracy),
      kernel_points_vs_dlib = 100 * nan_mean(g$kernel_difference),
      kernel_points_se = 100 * std_error(g$kernel_difference),
      kernel_vs_dlib = sprintf("%s%.3f", if (unfinished) "< " else "", stats::median(g$kernel_ratio)),
      kernel_vs_dlib_worst = sprintf("%s%.3f", if (unfinished) "< " else "", max(g$kernel_ratio)))
  }))
  versus <- versus[order(match(versus$data, kinds), versus$N), ]
  # The goals: at least dlib's accuracy (mean over the draws; "within noise"
  # when below by less than two standard errors of the paired difference), and
  # at least 10 times faster on every draw.
  versus$accuracy_goal <- with(versus, ifelse(is.na(points_vs_dlib), "-",
    ifelse(points_vs_dlib >= 0, "met",
           ifelse(!is.na(points_se) & points_vs_dlib > -2 * points_se, "within noise", "NOT met"))))
  worst <- tapply(per_draw$ratio, list(per_draw$N, per_draw$data), max)
  versus$time_goal <- ifelse(mapply(function(n, k) worst[as.character(n), k], versus$N, versus$data) <= 0.1,
                             "met", "NOT met")
  versus$kernel_accuracy_goal <- with(versus, ifelse(is.na(kernel_points_vs_dlib), "-",
    ifelse(kernel_points_vs_dlib >= 0, "met",
           ifelse(!is.na(kernel_points_se) & kernel_points_vs_dlib > -2 * kernel_points_se,
                  "within noise", "NOT met"))))
  kernel_worst <- tapply(per_draw$kernel_ratio, list(per_draw$N, per_draw$data), max)
  versus$kernel_time_goal <- ifelse(mapply(function(n, k) kernel_worst[as.character(n), k],
                                           versus$N, versus$data) <= 0.1, "met", "NOT met")
  same_kernel <- versus[, c("data", "N", "draws", "M", grep("^kernel_", names(versus), value = TRUE),
                            "dlib_seconds", "dlib_vectors", "dlib_accuracy")]
  versus <- versus[, !startsWith(names(versus), "kernel_")]

  exps <- vapply(kinds, function(k) {
    t <- versus[versus$data == k, ]
    c(velbrook = exponent(t$seconds, t$N), full = exponent(t$full_seconds, t$N),
      dlib = exponent(t$dlib_seconds, t$N))
  }, numeric(3))
  print_table(
    "Scaling against dlib rvm_trainer (velbrook() with its defaults, one thread each)",
    fmt(versus, c(seconds = 2, iterations = 0, vectors = 1, accuracy = 4, accuracy_sd = 4,
                  full_seconds = 2, full_accuracy = 4, dlib_seconds = 2, dlib_vectors = 1,
                  dlib_accuracy = 4, dlib_sd = 4, points_vs_dlib = 2, points_se = 2)),
    c(sprintf("M: candidates of the default rule (every case up to %d, then a quarter of the cases, at least %d and at most %d, spread over the data); full_*: candidates = \"all\" (the square basis; on every draw up to N = 1000, on the first up to N = %d)",
              velbrook:::default_candidate_threshold, velbrook:::default_candidate_threshold,
              velbrook:::default_candidate_count, full_limit),
      "draws: training draws (seeds N, N + 1, ...; the same held-out cases), each trainer once per draw; seconds: medians over the draws, accuracy and vectors: means, *_sd: their spread (standard deviation)",
      "points_vs_dlib: mean of the paired differences of held-out accuracy (100 x (velbrook - dlib)), points_se its standard error; vs_dlib: median over the draws of velbrook's time over dlib's, vs_dlib_worst: the largest",
      sprintf("goals: accuracy at least dlib's (\"within noise\": below by less than two standard errors), time at most 0.1 x dlib's on every draw; dlib stopped after %g s where its figures are NA (ratio then an upper bound)",
              dlib_limit),
      paste0("fitted exponents of time ~ N^k: ", paste(vapply(kinds, function(k)
        sprintf("%s: velbrook %.2f, square basis %.2f, dlib %.2f", k, exps["velbrook", k],
                exps["full", k], exps["dlib", k]), ""), collapse = "; "))))
  print_table(
    "The same model as dlib's: velbrook(x, y, columns = \"kernel\") against dlib rvm_trainer (one thread each)",
    fmt(same_kernel, c(kernel_seconds = 2, kernel_vectors = 1, kernel_accuracy = 4,
                       kernel_points_vs_dlib = 2, kernel_points_se = 2, dlib_seconds = 2,
                       dlib_vectors = 1, dlib_accuracy = 4)),
    c("kernel_*: velbrook() with the kernel columns alone (no feature columns) and its other defaults, on the same draws, candidates and held-out cases as above; dlib as above",
      "goals as above: accuracy at least dlib's, time at most 0.1 x dlib's on every draw"))
}

if ("memory" %in% parts) {
  # ---- memory: the square basis (both routes) and 500 candidates, both
  # kinds; and DNA-like data's three classes (one-against-the-rest runs on one
  # basis) at 8000 cases with 500 candidates
  memory_cases <- rbind(
    expand.grid(n = if (bench_quick) 2000L else c(2000L, 4000L), how = "all",
                route = c("x", "basis"), stringsAsFactors = FALSE),
    expand.grid(n = if (bench_quick) 16000L else c(16000L, 50000L), how = "500",
                route = "x", stringsAsFactors = FALSE))
  rows <- list()
  for (kind in c(kinds, "dna3")) for (i in seq_len(nrow(memory_cases))) {
    cs <- memory_cases[i, ]
    # DNA-like data keeps adding vectors as N grows (see above): a run on
    # 50,000 of its cases took 15 minutes (783 iterations, 341 vectors), so it
    # stops at 16,000 here too.
    if (kind == "dna" && cs$n > 16000L) next
    if (kind == "dna3") {
      if (i > 1L) next
      cs$n <- 8000L
      cs$how <- "500"
    }
    r <- child_fit(kind, cs$n, cs$how, 1L, memory = TRUE, route = cs$route)
    if (is.null(r)) next
    rows[[length(rows) + 1L]] <- data.frame(
      data = if (kind == "dna3") "dna, 3 classes" else kind,
      route = if (cs$route == "x") "velbrook(x, y)" else "velbrook(y = y, basis = K)",
      N = cs$n, M = r[["M"]], columns = r[["width"]], vectors = r[["vectors"]],
      basis_MB = r[["basis_mb"]], peak_MB = r[["peak_mb"]],
      peak_over_basis = r[["peak_mb"]] / r[["basis_mb"]],
      peak_over_all_columns = r[["peak_mb"]] / (r[["basis_mb"]] * r[["width"]] / r[["M"]]))
  }
  print_table("Peak memory of a fit against its N x M basis (one thread)",
              fmt(do.call(rbind, rows), c(basis_MB = 1, peak_MB = 1, peak_over_basis = 2,
                                          peak_over_all_columns = 2)),
              c("peak: resident memory the velbrook() call adds beyond the caller's data (x, or x and the basis K made beforehand); goal: at most 2 copies of the basis",
                "basis_MB: the N x M kernel columns; columns: the basis the run trains on, with the feature columns (a classification fit's default) and the constant; peak_over_all_columns: the peak against that whole basis",
                "x route: one basis, which each run scales in place (for each class of a one-against-the-rest fit it is made again where it is); then the run's N x m and M x m work arrays (m: model size); the feature columns are read from x",
                "basis route: the caller's K and the constant column make a basis of the R API's own (one copy of K), which a single run scales in place; the classes of a one-against-the-rest fit share one basis, which each run copies"))
}

if ("selection" %in% parts) {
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
}

if ("large" %in% parts) {
  # ---- large N with the default candidates, one thread and four cores
  rows <- list()
  for (kind in kinds) for (n in large[[kind]]) {
    # A fit that failed (its child printed no figures) leaves its cells NA.
    or_na_big <- function(v)
      if (is.null(v)) c(seconds = NA, accuracy = NA, vectors = NA, iterations = NA, M = NA,
                        peak_mb = NA, basis_mb = NA, sys = NA, faults = NA) else v
    one <- if (kind == "dna" && n > 8000L) c(seconds = NA_real_)
           else or_na_big(repeated_fit(kind, n, "default", 1L, 1L))
    four <- or_na_big(repeated_fit(kind, n, "default", 1L, 4L))
    mem <- or_na_big(repeated_fit(kind, n, "default", 1L, 4L, memory = TRUE))
    rows[[length(rows) + 1L]] <- data.frame(
      data = kind, N = n, M = four[["M"]], seconds_1_thread = one[["seconds"]],
      seconds_4_cores = four[["seconds"]],
      sys_1_thread = if ("sys" %in% names(one)) one[["sys"]] else NA_real_,
      sys_4_cores = four[["sys"]],
      faults_4_cores = four[["faults"]], iterations = four[["iterations"]],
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
    fmt(big, c(seconds_1_thread = 1, seconds_4_cores = 1, sys_1_thread = 1, sys_4_cores = 1,
               faults_4_cores = 0, accuracy = 4, peak_MB = 0, basis_MB = 0,
               peak_over_basis = 2)),
    c(sprintf("four cores: OPENBLAS_NUM_THREADS=4%s", if (has_taskset) sprintf(", taskset -c %s", four_cores) else " (taskset missing: not pinned)"),
      "sys: system seconds of the fit (the median run's); faults: its minor page faults",
      paste0("fitted exponents of time ~ N^k: ", paste(vapply(kinds, function(k)
        sprintf("%s: one thread %.2f, four cores %.2f", k, big_exps["one", k], big_exps["four", k]), ""),
        collapse = "; "))))
}

if ("refresh" %in% parts) {
  # ---- the default against the default of an earlier version, from 500 to
  # 4000 cases, on several draws: velbrook() with its defaults (this
  # package), the same with `refresh_every` set (VELBROOK_SCALING_REFRESH_K,
  # "1" the refresh after every action), and, when VELBROOK_SCALING_BASELINE
  # names a library holding another build of the package (the issue-time
  # default, say), that build's velbrook() with its defaults; dlib on the
  # same draws where VELBROOK_BENCH_DLIB names its trainer.
  env_list <- function(name, default) strsplit(Sys.getenv(name, default), ",")[[1]]
  sizes_r <- as.integer(env_list("VELBROOK_SCALING_REFRESH_N", "500,1000,2000,4000"))
  draws_r <- seq_len(as.integer(Sys.getenv("VELBROOK_SCALING_REFRESH_DRAWS", "3")))
  ks <- env_list("VELBROOK_SCALING_REFRESH_K", "1")
  baseline <- Sys.getenv("VELBROOK_SCALING_BASELINE")
  configs <- c(if (nzchar(baseline)) "baseline", "default", paste0("refresh_every=", ks))
  rows <- list()
  for (kind in kinds) for (n in sizes_r) for (draw in draws_r) for (cfg in configs) {
    env <- c(paste0("VELBROOK_SCALING_DRAW=", draw),
             if (cfg == "baseline") paste0("R_LIBS=", baseline),
             if (startsWith(cfg, "refresh_every")) paste0("VELBROOK_SCALING_CONTROL=", cfg))
    v <- child_fit(kind, n, "default", env_extra = env)
    if (is.null(v)) v <- c(seconds = NA, iterations = NA, vectors = NA, accuracy = NA)
    rows[[length(rows) + 1L]] <- data.frame(
      data = kind, N = n, draw = draw, config = cfg, seconds = v[["seconds"]],
      iterations = v[["iterations"]], vectors = v[["vectors"]], accuracy = v[["accuracy"]])
  }
  if (have_dlib) for (kind in kinds) for (n in sizes_r) for (draw in draws_r) {
    r <- dlib_fit(kind, n, draw)
    rows[[length(rows) + 1L]] <- data.frame(
      data = kind, N = n, draw = draw, config = "dlib", seconds = r[["seconds"]],
      iterations = NA, vectors = r[["vectors"]], accuracy = r[["accuracy"]])
  }
  per_draw <- do.call(rbind, rows)
  utils::write.csv(per_draw, file.path(bench_out, sprintf("refresh-draws-%s.csv",
                                                          Sys.getenv("VELBROOK_BENCH_TAG", "run"))),
                   row.names = FALSE)
  # Ratios draw by draw (the reference's seconds over the config's), then
  # medians over the draws; accuracy as the median over the draws, and its
  # difference from the reference's median in points.
  reference <- if (nzchar(baseline)) "baseline" else "default"
  key <- function(d) paste(d$data, d$N, d$draw)
  ref <- per_draw[per_draw$config == reference, ]
  per_draw$speedup <- ref$seconds[match(key(per_draw), key(ref))] / per_draw$seconds
  table <- do.call(rbind, lapply(split(per_draw, list(per_draw$config, per_draw$N, per_draw$data),
                                       drop = TRUE), function(g) {
    r <- ref[ref$data == g$data[1] & ref$N == g$N[1], ]
    data.frame(data = g$data[1], N = g$N[1], config = g$config[1], draws = nrow(g),
               seconds = stats::median(g$seconds), iterations = stats::median(g$iterations),
               vectors = stats::median(g$vectors), accuracy = stats::median(g$accuracy),
               points = 100 * (stats::median(g$accuracy) - stats::median(r$accuracy)),
               speedup = stats::median(g$speedup))
  }))
  table <- table[order(table$data, table$N, match(table$config, c(configs, "dlib"))), ]
  print_table(
    sprintf("velbrook() defaults against %s, %s draws", reference, length(draws_r)),
    fmt(table, c(seconds = 3, iterations = 0, vectors = 0, accuracy = 4, points = 2, speedup = 2)),
    c(sprintf("baseline: velbrook() from %s", if (nzchar(baseline)) baseline else "(none)"),
      "medians over the draws; speedup: the draw's reference seconds over its own (median); points: accuracy median less the reference's, x 100",
      "dlib: rvm_trainer on the scaled kernel, its train() alone"))
}

if ("gram" %in% parts) {
  # ---- regression with and without the candidates' Gram
  # (velbrook_control(candidate_gram)), on the synthetic draws with a linear
  # target, in this process: one .Call run on the default fit's basis and the
  # default fit itself, each without and with it.
  suppressPackageStartupMessages(library(velbrook))
  rows <- list()
  for (n in as.integer(strsplit(Sys.getenv("VELBROOK_SCALING_GRAM_N", "500,2000,4000"), ",")[[1]])) {
    d <- problem("synthetic", n)
    set.seed(3)
    y <- drop(d$train$x[, 1:5] %*% c(1, -1, 0.5, 2, -0.5)) + stats::rnorm(n, 0, 0.5)
    cand <- seq(1, n, length.out = min(500, n / 4))
    basis <- cbind(aa_kernel(d$train$x, d$train$x[cand, ], lambda = 0.5036, scaled = TRUE),
                   d$train$x, 1)
    run <- function(gram) {
      rule <- structure(1e-3, own_products = FALSE, candidate_gram = gram)
      secs <- system.time(utils::capture.output(
        res <- .Call(velbrook:::C_vb_train, basis, y, 1000L, 0L, 0.1 * stats::sd(y), rule)))
      c(ms = 1000 * secs[["elapsed"]], iterations = res$iterations,
        added = res$counts[["added"]], vectors = length(res$columns))
    }
    fit <- function(gram) {
      secs <- system.time(f <- suppressWarnings(
        velbrook(d$train$x, y, control = velbrook_control(candidate_gram = gram))))
      list(seconds = secs[["elapsed"]], fit = f)
    }
    a <- run(FALSE); b <- run(TRUE); fa <- fit(FALSE); fb <- fit(TRUE)
    rows[[length(rows) + 1L]] <- data.frame(
      N = n, M = ncol(basis), run_ms = a[["ms"]], run_gram_ms = b[["ms"]],
      iterations = a[["iterations"]], added = a[["added"]],
      same_run = a[["vectors"]] == b[["vectors"]] && a[["iterations"]] == b[["iterations"]],
      fit_s = fa$seconds, fit_gram_s = fb$seconds,
      same_fit = identical(fa$fit$index, fb$fit$index),
      weights_rel = max(abs(fa$fit$weights - fb$fit$weights)) / max(abs(fa$fit$weights)))
  }
  print_table("Regression with the candidates' Gram (velbrook_control(candidate_gram = TRUE))",
              fmt(do.call(rbind, rows), c(run_ms = 1, run_gram_ms = 1, fit_s = 2, fit_gram_s = 2)),
              "run: one .Call on the basis (threshold 1e-3); fit: velbrook(x, y) with its defaults")
}

if ("million" %in% parts) {
  # ---- 10^5 to 10^6 cases with the defaults, one thread and four cores,
  # against the fit of today's full rule (no gain-per-case stop) at 200,000
  # synthetic cases, the accuracy the larger fits are to keep. Every fit
  # runs alone in its child process, its peak memory its own (VmHWM less
  # the resident size before the fit, where the data already exist). Fits
  # are stopped after VELBROOK_SCALING_MILLION_LIMIT seconds (1800).
  limit <- Sys.getenv("VELBROOK_SCALING_MILLION_LIMIT", "1800")
  million <- list(synthetic = c(100000L, 200000L, 500000L, 1000000L),
                  dna = c(32000L, 100000L, 1000000L))
  million_rows <- strsplit(Sys.getenv("VELBROOK_SCALING_MILLION"), ",")[[1]]
  or_na_m <- function(v)
    if (is.null(v)) c(seconds = NA, accuracy = NA, vectors = NA, iterations = NA, M = NA,
                      peak_mb = NA, basis_mb = NA) else v
  rows <- list()
  for (kind in names(million)) for (n in million[[kind]]) {
    if (length(million_rows) && !(paste0(kind, ":", n) %in% million_rows)) next
    for (threads in c(1L, 4L)) {
      r <- or_na_m(child_fit(kind, n, "default", threads, limit = limit))
      rows[[length(rows) + 1L]] <- data.frame(
        data = kind, N = n, rule = "default", threads = threads, seconds = r[["seconds"]],
        iterations = r[["iterations"]], vectors = r[["vectors"]], accuracy = r[["accuracy"]],
        peak_MB = r[["peak_mb"]], basis_MB = r[["basis_mb"]])
    }
  }
  if (!length(million_rows) || "synthetic:200000:full" %in% million_rows) {
    r <- or_na_m(child_fit("synthetic", 200000L, "default", 4L, limit = limit,
                           env_extra = "VELBROOK_SCALING_CONTROL=min_gain_per_case=0"))
    rows[[length(rows) + 1L]] <- data.frame(
      data = "synthetic", N = 200000L, rule = "full", threads = 4L, seconds = r[["seconds"]],
      iterations = r[["iterations"]], vectors = r[["vectors"]], accuracy = r[["accuracy"]],
      peak_MB = r[["peak_mb"]], basis_MB = r[["basis_mb"]])
  }
  if (length(rows))
    print_table(
      "10^5 to 10^6 cases (velbrook() defaults; rule full: min_gain_per_case = 0)",
      fmt(do.call(rbind, rows), c(seconds = 1, accuracy = 4, peak_MB = 0, basis_MB = 0)),
      c(sprintf("four cores: OPENBLAS_NUM_THREADS=4%s", if (has_taskset) sprintf(", taskset -c %s", four_cores) else " (taskset missing: not pinned)"),
        sprintf("NA: the fit failed or ran past %s s (VELBROOK_SCALING_MILLION_LIMIT)", limit),
        "VELBROOK_SCALING_MILLION picks rows, e.g. synthetic:1000000,synthetic:200000:full"))
}
