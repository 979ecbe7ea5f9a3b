# Model selection: which kernel parameter and which candidate columns
# (kernel, features or both). Every training run returns its log marginal
# likelihood, the model's own criterion, at the cost of one fit on all the
# cases; cross-validation costs a fit per fold. cv.velbrook() offers both and
# the combination (evidence to narrow the candidates, held-out log loss to
# decide among the best few).

# The starting grid, as the scaled kernel value of two cases at the median
# disagreement of the training cases (see default_lambda()); the grid extends
# past an edge where the best point sits.
#
# Where held-out cases decide among classifiers (select "cv" and "both"),
# the grid reaches further towards flat kernels (values 0.75 and 0.9, near
# the constant one), where "both" is nearly the additive model of the
# feature columns with a smooth kernel beside it, and leaves out the most
# peaked start (0.05): keeping it as well gave figures within 0.2 points in
# 17-51 % more time. Measured with the benchmark suite's classification jobs
# on stratified splits 11-30 (not the splits it reports), against the grid
# 0.05-0.5: Soybean +1.0 +- 0.3 points and held-out log loss 0.224 against
# 0.258, HouseVotes84 +0.3 +- 0.2 points, BreastCancer -0.15 +- 0.18 points
# with log loss 0.116 against 0.119, in the same time or less; random
# subsets of DNA's first 2000 rows, held out on the rest (20 draws): three
# classes +0.45 +- 0.23, +0.16 +- 0.13 and +0.11 +- 0.04 points at 150, 400
# and 800 cases, "n" against the rest +0.4 +- 0.3, -0.05 +- 0.23 and
# -0.3 +- 0.2 at 70, 150 and 400. Where the evidence decides (thousands
# of cases) the flat kernels never win on it and cost: on DNA's three classes
# the selection took 160 s against 77 s, so that mode keeps the peaked grid.
# Regression keeps it too: Boston and the noisy sinc had the same RMS with
# either grid on splits 11-30, and Boston's was 0.9 % higher with the flat
# one on splits 1-10.
selection_targets <- list(held_out = c(0.12, 0.25, 0.5, 0.75, 0.9),
                          peaked = c(0.05, 0.12, 0.25, 0.5))
targets_for <- function(select, likelihood)
  selection_targets[[if (select == "evidence" || likelihood == "gaussian") "peaked"
                     else "held_out"]]
# The starting lambdas for cases at median disagreement `d`.
starting_lambdas <- function(d, select, likelihood)
  unique(vapply(targets_for(select, likelihood), lambda_for_target, double(1), disagreement = d))
selection_extensions <- 3L
selection_narrow <- 3L

check_select <- function(select) {
  if (!is.character(select) || length(select) != 1L ||
      !select %in% c("auto", "evidence", "cv", "both"))
    stop("'select' must be \"auto\", \"evidence\", \"cv\" or \"both\"", call. = FALSE)
  select
}

# What select = "auto" does, from repeated stratified splits of mlbench's
# BreastCancer, HouseVotes84 and Soybean (300 to 470 training cases), 70-case
# subsets of DNA, MASS's Boston and a noisy sinc. Classification with a few
# hundred cases: cross-validation chose best (held-out log loss 0.11, 0.12,
# 0.26 against 0.15, 0.19, 0.30 for the evidence). With a few dozen cases
# its folds are too small to tell the candidates apart (accuracy 60 % against
# 76 % for the evidence), and the evidence then narrows to three candidates
# for cross-validation to decide among. Past a thousand cases a fit costs
# tens of seconds and the evidence, one fit per candidate, decides alone.
# Regression: the evidence rises as the noise estimate falls and prefers
# kernels peaked enough to fit the noise (Boston RMS error 5.0 against 4.3
# for cross-validation), so cross-validation decides.
auto_select <- function(likelihood, n) {
  if (likelihood == "gaussian") return("cv")
  if (n < selection_few_cases) "both" else if (n > selection_many_cases) "evidence" else "cv"
}
selection_few_cases <- 150L
selection_many_cases <- 1000L

# "selected" and "selected_both" are a kernel on the input columns whose
# feature columns the best "both" or "features" candidate selected, alone
# or with the feature columns beside it.
column_choices <- c("kernel", "features", "both", "selected", "selected_both")
subset_choices <- c("selected", "selected_both")

