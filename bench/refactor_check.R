# Records every fit of a fixed set of seeded fits of the R API and compares
# two such records, so that a refactor of R/ can show that it changed
# nothing: record before the change, record after it, compare.
#
#   Rscript bench/refactor_check.R record OUT.rds
#       fits with the velbrook that R_LIBS / .libPaths() give and saves what
#       each fit holds and predicts into OUT.rds;
#   Rscript bench/refactor_check.R compare OLD.rds NEW.rds
#       prints one row per fit and exits with status 1 on any difference;
#   Rscript bench/refactor_check.R compare OLD.rds
#       records afresh (into velbrook-fits-DATE-PID.rds in the temporary
#       folder, /tmp, whose path it prints) and compares OLD.rds with that.
#
# Environment: VELBROOK_CHECK_CORES (worker processes, 6 at most by default),
# VELBROOK_CHECK_ONLY (a regular expression: record only the jobs whose names
# match, for a quick look; a comparison then lists the others as missing).
#
# The fits, all seeded (each job sets its own seed, so the order and the
# process it runs in change nothing):
#   suite/...  every set of bench/suite.R (its own loaders, read from that
#              file): split 1's training part, velbrook(y ~ ., data) as the
#              suite fits it and cv.velbrook(x, y), predicting the held-out
#              part; cv.velbrook on DNA's 2000 training cases takes about four
#              minutes on the reference BLAS, so it is fitted on 1050 of them
#              (evenly spaced; past 1000 cases the selection still takes the
#              evidence's path), and the record says so;
#   path/...   small fixtures for the paths a refactor could break (mlbench's
#              DNA, the package's fingerprints, synthetic 0/1 data);
#   Rd/...     every object of class "velbrook" or "cv.velbrook" that the
#              \examples{} of the installed package's help pages create
#              (\donttest{} included), and each page's printed output.
#
# Per fit: the whole fit object but its call and any timing ("seconds") -
# kept columns, runs, lambda, weights, posterior, link and its variance,
# calibration, encoding, and each averaged member recursively - with
# predictions of the held-out cases (every type, moderated or not, calibrated
# and averaged or not where those apply; se.fit and both intervals for
# regression) and of the training cases, and what coef(), logLik(),
# residuals(), summary() and print() give; for cv.velbrook also its table,
# lambda.min, columns, foldid and folds. The warnings of each fit are
# recorded too.
#
# The comparison: kept columns (index, feature_index, kernel_columns,
# kernel_inputs), iterations, lambda, lambda.min and foldid must be identical,
# and so must everything that is not a double (counts, classes, text, names,
# dimensions); doubles may differ by 1e-12 relative,
# |a - b| <= 1e-12 * max(|a|, |b|, 1e-300). The BLAS changes the numbers, so
# both records must come from the same BLAS (the comparison says when not).
# A refactor that keeps every operation in its order gives "identical"
# throughout. One that only reorders sums can still go past 1e-12 where the
# code subtracts nearly equal numbers (1 - p of a confident probability,
# residuals) or optimises (the calibration of more classes): a relative
# change of 1e-14 in the moderation of the link did so in 6 of the 86 fits.

`%||%` <- function(a, b) if (is.null(a)) b else a
tolerance <- 1e-12
tiny <- 1e-300
cv_cap <- 1050L
# A regular expression of the parts of a record that a refactor adds on
# purpose (VELBROOK_CHECK_ADDED, e.g. "^\\$control\\$" for constants a fit
# now keeps): those only in NEW are counted, not taken for differences.
added_pattern <- Sys.getenv("VELBROOK_CHECK_ADDED", "")
exact_fields <- c("index", "feature_index", "kernel_columns", "kernel_inputs",
                  "iterations", "lambda", "lambda.min", "foldid")

script_path <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) normalizePath(sub("^--file=", "", f[1L])) else file.path(getwd(), "bench/refactor_check.R")
})
bench_dir <- dirname(script_path)
args <- commandArgs(TRUE)

usage <- function() {
  cat("usage: Rscript bench/refactor_check.R record OUT.rds\n",
      "       Rscript bench/refactor_check.R compare OLD.rds NEW.rds\n",
      "       Rscript bench/refactor_check.R compare OLD.rds   (records afresh first)\n", sep = "")
  quit(status = 2)
}
if (!length(args) || !(args[1L] %in% c("record", "compare")) ||
    (args[1L] == "record" && length(args) != 2L) ||
    (args[1L] == "compare" && !(length(args) %in% 2:3)))
  usage()

# One BLAS thread in every process: the workers are separate fits, and a
# threaded BLAS may sum in another order from run to run. The variables are
# read when the BLAS loads, so the script starts itself again with them set.
blas_threads <- c("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                  "BLIS_NUM_THREADS", "FLEXIBLAS_NUM_THREADS")
if (any(Sys.getenv(blas_threads) != "1") && Sys.getenv("VELBROOK_CHECK_CHILD") != "1") {
  do.call(Sys.setenv, as.list(stats::setNames(rep("1", length(blas_threads) + 1L),
                                              c(blas_threads, "VELBROOK_CHECK_CHILD"))))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script_path), shQuote(args)))
  quit(status = status)
}

