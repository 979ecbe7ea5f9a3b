# Classification against the peers, in one run and under one BLAS (whichever
# this process was started with; the table says which):
#   velbrook   the training .Call (the code behind .C("initial")) on the
#              Aitchison-Aitken kernel, kernel time included;
#   dlib       rvm_trainer with the same kernel, through bench/dlib_rvm;
#   kernlab    ksvm on the same kernel matrix, precomputed;
#   e1071      svm on the features with the radial kernel exp(-g |a - b|^2),
#              g = ln(lambda / (1 - lambda)): for 0/1 cases |a - b|^2 is the
#              number of disagreements, so this is the same kernel up to the
#              constant factor lambda^p;
#   glmnet     cv.glmnet, L1-penalised logistic regression on the features.
#
#   Rscript classify.R dna|votes [velbrook-only]
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

args <- commandArgs(trailingOnly = TRUE)
set_name <- if (length(args)) args[1] else "dna"
velbrook_only <- length(args) > 1 && args[2] == "velbrook-only"
data_set <- switch(set_name, dna = dna_data(), votes = votes_data(),
                   stop("unknown data set ", set_name))
p <- ncol(data_set$x)
lambda <- if (set_name == "dna") 0.505 else 0.5 + 2 / p
reps <- as.integer(Sys.getenv("VELBROOK_BENCH_REPEATS", if (bench_quick) "1" else "3"))
max_iterations <- as.integer(Sys.getenv("VELBROOK_BENCH_MAX_ITERATIONS", "1000"))
# One velbrook row per threshold; the first is the one the others are timed against.
min_deltas <- as.numeric(strsplit(Sys.getenv("VELBROOK_BENCH_MIN_DELTA", "1"), ",")[[1]])
min_delta <- min_deltas[1]

xtr <- data_set$x[data_set$train, ]
xte <- data_set$x[data_set$test, ]
ytr <- data_set$y[data_set$train]
yte <- data_set$y[data_set$test]

accuracy <- function(score, truth) mean((score > 0) == (truth == 1))

run_velbrook <- function(threshold) {
  k <- .Call(velbrook:::C_vb_kernel, xtr, NULL, lambda, FALSE)
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, ytr, max_iterations, 1L, 1, threshold))
  if (!isTRUE(res$ok)) stop("velbrook training failed: ", res$failure)
  res
}
kte <- .Call(velbrook:::C_vb_kernel, xte, xtr, lambda, FALSE)
rows <- list()
tv <- NULL
for (threshold in min_deltas) {
  t <- time_repeats(run_velbrook(threshold), reps)
  if (is.null(tv)) tv <- t
  fit <- t$value
  rows[[length(rows) + 1]] <- data.frame(
    method = sprintf("velbrook (initial, AA kernel, min_delta_log_alpha %g)", threshold),
    accuracy = accuracy(kte[, fit$columns, drop = FALSE] %*% fit$weights, yte),
    vectors = length(fit$columns), time = fmt_time(t), vs_velbrook = ratio(t, tv),
    note = sprintf("%d iterations, %s", fit$iterations,
                   if (fit$converged) "converged" else "iteration limit"))
}

api <- time_repeats(velbrook(xtr, factor(ytr), lambda = lambda, max_iterations = max_iterations,
                             min_delta_log_alpha = min_delta), reps)
rows[[length(rows) + 1]] <- data.frame(
  method = sprintf("velbrook() R API (scaled kernel, min_delta_log_alpha %g)", min_delta),
  accuracy = mean(as.character(predict(api$value, xte, type = "class")) == as.character(yte)),
  vectors = length(api$value$index), time = fmt_time(api), vs_velbrook = ratio(api, tv),
  note = "validation, encoding and kernel included")

if (!velbrook_only) {
  dlib <- Sys.getenv("VELBROOK_BENCH_DLIB")
  if (nzchar(dlib) && file.exists(dlib)) {
    write_problem <- function(x, y, path) {
      con <- file(path, "wb")
      on.exit(close(con))
      writeBin(c(nrow(x), ncol(x), as.double(x), as.double(y)), con)
    }
    train_file <- file.path(bench_out, paste0(set_name, "_train.bin"))
    test_file <- file.path(bench_out, paste0(set_name, "_test.bin"))
    write_problem(xtr, ytr, train_file)
    write_problem(xte, yte, test_file)
    runs <- lapply(seq_len(reps), function(r) {
      line <- system2(dlib, c("class", "aa-scaled", lambda, train_file, test_file),
                      stdout = TRUE)
      kv <- strsplit(strsplit(tail(line, 1), " ")[[1]], "=")
      stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
    })
    secs <- vapply(runs, `[[`, 0, "seconds")
    td <- list(median = stats::median(secs), min = min(secs), max = max(secs))
    rows[[length(rows) + 1]] <- data.frame(
      method = "dlib rvm_trainer (AA kernel / lambda^p)", accuracy = runs[[1]][["accuracy"]],
      vectors = runs[[1]][["vectors"]], time = fmt_time(td), vs_velbrook = ratio(td, tv),
      note = "train() alone")
  }

  ks_train <- .Call(velbrook:::C_vb_kernel, xtr, NULL, lambda, TRUE)
  ks_test <- .Call(velbrook:::C_vb_kernel, xte, xtr, lambda, TRUE)
  tk <- time_repeats(kernlab::ksvm(kernlab::as.kernelMatrix(ks_train), factor(ytr),
                                   type = "C-svc", C = 1), reps)
  sv <- kernlab::SVindex(tk$value)
  pk <- kernlab::predict(tk$value, kernlab::as.kernelMatrix(ks_test[, sv, drop = FALSE]))
  rows[[length(rows) + 1]] <- data.frame(
    method = "kernlab ksvm (AA kernel / lambda^p, C = 1)",
    accuracy = mean(as.character(pk) == as.character(yte)), vectors = length(sv),
    time = fmt_time(tk), vs_velbrook = ratio(tk, tv), note = "precomputed kernel matrix")

  gamma <- log(lambda / (1 - lambda))
  te <- time_repeats(e1071::svm(xtr, factor(ytr), kernel = "radial", gamma = gamma, cost = 1,
                                scale = FALSE), reps)
  pe <- predict(te$value, xte)
  rows[[length(rows) + 1]] <- data.frame(
    method = sprintf("e1071 svm (radial, gamma = %.4f)", gamma),
    accuracy = mean(as.character(pe) == as.character(yte)), vectors = te$value$tot.nSV,
    time = fmt_time(te), vs_velbrook = ratio(te, tv), note = "same kernel up to a constant")

  set.seed(1)
  tg <- time_repeats(glmnet::cv.glmnet(xtr, ytr, family = "binomial"), reps)
  pg <- predict(tg$value, xte, s = "lambda.min", type = "link")
  nz <- sum(as.numeric(coef(tg$value, s = "lambda.min"))[-1] != 0)
  rows[[length(rows) + 1]] <- data.frame(
    method = "glmnet cv.glmnet (binomial)", accuracy = accuracy(pg, yte), vectors = nz,
    time = fmt_time(tg), vs_velbrook = ratio(tg, tv), note = "vectors = non-zero coefficients")
}

tab <- do.call(rbind, rows)
tab$accuracy <- sprintf("%.4f", tab$accuracy)
title <- sprintf("Classification: %s (%d train, %d test, %d features), lambda %.4f",
                 toupper(set_name), length(ytr), length(yte), p, lambda)
print_table(title, tab,
            c(sprintf("median [min, max] of %d repeat(s); velbrook max_iterations %d", reps, max_iterations),
              "vs_velbrook: the method's time over that of the first velbrook row, in this run"))