# The candidates' columns by default: the kernel alone and with the feature
# columns beside it; where the evidence selects (past a thousand cases) also
# the kernel on the input columns of the selected features, alone and with
# the features, which cross-validation then ranks among the best few. On the
# benchmark suite's DNA ("n" against the rest, 2000 training cases) they
# held out 0.95 against 0.942; where cross-validation selects (BreastCancer,
# HouseVotes84, Soybean) they did not help: their features are selected on
# all the cases, so their folds' scores flatter them.
default_column_choices <- function(select)
  c("kernel", "both", if (select == "evidence") subset_choices)

check_column_choices <- function(columns) {
  if (!is.character(columns) || !length(columns) || !all(columns %in% column_choices))
    stop("'columns' must name some of \"kernel\", \"features\", \"both\", \"selected\" and \"selected_both\"",
         call. = FALSE)
  if (any(columns %in% subset_choices) && !any(columns %in% c("both", "features")))
    stop("'columns' \"selected\" and \"selected_both\" take the features that a \"both\" or \"features\" candidate selects: name one of those too",
         call. = FALSE)
  unique(columns)
}

selection_grid <- function(lambda, c, cases, select, likelihood) {
  p <- ncol(cases)
  if (!is.null(lambda)) {
    if (!is.numeric(lambda) || !length(lambda) || anyNA(lambda) ||
        any(lambda <= 0 | lambda > 1))
      stop("'lambda' must be a vector of numbers in (0, 1]", call. = FALSE)
    lambda <- sort(unique(lambda))
    return(list(lambda = lambda, c = (lambda - 0.5) * p, adaptive = FALSE))
  }
  if (!is.null(c)) {
    if (!is.numeric(c) || !length(c) || !all(is.finite(c)) || any(c <= 0))
      stop("'c' must be a vector of positive numbers", call. = FALSE)
    c <- sort(unique(c))
    lambda <- 0.5 + c / p
    if (!any(lambda <= 1))
      stop(gettextf("with %d features every value of 'c' puts lambda = 0.5 + c / %d above 1",
                    p, p), call. = FALSE)
    return(list(lambda = lambda[lambda <= 1], c = c[lambda <= 1], adaptive = FALSE))
  }
  lambda <- starting_lambdas(median_disagreement(cases), select, likelihood)
  list(lambda = lambda, c = (lambda - 0.5) * p, adaptive = TRUE)
}

# One candidate fitted on all the cases. Runs in the worker processes of a
# cluster, so it returns failures and warnings as data.
evidence_task <- function(task, data_x, data_y, args) {
  degenerate <- character()
  limit_hit <- FALSE
  started <- proc.time()[["elapsed"]]
  fit <- tryCatch(withCallingHandlers(
    do.call(velbrook.default, c(list(x = data_x, y = data_y), task$args, args)),
    warning = function(w) {
      if (inherits(w, "velbrook_degenerate_model")) degenerate <<- c(degenerate, w$cause)
      else if (inherits(w, "velbrook_iteration_limit")) limit_hit <<- TRUE
      else return()
      invokeRestart("muffleWarning")
    }), error = function(e) {
      if (identical(e$failure, "interrupted")) stop(e)
      conditionMessage(e)
    })
  failed <- is.character(fit)
  list(id = task$id, fit = if (!failed) fit, error = if (failed) fit else NA_character_,
       log_ml = if (failed) NA_real_ else fit$log_ml,
       vectors = if (failed) NA_real_ else length(fit$index),
       features = if (failed) NA_real_ else length(fit$feature_index),
       degenerate = paste(unique(degenerate), collapse = ","), limit_hit = limit_hit,
       seconds = proc.time()[["elapsed"]] - started)
}