# ------------------------------------------------------------- flattening
# A record is a nested list; it is kept as its leaves, one per path
# ("object$runs$log_ml"), each an atomic vector with its attributes. A list
# element or data frame column named "call" or "seconds" is left out.
left_out <- c("call", "seconds")

flatten <- function(x, path = "") {
  out <- list()
  put <- function(p, v) out[[length(out) + 1L]] <<- structure(list(v), names = p)
  walk <- function(x, path) {
    if (is.null(x)) return(put(path, "<NULL>"))
    if (is.function(x)) return(put(path, "<function>"))
    if (is.environment(x)) return(put(path, "<environment>"))
    if (is.language(x) || inherits(x, "formula")) {
      bare <- x
      attributes(bare) <- NULL
      put(path, paste(deparse(bare, width.cutoff = 500L), collapse = "\n"))
      a <- attributes(x)
      a$.Environment <- NULL
      a$class <- NULL
      if (length(a)) walk(a, paste0(path, "@"))
      return()
    }
    if (is.data.frame(x)) {
      put(paste0(path, "@row.names"), rownames(x))
      put(paste0(path, "@names"), names(x))
      x <- unclass(x)[setdiff(names(x), left_out)]
      attributes(x) <- list(names = names(x))
    }
    if (is.list(x)) {
      nm <- names(x)
      keep <- if (is.null(nm)) seq_along(x) else which(!nm %in% left_out)
      if (!length(x)) return(put(path, "<empty list>"))
      for (i in keep) {
        key <- if (is.null(nm) || !nzchar(nm[i])) sprintf("[[%d]]", i) else paste0("$", nm[i])
        walk(x[[i]], paste0(path, key))
      }
      return()
    }
    put(path, x)
  }
  walk(x, path)
  do.call(c, out)
}

# ----------------------------------------------------------------- records
quiet_error <- function(expr)
  tryCatch(expr, error = function(e) paste("<error>", conditionMessage(e)))

# print() output of a fit without its call (the call is not compared).
printed <- function(x) {
  x$call <- NULL
  utils::capture.output(print(x))
}

prediction_set <- function(fit, newdata) {
  out <- list()
  p <- function(label, ...) out[[label]] <<- quiet_error(predict(fit, ...))
  lab <- function(on, a) paste0("predict(", on, if (length(a)) ", ",
                                paste(names(a), vapply(a, deparse, ""), sep = " = ", collapse = ", "), ")")
  cal <- if (!is.null(fit$calibration)) list(NULL, FALSE) else list(NULL)
  avg <- if (!is.null(fit$average)) list(NULL, FALSE) else list(NULL)
  combos <- function(base, ...) {
    sets <- list(...)
    grid <- expand.grid(lapply(sets, seq_along))
    lapply(seq_len(nrow(grid)), function(r) {
      a <- base
      for (k in names(sets)) {
        v <- sets[[k]][[grid[r, k]]]
        if (!is.null(v)) a[[k]] <- v
      }
      a
    })
  }
  if (fit$likelihood == "bernoulli") {
    on_new <- unlist(lapply(c("link", "response", "class"), function(t)
      combos(list(type = t), moderated = list(NULL, TRUE, FALSE), calibrated = cal, averaged = avg)),
      recursive = FALSE)
    on_new <- c(on_new, list(list(type = "prob")))
    on_train <- list(list(), list(type = "link"), list(type = "class"),
                     list(type = "response", moderated = FALSE))
  } else {
    on_new <- unlist(lapply(list(list(), list(se.fit = TRUE),
                                 list(interval = "prediction"),
                                 list(interval = "prediction", level = 0.5),
                                 list(interval = "confidence"),
                                 list(interval = "prediction", se.fit = TRUE)),
                            function(b) combos(b, calibrated = cal)), recursive = FALSE)
    on_train <- list(list(), list(se.fit = TRUE), list(interval = "prediction"))
  }
  if (!is.null(newdata)) {
    for (a in on_new) do.call(p, c(list(lab("new", a), newdata), a))
    # A basis fit also predicts from the columns of its relevance vectors alone.
    if (fit$kernel$type == "basis" && length(fit$index) != ncol(newdata))
      p("predict(new[, index])", newdata[, fit$index, drop = FALSE])
  }
  for (a in on_train) do.call(p, c(list(lab("training", a)), a))
  out$fitted <- quiet_error(stats::fitted(fit))
  out
}

method_outputs <- function(fit) {
  ll <- quiet_error(stats::logLik(fit))
  s <- quiet_error(unclass(summary(fit)))
  list(coef = quiet_error(stats::coef(fit)),
       logLik = if (is.character(ll)) ll else list(value = as.numeric(ll), df = attr(ll, "df"),
                                                   nobs = attr(ll, "nobs")),
       nobs = quiet_error(stats::nobs(fit)),
       residuals = lapply(c(response = "response", pearson = "pearson", deviance = "deviance"),
                          function(t) quiet_error(stats::residuals(fit, type = t))),
       summary = s,
       print = quiet_error(printed(fit)),
       print_summary = quiet_error({
         f <- fit
         f$call <- NULL
         utils::capture.output(print(summary(f)))
       }))
}

