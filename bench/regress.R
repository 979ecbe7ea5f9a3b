# The Gaussian path against kernlab's rvm (and dlib's rvm_regression_trainer)
# on a radial basis, the same width for all: a noisy sinc (100 training points,
# 1000 noise-free test points, ten data sets) and MASS's Boston (standardised
# features, ten random 400/106 splits).
#
# velbrook trains on the N x N radial basis plus a constant column (the R
# API's bias = TRUE); without the constant its sinc error is a little higher,
# and both are shown.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

radial <- function(a, b, sigma) {
  d2 <- outer(rowSums(a^2), rowSums(b^2), "+") - 2 * tcrossprod(a, b)
  exp(-sigma * pmax(d2, 0))
}
rms <- function(pred, truth) sqrt(mean((pred - truth)^2))

velbrook_gaussian <- function(x, y, xt, sigma, bias) {
  start <- proc.time()[["elapsed"]]
  k <- radial(x, x, sigma)
  if (bias) k <- cbind(k, 1)
  out <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, k, y, 10000L, 0L, 0.1 * stats::sd(y), 1e-3))
  seconds <- proc.time()[["elapsed"]] - start
  if (!isTRUE(res$ok)) stop("velbrook training failed: ", res$failure)
  kt <- radial(xt, x, sigma)
  if (bias) kt <- cbind(kt, 1)
  list(pred = drop(kt[, res$columns, drop = FALSE] %*% res$weights),
       vectors = length(res$columns), seconds = seconds)
}

kernlab_rvm <- function(x, y, xt, sigma) {
  start <- proc.time()[["elapsed"]]
  fit <- kernlab::rvm(x, y, kernel = "rbfdot", kpar = list(sigma = sigma))
  seconds <- proc.time()[["elapsed"]] - start
  list(pred = drop(kernlab::predict(fit, xt)), vectors = length(kernlab::RVindex(fit)),
       seconds = seconds)
}

dlib_rvm <- function(x, y, xt, yt, sigma) {
  dlib <- Sys.getenv("VELBROOK_BENCH_DLIB")
  if (!nzchar(dlib) || !file.exists(dlib)) return(NULL)
  write_problem <- function(a, b, path) {
    con <- file(path, "wb")
    on.exit(close(con))
    writeBin(c(nrow(a), ncol(a), as.double(a), as.double(b)), con)
  }
  tr <- file.path(bench_out, "reg_train.bin")
  te <- file.path(bench_out, "reg_test.bin")
  write_problem(x, y, tr)
  write_problem(xt, yt, te)
  line <- system2(dlib, c("regress", "rbf", sigma, tr, te), stdout = TRUE)
  kv <- strsplit(strsplit(tail(line, 1), " ")[[1]], "=")
  v <- stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
  list(rmse = v[["rmse"]], vectors = v[["vectors"]], seconds = v[["seconds"]])
}

problems <- function() {
  sets <- if (bench_quick) 3L else 10L
  sinc <- lapply(seq_len(sets), function(s) {
    set.seed(s)
    x <- matrix(stats::runif(100, -10, 10))
    xt <- matrix(seq(-10, 10, length.out = 1000))
    sinc_of <- function(v) ifelse(v == 0, 1, sin(v) / v)
    list(x = x, y = sinc_of(x[, 1]) + stats::rnorm(100, 0, 0.1), xt = xt, yt = sinc_of(xt[, 1]))
  })
  data("Boston", package = "MASS", envir = environment())
  X <- scale(as.matrix(Boston[, -14]))
  boston <- lapply(seq_len(sets), function(s) {
    set.seed(100 + s)
    tr <- sample(nrow(X), 400)
    te <- setdiff(seq_len(nrow(X)), tr)
    list(x = X[tr, ], y = Boston$medv[tr], xt = X[te, ], yt = Boston$medv[te])
  })
  # Widths: 0.1 for the sinc on [-10, 10]; 1 / (2 p) for 13 standardised features.
  list(sinc = list(sets = sinc, sigma = 0.1), Boston = list(sets = boston, sigma = 1 / 26))
}

summarise <- function(rmse, vectors, seconds) {
  list(rmse = stats::median(rmse), vectors = stats::median(vectors),
       time = list(median = stats::median(seconds), min = min(seconds), max = max(seconds)))
}

rows <- list()
for (name in names(problems())) {
  pr <- problems()[[name]]
  res <- lapply(pr$sets, function(d) {
    vb <- velbrook_gaussian(d$x, d$y, d$xt, pr$sigma, TRUE)
    vn <- velbrook_gaussian(d$x, d$y, d$xt, pr$sigma, FALSE)
    kl <- kernlab_rvm(d$x, d$y, d$xt, pr$sigma)
    dl <- dlib_rvm(d$x, d$y, d$xt, d$yt, pr$sigma)
    c(vb_rmse = rms(vb$pred, d$yt), vb_m = vb$vectors, vb_s = vb$seconds,
      vn_rmse = rms(vn$pred, d$yt), vn_m = vn$vectors, vn_s = vn$seconds,
      kl_rmse = rms(kl$pred, d$yt), kl_m = kl$vectors, kl_s = kl$seconds,
      dl_rmse = if (is.null(dl)) NA else dl$rmse, dl_m = if (is.null(dl)) NA else dl$vectors,
      dl_s = if (is.null(dl)) NA else dl$seconds)
  })
  m <- do.call(rbind, res)
  wins <- sum(m[, "vb_rmse"] <= m[, "kl_rmse"])
  entry <- function(label, prefix, note) {
    s <- summarise(m[, paste0(prefix, "_rmse")], m[, paste0(prefix, "_m")], m[, paste0(prefix, "_s")])
    data.frame(problem = name, method = label, median_rmse = sprintf("%.4f", s$rmse),
               vectors = s$vectors, time = fmt_time(s$time, "ms"),
               time_vs_kernlab = sprintf("%.3f", s$time$median / stats::median(m[, "kl_s"])),
               note = note)
  }
  rows[[length(rows) + 1]] <- entry("velbrook (Gaussian, bias column)", "vb",
                                    sprintf("RMS <= kernlab's on %d of %d sets", wins, nrow(m)))
  rows[[length(rows) + 1]] <- entry("velbrook (Gaussian, no bias)", "vn", "")
  rows[[length(rows) + 1]] <- entry("kernlab rvm (rbfdot)", "kl", "")
  if (!all(is.na(m[, "dl_rmse"])))
    rows[[length(rows) + 1]] <- entry("dlib rvm_regression_trainer", "dl", "train() alone")
}
print_table("Regression: noisy sinc and Boston, radial basis", do.call(rbind, rows),
            c(sprintf("medians over %d data sets / splits; time median [min, max] over them",
                      if (bench_quick) 3L else 10L),
              "velbrook's time includes computing its basis; goals: RMS <= kernlab's, time <= 0.1 x kernlab's"))