# The selection itself. `runner(tasks, fun, ...)` maps `fun` over the tasks
# (serially or on a cluster). Returns the table of candidates, the chosen
# row, its fit when one was made on all the cases, and the cross-validation
# results for the caller's warnings.
select_model <- function(x, cases, y, likelihood, grid, columns, select, foldid,
                         args, runner) {
  kernel_choices <- setdiff(columns, c("features", subset_choices))
  subset <- NULL
  tab <- data.frame(lambda = numeric(), columns = character(), stringsAsFactors = FALSE)
  fits <- list()
  cv_results <- list()
  ev <- list(log_ml = numeric(), vectors = numeric(), features = numeric(),
             degenerate = character(), limit_hit = logical(), error = character(),
             cv = numeric(), cv_se = numeric(), accuracy = numeric(), seconds = numeric())
  add <- function(lambda, cols) {
    ids <- integer()
    for (col in cols) for (l in lambda) {
      l_key <- if (col == "features") NA_real_ else l
      hit <- which(tab$columns == col & (is.na(tab$lambda) & is.na(l_key) |
                                         (!is.na(tab$lambda) & !is.na(l_key) & tab$lambda == l_key)))
      if (length(hit)) next
      tab[nrow(tab) + 1L, ] <<- list(l_key, col)
      for (f in names(ev)) ev[[f]][nrow(tab)] <<- NA
      ev$seconds[nrow(tab)] <<- 0
      ids <- c(ids, nrow(tab))
    }
    ids
  }
  # A candidate's arguments for a fit on `x` (the user's columns) or on the
  # encoded `cases` (their 0/1 columns), which name a kernel subset apart.
  task_args <- function(i, on = "cases") {
    col <- tab$columns[i]
    c(if (!is.na(tab$lambda[i])) list(lambda = tab$lambda[i]),
      if (col %in% subset_choices)
        list(columns = if (col == "selected") "kernel" else "both",
             kernel_columns = if (on == "x") subset$inputs else subset$encoded)
      else list(columns = col))
  }
  run_evidence <- function(ids) {
    res <- runner(lapply(ids, function(i) list(id = i, args = task_args(i, "x"))),
                  evidence_task, data_x = x, data_y = y, args = args)
    for (r in res) {
      i <- r$id
      fits[[i]] <<- r$fit
      for (f in c("log_ml", "vectors", "features", "degenerate", "limit_hit", "error"))
        ev[[f]][i] <<- r[[f]]
      ev$seconds[i] <<- ev$seconds[i] + r$seconds
    }
  }
  # With select = "cv" a candidate with one degenerate or failed fold fit
  # can no longer win, so its other folds are not fitted: the first fold of
  # every candidate runs first, then the other folds of the candidates still
  # in the running. (On BreastCancer the kernels past the peaked edge of the
  # grid cycle until the iteration limit in every fold, and took half the
  # time of the selection.) The candidates skipped are remembered, to be
  # scored in full when no candidate is left.
  skipped <- integer()
  run_cv <- function(ids, skip = select == "cv") {
    # `ids` may be the call that adds the candidates to the table: forced
    # before the table is read.
    force(ids)
    k <- max(foldid)
    candidates <- lapply(seq_len(nrow(tab)), task_args)
    run <- function(ids, folds) {
      if (!length(ids)) return(list())
      tasks <- unlist(lapply(ids, function(i) lapply(folds, function(f)
        list(fold = f, grid = i))), recursive = FALSE)
      runner(tasks, cv_task, cases = cases, y = y, foldid = foldid,
             candidates = candidates, args = args)
    }
    if (skip && k > 1L) {
      res <- run(ids, 1L)
      out <- vapply(res, function(r) !is.na(r$error) || length(r$degenerate) > 0L, logical(1))
      out_ids <- vapply(res[out], `[[`, integer(1), "grid")
      skipped <<- c(skipped, out_ids)
      res <- c(res, run(setdiff(ids, out_ids), seq_len(k)[-1L]))
    } else {
      res <- run(ids, seq_len(k))
    }
    cv_results <<- c(Filter(function(r) !r$grid %in% ids, cv_results), res)
    for (i in ids) {
      mine <- Filter(function(r) r$grid == i, res)
      sc <- if (length(mine) == k) score_candidate(mine, y, foldid, likelihood)
            else c(score = NA_real_, se = NA_real_, accuracy = NA_real_,
                   vectors = mean(vapply(mine, function(r) as.double(r$vectors), double(1))),
                   failed = sum(vapply(mine, function(r) !is.na(r$error), logical(1))))
      ev$cv[i] <<- sc[["score"]]
      ev$cv_se[i] <<- sc[["se"]]
      ev$accuracy[i] <<- sc[["accuracy"]]
      if (select == "cv") {
        ev$vectors[i] <<- sc[["vectors"]]
        ev$error[i] <<- if (sc[["failed"]] > 0) "fit failed" else NA_character_
        ev$limit_hit[i] <<- any(vapply(mine, function(r) isTRUE(r$limit_hit), logical(1)))
        causes <- unique(unlist(lapply(mine, `[[`, "degenerate")))
        ev$degenerate[i] <<- paste(causes, collapse = ",")
      }
      ev$seconds[i] <<- ev$seconds[i] + sum(vapply(mine, `[[`, double(1), "seconds"))
    }
  }
  evaluate <- if (select == "cv") run_cv else run_evidence
  # Higher is better; unusable candidates (failed or degenerate) never win.
  merit <- function() {
    m <- if (select == "cv") -ev$cv else ev$log_ml
    m[!is.na(ev$error) | (!is.na(ev$degenerate) & nzchar(ev$degenerate)) | is.na(m)] <- NA
    m
  }

  extend <- function(choices) {
    for (col in choices) for (step in seq_len(selection_extensions)) {
      mine <- which(tab$columns == col)
      m <- merit()[mine]
      if (all(is.na(m))) break
      best <- tab$lambda[mine][which.max(m)]
      s <- stats::qlogis(tab$lambda[mine])
      next_lambda <- if (best == max(tab$lambda[mine])) stats::plogis(2 * max(s))
                     else if (best == min(tab$lambda[mine])) stats::plogis(min(s) / 2)
                     else break
      if (next_lambda > 0.99) break
      evaluate(add(next_lambda, col))
    }
  }
  evaluate(add(grid$lambda, setdiff(columns, subset_choices)))
  if (grid$adaptive) extend(kernel_choices)
  wanted <- intersect(columns, subset_choices)
  if (length(wanted)) {
    subset <- selected_subset(x, cases, y, tab, merit(), fits, task_args, args)
    if (!is.null(subset)) {
      ev$seconds[subset$source] <- ev$seconds[subset$source] + subset$seconds
      d <- median_disagreement(cases[, subset$encoded, drop = FALSE])
      evaluate(add(starting_lambdas(d, select, likelihood), wanted))
      extend(wanted)
    }
  }
  m <- merit()
  usable <- which(!is.na(m))
  if (!length(usable)) {
    # Every candidate is degenerate: the least bad still gives a model, with
    # the warnings of its fit.
    if (select == "cv" && length(skipped)) {
      run_cv(unique(skipped), skip = FALSE)
      skipped <- integer()
    }
    m <- if (select == "cv") -ev$cv else ev$log_ml
    usable <- which(!is.na(m))
    if (!length(usable)) return(list(table = tab, ev = ev, best = NA_integer_,
                                     cv_results = cv_results))
  }
  best <- usable[which.max(m[usable])]
  # The evidence ranks the kernels on a subset of the columns poorly among
  # themselves (on DNA it prefers the most peaked of them), so with such
  # candidates cross-validation decides among the best few, as with
  # select = "both"; their fits are the cheap ones.
  if (select == "both" || (select == "evidence" && !is.null(subset))) {
    top <- usable[order(-m[usable])][seq_len(min(selection_narrow, length(usable)))]
    if (length(top) > 1L) {
      run_cv(top)
      if (any(!is.na(ev$cv[top]))) best <- top[which.min(ev$cv[top])]
    }
  }
  ranking <- c(best, setdiff(usable[order(-m[usable])], best))
  list(table = tab, ev = ev, best = best, ranking = ranking,
       fit = if (length(fits) >= best) fits[[best]], cv_results = cv_results,
       fit_of = function(i) if (length(fits) >= i) fits[[i]],
       subset = subset, candidate_args = task_args)
}