record_velbrook <- function(fit, newdata) {
  obj <- unclass(fit)
  members <- obj$average$members
  if (!is.null(obj$average)) obj$average$members <- NULL
  list(object = obj, predict = prediction_set(fit, newdata), methods = method_outputs(fit),
       members = lapply(members, record_velbrook, newdata = newdata))
}

record_cv <- function(cv, newdata) {
  obj <- unclass(cv)
  obj$fit <- NULL
  list(object = obj,
       fit = if (!is.null(cv$fit)) record_velbrook(cv$fit, newdata),
       predict = list(`predict(cv, new)` = if (!is.null(newdata)) quiet_error(predict(cv, newdata)),
                      `predict(cv)` = quiet_error(predict(cv))),
       methods = list(coef = quiet_error(stats::coef(cv)), print = quiet_error(printed(cv))))
}

record_object <- function(x, newdata) {
  if (inherits(x, "cv.velbrook")) record_cv(x, newdata) else record_velbrook(x, newdata)
}

# An entry of a job's result: one fit (or a page's printed output).
entry <- function(name, x, newdata = NULL, note = "")
  list(name = name, x = x, newdata = newdata, note = note)

# ---------------------------------------------------------------- the jobs
# job(name, expr, newdata, ...): `expr` and `newdata` are evaluated in the
# worker, after set.seed(seed).
jobs <- list()
job <- function(name, expr, newdata = NULL, note = "", seed = 1L, cost = 1) {
  fit_expr <- substitute(expr)
  new_expr <- substitute(newdata)
  env <- parent.frame()
  jobs[[name]] <<- list(name = name, seed = seed, cost = cost, run = function()
    list(entry(name, eval(fit_expr, env), eval(new_expr, env), note)))
}

# The benchmark suite's loaders, taken from bench/suite.R without running it.
suite_env <- new.env()
load_suite <- function() {
  wanted <- c("missing_as_level", "indicator_matrix", "thermometer", "decile_cuts",
              "factor_set", "regress_set", "suite_sets", "split_train")
  for (e in parse(file.path(bench_dir, "suite.R"), keep.source = FALSE))
    if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) &&
        as.character(e[[2L]]) %in% wanted)
      eval(e, suite_env)
  absent <- wanted[!vapply(wanted, exists, NA, envir = suite_env, inherits = FALSE)]
  if (length(absent))
    stop("bench/suite.R no longer defines ", paste(absent, collapse = ", "), call. = FALSE)
  suite_env$suite_sets()
}

add_suite_jobs <- function() {
  sets <- load_suite()
  for (s in names(sets)) local({
    set <- sets[[s]]
    train <- suite_env$split_train(set, 1L)
    test <- setdiff(seq_len(set$n), train)
    parts <- set$encode(train, test)
    tr <- parts$train
    tr$data <- cbind(tr$x, y = tr$y)
    te <- parts$test$x
    cost <- length(train) * if (set$kind == "classify") nlevels(set$y) else 1
    # The seed of split 1's jobs in the suite.
    job(sprintf("suite/%s/velbrook", s), velbrook(y ~ ., data = tr$data), te,
        note = sprintf("%d training cases, %d held out", length(train), length(test)),
        seed = 1017L, cost = cost / 100)
    cv_rows <- seq_along(train)
    note <- sprintf("%d training cases, %d held out", length(train), length(test))
    if (length(train) > cv_cap) {
      cv_rows <- unique(round(seq(1, length(train), length.out = cv_cap)))
      note <- sprintf("SUBSAMPLE: %d of the %d training cases (evenly spaced; the whole part takes minutes on the reference BLAS), %d held out",
                      length(cv_rows), length(train), length(test))
    }
    job(sprintf("suite/%s/cv.velbrook", s),
        cv.velbrook(tr$x[cv_rows, , drop = FALSE], tr$y[cv_rows]), te,
        note = note, seed = 1017L, cost = cost / 5)
  })
}