# The kernel subset of the "selected" candidates: the input columns (a
# factor for its indicators) of the feature columns that the best "both" or
# "features" candidate selected in its fit on all the cases (made here when
# the selection made none). NULL when there is no such candidate, or its fit
# selected no feature or features of every input column.
selected_subset <- function(x, cases, y, tab, merit, fits, task_args, args) {
  from <- which(tab$columns %in% c("both", "features") & !is.na(merit))
  if (!length(from)) return(NULL)
  source <- from[which.max(merit[from])]
  fit <- if (length(fits) >= source) fits[[source]]
  seconds <- 0
  if (is.null(fit)) {
    r <- evidence_task(list(id = source, args = task_args(source, "x")), x, y, args)
    fit <- r$fit
    seconds <- r$seconds
  }
  if (is.null(fit) || !length(fit$feature_index)) return(NULL)
  enc <- fit$kernel$encoding
  inputs <- input_of_encoded(enc, fit$kernel$feature_index[fit$feature_index])
  sub <- kernel_subset(inputs, enc)
  if (is.null(sub)) return(NULL)
  # The same input columns as columns of the encoded cases.
  sub$encoded <- kernel_subset(sub$inputs, learn_encoding(x, "x"))$encoded
  c(sub, list(source = source, seconds = seconds))
}

# The held-out score of one candidate from its fold results: log loss (or
# RMS error for regression) of all cases pooled over the folds, its standard
# error from the spread of the per-fold scores, and the mean vector count.
score_candidate <- function(mine, y, foldid, likelihood) {
  k <- max(foldid)
  failed <- sum(vapply(mine, function(r) !is.na(r$error), logical(1)))
  vectors <- mean(vapply(mine, function(r) as.double(r$vectors), double(1)))
  out <- c(score = NA_real_, se = NA_real_, accuracy = NA_real_, vectors = vectors,
           failed = failed)
  if (failed) return(out)
  if (likelihood == "gaussian") {
    pred <- numeric(length(y))
    for (r in mine) pred[foldid == r$fold] <- r$prediction
    per_fold <- vapply(seq_len(k), function(f)
      sqrt(mean((y[foldid == f] - pred[foldid == f])^2)), double(1))
    out[c("score", "se")] <- c(sqrt(mean((y - pred)^2)), stats::sd(per_fold) / sqrt(k))
  } else {
    prob <- matrix(0, length(y), nlevels(y))
    for (r in mine) prob[foldid == r$fold, ] <- r$prediction
    loss <- -log(pmax(prob[cbind(seq_along(y), as.integer(y))], log_loss_floor))
    per_fold <- vapply(seq_len(k), function(f) mean(loss[foldid == f]), double(1))
    out[c("score", "se", "accuracy")] <- c(mean(loss), stats::sd(per_fold) / sqrt(k),
                                           mean(max.col(prob, ties.method = "first") == as.integer(y)))
  }
  out
}

# The table users see: one row per candidate, kernel candidates by lambda.
selection_table <- function(sel, p, likelihood, select) {
  tab <- sel$table
  ev <- sel$ev
  out <- data.frame(columns = tab$columns, lambda = tab$lambda,
                    c = (tab$lambda - 0.5) * p, log_ml = ev$log_ml,
                    stringsAsFactors = FALSE)
  if (select != "evidence" || any(!is.na(ev$cv))) {
    if (likelihood == "gaussian") {
      out$rmse <- ev$cv
      out$rmse_se <- ev$cv_se
    } else {
      out$log_loss <- ev$cv
      out$log_loss_se <- ev$cv_se
      out$accuracy <- ev$accuracy
    }
  }
  out$vectors <- ev$vectors
  out$features <- ev$features
  out$degenerate <- ifelse(is.na(ev$degenerate), "", ev$degenerate)
  out$limit_hit <- ev$limit_hit %in% TRUE
  out$failed <- !is.na(ev$error)
  out$chosen <- seq_len(nrow(out)) == sel$best
  if (select == "cv") out$log_ml <- out$features <- NULL
  if (all(tab$columns == "kernel")) out$features <- NULL
  if (!is.null(sel$subset)) {
    on_subset <- out$columns %in% subset_choices
    out$c[on_subset] <- (tab$lambda[on_subset] - 0.5) * length(sel$subset$encoded)
  }
  ord <- order(match(out$columns, column_choices), out$lambda)
  out <- out[ord, , drop = FALSE]
  rownames(out) <- NULL
  out
}