add_path_jobs <- function() {
  e <- environment()
  utils::data("DNA", package = "mlbench", envir = e)
  dna_df <- DNA[, 1:180]
  names(dna_df) <- paste0("V", 1:180)
  dna_m <- vapply(dna_df, function(f) as.numeric(as.character(f)), numeric(nrow(DNA)))
  dimnames(dna_m) <- list(NULL, names(dna_df))
  cls3 <- DNA$Class
  cls2 <- factor(ifelse(cls3 == "n", "n", "ei/ie"), levels = c("ei/ie", "n"))
  rows <- function(n) unique(round(seq(1, 2000, length.out = n)))
  held <- 2001:2400
  r80 <- rows(80); r120 <- rows(120); r300 <- rows(300); r400 <- rows(400)
  fp <- velbrook::fingerprints
  fx <- fp[, -1]
  fy <- fp$activity
  ftr <- 1:160
  fte <- 161:240

  # Synthetic 0/1 data: a regression and a two-class rule on 30 columns,
  # and a data frame of every kind of column the encoding takes.
  set.seed(20270101)
  sx <- matrix(rbinom(300 * 30, 1, 0.4), 300, dimnames = list(NULL, sprintf("s%02d", 1:30)))
  sy <- sx[, 1] + sx[, 2] - sx[, 3] + 2 * sx[, 4] * sx[, 5] + rnorm(300, sd = 0.3)
  sc <- factor(ifelse(sx[, 1] + sx[, 6] + sx[, 7] + rnorm(300, sd = 0.5) > 1, "yes", "no"))
  wide <- sx[, 1:20]
  n_df <- 240
  df <- data.frame(
    grade = factor(sample(c("low", "mid", "high", "top"), n_df, TRUE),
                   levels = c("low", "mid", "high", "top"), ordered = TRUE),
    colour = factor(sample(c("red", "green", "blue"), n_df, TRUE)),
    side = factor(sample(c("left", "right"), n_df, TRUE)),
    flag = sample(c(TRUE, FALSE), n_df, TRUE),
    bit = rbinom(n_df, 1, 0.3),
    word = sample(c("a", "b", "c"), n_df, TRUE),
    stringsAsFactors = FALSE)
  df$score <- as.integer(df$grade) + (df$colour == "red") - df$bit + rnorm(n_df, sd = 0.4)
  df$label <- factor(ifelse(df$score > 2.5, "up", "down"))
  dtr <- 1:160
  dte <- 161:240
  feat <- c("grade", "colour", "side", "flag", "bit", "word")

  # Few features: the default lambda leaves one basis function or one class
  # and is moved away from 0.5 (a rule on 6 columns; noise on 2 columns,
  # moved twice); a noise-free linear y on 10 columns interpolates and is
  # moved towards 0.5.
  set.seed(640); rx6 <- matrix(rbinom(240, 1, 0.5), 40)
  ry6 <- factor(rx6[, 1] != rx6[, 2] | rbinom(40, 1, 0.1) == 1)
  set.seed(300); rx2 <- matrix(rbinom(200, 1, 0.5), 100); ry2 <- rnorm(100)
  set.seed(10060); rx10 <- matrix(rbinom(600, 1, 0.5), 60); ry10 <- drop(rx10 %*% rnorm(10))

  k_fp <- aa_kernel(fx[ftr, ], lambda = 0.525, scaled = TRUE)
  k_fp_new <- aa_kernel(fx[fte, ], fx[ftr, ], lambda = 0.525, scaled = TRUE)
  rbf <- function(a, b) exp(-outer(rowSums(a^2), rowSums(b^2), "+") / 40 + 2 * tcrossprod(a, b) / 40)
  k_s <- rbf(sx[1:200, ], sx[1:200, ])
  k_s_new <- rbf(sx[201:300, ], sx[1:200, ])

  for (cols in c("kernel", "features", "both")) local({
    cols <- cols
    job(sprintf("path/columns=%s/2 classes", cols),
        velbrook(dna_m[r300, ], cls2[r300], columns = cols), dna_m[held, ],
        note = "DNA matrix, 300 cases", cost = 2)
    job(sprintf("path/columns=%s/3 classes", cols),
        velbrook(dna_df[r300, ], cls3[r300], columns = cols), dna_df[held, ],
        note = "DNA factors, 300 cases", cost = 4)
  })
  job("path/candidates=default (spread)", velbrook(dna_m[r400, ], cls2[r400], columns = "kernel"),
      dna_m[held, ], note = "400 cases: 250 candidates by default", cost = 2)
  job("path/candidates=60", velbrook(dna_m[r400, ], cls2[r400], columns = "kernel", candidates = 60),
      dna_m[held, ], cost = 1)
  job("path/candidates=indices", velbrook(dna_m[r400, ], cls2[r400], candidates = seq(1, 400, by = 5)),
      dna_m[held, ], note = "default columns", cost = 2)
  job("path/candidates=all", velbrook(dna_m[r400, ], cls2[r400], columns = "kernel", candidates = "all"),
      dna_m[held, ], cost = 3)
  job("path/kernel_columns names, columns=kernel",
      velbrook(dna_df[r300, ], cls2[r300], columns = "kernel", kernel_columns = paste0("V", 61:120)),
      dna_df[held, ], cost = 1)
  job("path/kernel_columns numbers, columns=both, 3 classes",
      velbrook(dna_df[r300, ], cls3[r300], columns = "both", kernel_columns = 61:120),
      dna_df[held, ], cost = 3)
  job("path/basis, bias", velbrook(y = fy[ftr], basis = k_fp), k_fp_new, cost = 0.5)
  job("path/basis, no bias", velbrook(y = fy[ftr], basis = k_fp, bias = FALSE), k_fp_new, cost = 0.5)
  job("path/basis, regression", velbrook(y = sy[1:200], basis = k_s), k_s_new, cost = 0.5)
  job("path/regression, kernel", velbrook(sx[1:200, ], sy[1:200]), sx[201:300, ], cost = 0.5)
  job("path/regression, both", velbrook(sx[1:200, ], sy[1:200], columns = "both"), sx[201:300, ], cost = 0.5)
  job("path/regression, features", velbrook(sx[1:200, ], sy[1:200], columns = "features"), sx[201:300, ],
      cost = 0.5)
  job("path/default, n <= p/2", velbrook(dna_m[r80, ], cls2[r80]), dna_m[held, ],
      note = "80 cases, 180 columns: the kernel alone", cost = 0.5)
  job("path/default, p/2 < n <= p", velbrook(dna_m[r120, ], cls2[r120]), dna_m[held, ],
      note = "120 cases: both choices, by the evidence", cost = 1)
  job("path/default, p/2 < n <= p, 3 classes", velbrook(dna_df[r120, ], cls3[r120]), dna_df[held, ],
      cost = 1)
  job("path/default, p < n <= 10p", velbrook(dna_m[r400, ], cls2[r400]), dna_m[held, ],
      note = "400 cases: both choices, by the evidence less one nat per column", cost = 3)
  job("path/default, n > 10p", velbrook(wide[1:240, ], sc[1:240]), wide[241:300, ],
      note = "240 cases, 20 columns: kernel and features without a choice", cost = 0.5)
  job("path/default lambda moved up", velbrook(rx6, ry6), rx6[1:10, ], cost = 0.2)
  job("path/default lambda moved up twice, regression", velbrook(rx2, ry2), rx2[1:10, ], cost = 0.2)
  job("path/default lambda moved down, regression", velbrook(rx10, ry10), rx10[1:10, ], cost = 0.2)
  job("path/lambda, bias = FALSE, scaled = FALSE",
      velbrook(fx[ftr, ], fy[ftr], lambda = 0.525, bias = FALSE, scaled = FALSE), fx[fte, ], cost = 0.5)
  job("path/max_iterations = 5, min_delta_log_alpha = 0.01",
      velbrook(dna_m[r120, ], cls2[r120], max_iterations = 5, min_delta_log_alpha = 0.01),
      dna_m[held, ], cost = 0.5)
  job("path/logical y", velbrook(as.matrix(fx[ftr, ]), fy[ftr] == "active"), as.matrix(fx[fte, ]),
      cost = 0.5)
  job("path/character y", velbrook(fx[ftr, ], as.character(fy[ftr])), fx[fte, ], cost = 0.5)
  job("path/0/1 y as gaussian", velbrook(fx[ftr, ], as.numeric(fy[ftr] == "active"), likelihood = "gaussian"),
      fx[fte, ], cost = 0.5)
  job("path/formula", velbrook(activity ~ . - bit01, data = fp[ftr, ]), fp[fte, ], cost = 0.5)
  job("path/formula, subset, interaction",
      velbrook(activity ~ bit02 + bit03 * bit04 + bit05 + bit06 + bit07 + bit08, data = fp,
               subset = ftr, lambda = 0.6), fp[fte, ], cost = 0.3)
  job("path/data frame, ordered factor, 2 classes", velbrook(df[dtr, feat], df$label[dtr]),
      df[dte, feat], cost = 0.5)
  job("path/data frame, ordered factor, regression", velbrook(df[dtr, feat], df$score[dtr], columns = "both"),
      df[dte, feat], cost = 0.5)
  job("path/data frame, formula", velbrook(label ~ grade + colour + side + flag + bit + word, data = df[dtr, ]),
      df[dte, ], cost = 0.5)
  job("path/cv data frame, ordered factor", cv.velbrook(df[dtr, feat], df$label[dtr]), df[dte, feat],
      seed = 11L, cost = 3)
  job("path/cv select=evidence", cv.velbrook(fx[ftr, ], fy[ftr], select = "evidence"), fx[fte, ],
      seed = 12L, cost = 2)
  job("path/cv select=cv", cv.velbrook(fx[ftr, ], fy[ftr], select = "cv"), fx[fte, ], seed = 13L, cost = 4)
  job("path/cv select=both", cv.velbrook(fx[ftr, ], fy[ftr], select = "both"), fx[fte, ], seed = 14L,
      cost = 4)
  job("path/cv average=1", cv.velbrook(fx[ftr, ], fy[ftr], average = 1), fx[fte, ], seed = 15L, cost = 4)
  job("path/cv calibrate=FALSE", cv.velbrook(fx[ftr, ], fy[ftr], calibrate = FALSE), fx[fte, ], seed = 16L,
      cost = 4)
  job("path/cv 3 classes, average=2", cv.velbrook(dna_df[r300, ], cls3[r300], average = 2, nfolds = 4),
      dna_df[held, ], seed = 17L, cost = 30)
  job("path/cv 3 classes, calibrate=FALSE",
      cv.velbrook(dna_m[r120, ], cls3[r120], calibrate = FALSE, select = "cv", nfolds = 3),
      dna_m[held, ], seed = 18L, cost = 10)
  job("path/cv 3 classes, select=evidence (calibrated from new folds)",
      cv.velbrook(dna_m[r120, ], cls3[r120], select = "evidence", nfolds = 3), dna_m[held, ],
      seed = 19L, cost = 5)
  job("path/cv regression", cv.velbrook(sx[1:200, ], sy[1:200]), sx[201:300, ], seed = 20L, cost = 5)
  job("path/cv regression, calibrate=FALSE, select=both",
      cv.velbrook(sx[1:200, ], sy[1:200], calibrate = FALSE, select = "both"), sx[201:300, ],
      seed = 21L, cost = 5)
  job("path/cv lambda grid, foldid, refit=FALSE",
      cv.velbrook(fx[ftr, ], fy[ftr], lambda = c(0.51, 0.52, 0.54), foldid = rep(1:4, 40),
                  refit = FALSE), NULL, seed = 22L, cost = 1)
  job("path/cv c grid, columns=kernel", cv.velbrook(fx[ftr, ], fy[ftr], c = c(0.5, 1, 2), nfolds = 3,
                                                    columns = "kernel"), fx[fte, ], seed = 23L, cost = 1)
  job("path/cv select=evidence, selected columns",
      cv.velbrook(dna_df[r300, ], cls2[r300], select = "evidence",
                  columns = c("kernel", "both", "selected", "selected_both")),
      dna_df[held, ], seed = 24L, cost = 10)
  job("path/cv features only", cv.velbrook(sx[1:200, ], sc[1:200], columns = c("features", "kernel")),
      sx[201:300, ], seed = 25L, cost = 3)
}

# The help pages' examples, from the installed package.
example_newdata <- list(quote(as.matrix(fingerprints[161:240, -1])), quote(fingerprints[161:240, -1]),
                        quote(fingerprints[161:240, ]), quote(rbf(x[161:240, ], x[1:160, ])),
                        quote(DNA[2001:2300, ]))

find_fits <- function(x, name, depth = 0L) {
  if (inherits(x, c("velbrook", "cv.velbrook"))) return(stats::setNames(list(x), name))
  if (depth >= 2L || !is.list(x) || is.data.frame(x)) return(list())
  nm <- names(x)
  if (is.null(nm)) return(list())
  do.call(c, c(list(list()), lapply(nm[nzchar(nm)], function(n)
    find_fits(x[[n]], paste0(name, "$", n), depth + 1L))))
}

add_example_jobs <- function() {
  db <- tools::Rd_db("velbrook")
  for (rd in sort(names(db))) local({
    page <- sub("[.]Rd$", "", rd)
    file <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[rd]], file, commentDontrun = TRUE, commentDonttest = FALSE)
    if (!file.exists(file)) return()
    code <- readLines(file)
    # Pages whose examples start worker processes of their own run after
    # the others, on fewer of this script's workers.
    uses_workers <- any(grepl("makeCluster|plan\\(", code))
    jobs[[paste0("Rd/", page)]] <<- list(
      name = paste0("Rd/", page), seed = 1L, cost = 1, uses_workers = uses_workers,
      run = function() {
        env <- new.env(parent = globalenv())
        grDevices::pdf(NULL)
        on.exit(grDevices::dev.off())
        failed <- NULL
        output <- utils::capture.output(
          failed <- tryCatch({
            source(exprs = parse(text = code, keep.source = FALSE), local = env,
                   echo = FALSE, print.eval = TRUE)
            NULL
          }, error = function(e) conditionMessage(e)))
        fits <- do.call(c, c(list(list()), lapply(sort(ls(env)), function(n) find_fits(env[[n]], n))))
        c(list(entry(paste0("Rd/", page, " (printed output)"),
                     list(output = output, error = failed), note = "kind output")),
          lapply(names(fits), function(n) {
            obj <- fits[[n]]
            fit <- if (inherits(obj, "cv.velbrook")) obj$fit else obj
            nd <- NULL
            used <- "none (training cases only)"
            if (!is.null(fit)) for (cand in example_newdata) {
              d <- tryCatch(eval(cand, env), error = function(e) NULL)
              if (is.null(d)) next
              ok <- tryCatch({ predict(fit, d); TRUE }, error = function(e) FALSE)
              if (ok) { nd <- d; used <- deparse(cand); break }
            }
            entry(paste0("Rd/", page, ": ", n), obj, nd, note = paste("new cases:", used))
          }))
      })
  })
}

# ---------------------------------------------------------------- running
run_job <- function(job) {
  set.seed(job$seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  warned <- character()
  started <- proc.time()[["elapsed"]]
  entries <- tryCatch({
    utils::capture.output(res <- withCallingHandlers(job$run(), warning = function(w) {
      warned <<- c(warned, paste0(class(w)[1L], ": ", conditionMessage(w)))
      invokeRestart("muffleWarning")
    }))
    res
  }, error = function(e) list(entry(job$name, structure(list(error = conditionMessage(e)),
                                                         class = "fit_error"))))
  seconds <- proc.time()[["elapsed"]] - started
  out <- lapply(entries, function(en) {
    rec <- tryCatch({
      r <- if (inherits(en$x, c("velbrook", "cv.velbrook"))) record_object(en$x, en$newdata)
           else unclass(en$x)
      # A page's warnings go with its printed output; a single fit's with it.
      if (length(entries) == 1L || grepl("printed output", en$name)) r$warnings <- warned
      r$note <- en$note
      flatten(r)
    }, error = function(e) list(`$record error` = conditionMessage(e)))
    kind <- if (inherits(en$x, "cv.velbrook")) "cv.velbrook" else if (inherits(en$x, "velbrook")) "velbrook"
            else if (inherits(en$x, "fit_error")) "error" else "output"
    list(name = en$name, kind = kind, note = en$note, leaves = rec)
  })
  message(sprintf("  %6.1f s  %s", seconds, job$name))
  list(job = job$name, seconds = seconds, entries = out)
}

blas_line <- function() {
  b <- tryCatch(unname(extSoftVersion()["BLAS"]), error = function(e) "")
  if (nzchar(b) && file.exists(b)) b <- normalizePath(b)
  b
}

record <- function(out_file) {
  suppressPackageStartupMessages(library(velbrook))
  cores <- as.integer(Sys.getenv("VELBROOK_CHECK_CORES", "6"))
  cores <- max(1L, min(cores, parallel::detectCores()))
  started <- proc.time()[["elapsed"]]
  add_suite_jobs()
  add_path_jobs()
  add_example_jobs()
  only <- Sys.getenv("VELBROOK_CHECK_ONLY")
  if (nzchar(only)) jobs <<- jobs[grepl(only, names(jobs))]
  later <- vapply(jobs, function(j) isTRUE(j$uses_workers), NA)
  first <- jobs[!later][order(-vapply(jobs[!later], `[[`, 0, "cost"))]
  pkg <- utils::packageDescription("velbrook")
  lib <- dirname(find.package("velbrook"))
  cat(sprintf("recording %d jobs on %d workers with velbrook %s from %s\nR: %s; BLAS: %s\n",
              length(jobs), cores, pkg$Version, lib,
              R.version.string, blas_line()))
  results <- parallel::mclapply(first, run_job, mc.cores = cores, mc.preschedule = FALSE)
  if (any(later))
    results <- c(results, parallel::mclapply(jobs[later], run_job, mc.preschedule = FALSE,
                                             mc.cores = max(1L, cores %/% 3L)))
  dead <- !vapply(results, function(r) is.list(r) && !is.null(r$entries), NA)
  names(results) <- c(names(first), names(jobs)[later])
  for (i in which(dead))
    results[[i]] <- list(job = names(results)[i], seconds = NA_real_,
                         entries = list(list(name = names(results)[i], kind = "error", note = "",
                                             leaves = list(`$worker` = paste("worker died:", paste(results[[i]], collapse = " "))))))
  fits <- list()
  for (r in results) for (en in r$entries) {
    en$seconds <- r$seconds
    fits[[en$name]] <- en
  }
  fits <- fits[order(names(fits))]
  wall <- proc.time()[["elapsed"]] - started
  meta <- list(created = format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"), R = R.version.string,
               blas = blas_line(), velbrook = pkg$Version,
               library = lib, cores = cores, seconds = wall,
               only = only)
  saveRDS(list(meta = meta, fits = fits), out_file)
  kinds <- table(vapply(fits, `[[`, "", "kind"))
  cat(sprintf("\n%d fits recorded (%s) into %s\n", length(fits),
              paste(names(kinds), kinds, sep = ": ", collapse = ", "), out_file))
  notes <- vapply(fits, `[[`, "", "note")
  for (n in names(fits)[grepl("SUBSAMPLE", notes)]) cat(sprintf("  %s: %s\n", n, notes[[n]]))
  errs <- names(fits)[vapply(fits, function(f) f$kind == "error", NA)]
  if (length(errs)) cat("  jobs that failed (recorded as their error):", paste(errs, collapse = ", "), "\n")
  cat(sprintf("record took %.1f s (%.1f min) on %d workers\n", wall, wall / 60, cores))
  invisible(out_file)
}

# ---------------------------------------------------------------- comparing
exact_path <- function(path) {
  last <- sub(".*\\$", "", sub("(\\[\\[[0-9]+\\]\\]|@.*)+$", "", path))
  last %in% exact_fields
}

# 0 when identical, the largest relative difference otherwise (Inf when the
# two differ in anything but the values of doubles).
leaf_difference <- function(a, b) {
  if (identical(a, b)) return(0)
  if (!is.double(a) || !is.double(b) || length(a) != length(b) ||
      !identical(attributes(a), attributes(b)))
    return(Inf)
  na <- is.na(a)
  if (!identical(na, is.na(b))) return(Inf)
  a <- a[!na]; b <- b[!na]
  fin <- is.finite(a) & is.finite(b)
  if (any(a[!fin] != b[!fin])) return(Inf)
  a <- a[fin]; b <- b[fin]
  max(c(0, abs(a - b) / pmax(abs(a), abs(b), tiny)))
}

compare_fit <- function(old, new) {
  paths <- union(names(old$leaves), names(new$leaves))
  worst <- 0
  differed <- character()
  added <- character()
  changed <- 0L
  for (p in paths) {
    a <- old$leaves[[p]]
    b <- new$leaves[[p]]
    # Parts that the refactor adds on purpose (VELBROOK_CHECK_ADDED).
    if (is.null(a) && nzchar(added_pattern) && grepl(added_pattern, p)) {
      added <- c(added, p)
      next
    }
    if (is.null(a) || is.null(b)) {
      differed <- c(differed, paste0(p, if (is.null(a)) " (only in NEW)" else " (only in OLD)"))
      next
    }
    if (identical(a, b)) next
    changed <- changed + 1L
    d <- leaf_difference(a, b)
    if (is.finite(d)) worst <- max(worst, d)
    if (!is.finite(d) || d > tolerance || exact_path(p)) differed <- c(differed, p)
  }
  status <- if (length(differed)) "DIFFERENT" else if (!changed) "identical" else "within 1e-12"
  # The kept columns, iterations and lambda first: they say most.
  differed <- differed[order(!vapply(differed, exact_path, NA))]
  list(status = status, worst = worst, differed = differed, added = added)
}

describe_paths <- function(p, shown = 3L) {
  p <- sub("^\\$", "", p)
  s <- paste(utils::head(p, shown), collapse = "; ")
  if (length(p) > shown) s <- sprintf("%s; and %d more", s, length(p) - shown)
  s
}

compare <- function(old_file, new_file) {
  old <- readRDS(old_file)
  new <- readRDS(new_file)
  cat(sprintf("OLD: %s (%s, velbrook %s, %s)\nNEW: %s (%s, velbrook %s, %s)\n",
              old_file, old$meta$created, old$meta$velbrook, old$meta$library,
              new_file, new$meta$created, new$meta$velbrook, new$meta$library))
  for (side in list(list("OLD", old), list("NEW", new)))
    if (nzchar(side[[2L]]$meta$only %||% ""))
      cat(sprintf("NOTE: %s holds only the jobs matching VELBROOK_CHECK_ONLY = \"%s\"\n",
                  side[[1L]], side[[2L]]$meta$only))
  if (!identical(old$meta$blas, new$meta$blas) || !identical(old$meta$R, new$meta$R))
    cat(sprintf("NOTE: the records come from different setups (OLD: %s, %s; NEW: %s, %s): numbers may differ for that alone\n",
                old$meta$R, old$meta$blas, new$meta$R, new$meta$blas))
  names_all <- c(names(old$fits), setdiff(names(new$fits), names(old$fits)))
  rows <- lapply(names_all, function(n) {
    o <- old$fits[[n]]
    w <- new$fits[[n]]
    if (is.null(o)) return(c(n, "only in NEW", "-", ""))
    if (is.null(w)) return(c(n, "only in OLD", "-", ""))
    r <- compare_fit(o, w)
    status <- r$status
    if (status == "identical" && o$kind == "error") status <- "identical (both failed)"
    c(n, status, if (r$worst == 0) "0" else formatC(r$worst, format = "e", digits = 2),
      paste0(describe_paths(r$differed),
             if (length(r$added)) sprintf("%s%d part(s) added on purpose",
                                          if (length(r$differed)) "; " else "",
                                          length(r$added))))
  })
  tab <- data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  names(tab) <- c("fit", "status", "max rel diff", "what differed")
  tab$`what differed` <- substr(tab$`what differed`, 1L, 200L)
  old_width <- options(width = 10000L)
  print(tab, row.names = FALSE, right = FALSE)
  options(old_width)
  # A fit only in NEW (a new example, say) changes no old result: it is
  # listed, not counted against the refactor.
  bad <- !tab$status %in% c("identical", "within 1e-12", "identical (both failed)", "only in NEW")
  counts <- table(factor(tab$status))
  cat(sprintf("\n%d fits: %s\n", nrow(tab), paste(names(counts), counts, sep = ": ", collapse = ", ")))
  if (any(bad)) {
    cat(sprintf("DIFFERENCES in %d fit(s)\n", sum(bad)))
    quit(status = 1)
  }
  cat(if (all(tab$status != "within 1e-12")) "every fit of OLD identical\n"
      else sprintf("all equal within %g relative\n", tolerance))
  invisible(TRUE)
}

if (args[1L] == "record") {
  record(args[2L])
} else {
  new_file <- if (length(args) == 3L) args[3L] else {
    # Outside this session's temporary folder, which goes when it ends.
    f <- file.path(dirname(tempdir()), sprintf("velbrook-fits-%s-%d.rds",
                                               format(Sys.time(), "%Y%m%d-%H%M%S"), Sys.getpid()))
    record(f)
    cat("\n")
    f
  }
  compare(args[2L], new_file)
}
