# Model selection: which kernel parameter and which candidate columns
# (kernel, features or both). Every training run returns its log marginal
# likelihood, the model's own criterion, at the cost of one fit on all the
# cases; cross-validation costs a fit per fold. cv.velbrook() offers both and
# the combination (evidence to narrow the candidates, held-out log loss to
# decide among the best few).

# The starting grid, as the scaled kernel value of two cases at the median
# disagreement of the training cases (see default_lambda()), is the
# policy's (default_grid_targets(), bench/decisions.md#starting-grid); the grid extends past an
# edge where the best point sits.
starting_lambdas <- function(d, select, likelihood, control = velbrook_control())
  unique(vapply(default_grid_targets(select, likelihood), lambda_for_target, double(1),
                disagreement = d, control = control))

check_select <- function(select) {
  if (!is.character(select) || length(select) != 1L ||
      !select %in% c("auto", "evidence", "cv", "both"))
    stop("'select' must be \"auto\", \"evidence\", \"cv\" or \"both\"", call. = FALSE)
  select
}

# "selected" and "selected_both" are a kernel on the input columns whose
# feature columns the best "both" or "features" candidate selected, alone
# or with the feature columns beside it.
column_choices <- c("kernel", "features", "both", "selected", "selected_both")
subset_choices <- c("selected", "selected_both")

check_column_choices <- function(columns) {
  if (!is.character(columns) || !length(columns) || !all(columns %in% column_choices))
    stop("'columns' must name some of \"kernel\", \"features\", \"both\", \"selected\" and \"selected_both\"",
         call. = FALSE)
  if (any(columns %in% subset_choices) && !any(columns %in% c("both", "features")))
    stop("'columns' \"selected\" and \"selected_both\" take the features that a \"both\" or \"features\" candidate selects: name one of those too",
         call. = FALSE)
  unique(columns)
}

selection_grid <- function(lambda, c, cases, select, likelihood, control = velbrook_control()) {
  p <- ncol(cases)
  if (!is.null(lambda) && !is.null(c))
    stop("give the grid as 'lambda' or as 'c' (lambda = 0.5 + c / p), not both", call. = FALSE)
  if (!is.null(lambda)) {
    if (!is.numeric(lambda) || !length(lambda) || anyNA(lambda) ||
        any(lambda <= 0 | lambda > 1))
      stop("'lambda' must be a vector of numbers in (0, 1]", call. = FALSE)
    # Below 0.5 the kernel is no similarity (check_fit_lambda()).
    if (any(lambda < 0.5))
      stop(gettextf("'lambda' holds %s below 0.5, where the Aitchison-Aitken kernel grows with the number of features on which two cases disagree (it measures no similarity): give lambdas from 0.5 to 1",
                    paste(format(head(sort(unique(lambda[lambda < 0.5])), 3L)), collapse = ", ")),
           call. = FALSE)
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
  lambda <- starting_lambdas(median_disagreement(cases, control), select, likelihood, control)
  list(lambda = lambda, c = (lambda - 0.5) * p, adaptive = TRUE)
}

# One candidate fitted on all the cases. Runs in the worker processes of a
# cluster, so it returns failures and warnings as data.
evidence_task <- function(task, data_x, data_y, args) {
  started <- proc.time()[["elapsed"]]
  log <- warning_log(c("velbrook_degenerate_model", "velbrook_iteration_limit"))
  fit <- tryCatch(log$hold(
    do.call(velbrook.default, c(list(x = data_x, y = data_y), task$args, args))),
    error = function(e) {
      if (identical(e$failure, "interrupted")) stop(e)
      conditionMessage(e)
    })
  held <- log$warnings()
  failed <- is.character(fit)
  list(id = task$id, fit = if (!failed) fit, error = if (failed) fit else NA_character_,
       log_ml = if (failed) NA_real_ else fit$log_ml,
       vectors = if (failed) NA_real_ else length(fit$index),
       features = if (failed) NA_real_ else length(fit$feature_index),
       degenerate = paste(unique(held_degenerate(held)), collapse = ","),
       limit_hit = held_limit_hit(held),
       seconds = proc.time()[["elapsed"]] - started)
}

# The selection itself. `runner(tasks, fun, ...)` maps `fun` over the tasks
# (serially or on a cluster). Returns the table of candidates, the chosen
# row, its fit when one was made on all the cases, and the cross-validation
# results for the caller's warnings.
#
# The selection's state is data: `sel` holds the table of candidates (`tab`:
# lambda and columns; `ev`: what their fits gave), the fits on all the
# cases, the fold results, the candidates skipped and the kernel subset;
# each step below takes it and returns it changed. `ctx` holds what stays
# the same throughout: the data, the folds, the arguments and the runner.
select_model <- function(x, cases, y, likelihood, grid, columns, select, foldid,
                         args, runner, control = velbrook_control()) {
  ctx <- list(x = x, cases = cases, y = y, likelihood = likelihood, select = select,
              foldid = foldid, args = args, runner = runner, control = control)
  kernel_choices <- setdiff(columns, c("features", subset_choices))
  sel <- new_selection()
  added <- selection_add(sel, grid$lambda, setdiff(columns, subset_choices))
  sel <- selection_evaluate(added$sel, ctx, added$ids)
  if (grid$adaptive) sel <- selection_extend(sel, ctx, kernel_choices)
  wanted <- intersect(columns, subset_choices)
  if (length(wanted)) {
    # The source's fit on all the cases, made here when the selection made
    # none: one fit, on no random stream of its own.
    fit_source <- function(i)
      ctx$runner(list(list(id = i, args = selection_task_args(sel, i, "x"))), evidence_task,
                 data_x = x, data_y = y, args = args, seeded = FALSE)[[1L]]
    sel$subset <- selected_subset(x, cases, y, sel$tab, selection_merit(sel, ctx), sel$fits,
                                  fit_source)
    if (!is.null(sel$subset)) {
      from <- sel$subset$source
      sel$ev$seconds[from] <- sel$ev$seconds[from] + sel$subset$seconds
      d <- median_disagreement(cases[, sel$subset$encoded, drop = FALSE], control)
      added <- selection_add(sel, starting_lambdas(d, select, likelihood, control), wanted)
      sel <- selection_evaluate(added$sel, ctx, added$ids)
      sel <- selection_extend(sel, ctx, wanted)
    }
  }
  m <- selection_merit(sel, ctx)
  usable <- which(!is.na(m))
  if (!length(usable)) {
    # Every candidate is degenerate: the least bad still gives a model, with
    # the warnings of its fit.
    if (select == "cv" && length(sel$skipped)) {
      sel <- selection_run_cv(sel, ctx, unique(sel$skipped), skip = FALSE)
      sel$skipped <- integer()
    }
    m <- selection_merit(sel, ctx, strict = FALSE)
    usable <- which(!is.na(m))
    if (!length(usable)) return(list(table = sel$tab, ev = sel$ev, best = NA_integer_,
                                     cv_results = sel$cv_results))
  }
  best <- usable[which.max(m[usable])]
  # The evidence ranks the kernels on a subset of the columns poorly among
  # themselves, so with such candidates cross-validation decides among the
  # best few, as with select = "both"; their fits are the cheap ones
  # (bench/decisions.md#narrow-to-three).
  if (select == "both" || (select == "evidence" && !is.null(sel$subset))) {
    top <- usable[order(-m[usable])][seq_len(min(control$selection_narrow, length(usable)))]
    if (length(top) > 1L) {
      sel <- selection_run_cv(sel, ctx, top)
      if (any(!is.na(sel$ev$cv[top])))
        best <- top[choose_row(data.frame(cv = sel$ev$cv[top]), "held_out")]
    }
  }
  ranking <- c(best, setdiff(usable[order(-m[usable])], best))
  fits <- sel$fits
  list(table = sel$tab, ev = sel$ev, best = best, ranking = ranking,
       fit = if (length(fits) >= best) fits[[best]], cv_results = sel$cv_results,
       fit_of = function(i) if (length(fits) >= i) fits[[i]],
       subset = sel$subset,
       candidate_args = function(i, on = "cases") selection_task_args(sel, i, on))
}

new_selection <- function()
  list(tab = data.frame(lambda = numeric(), columns = character(), stringsAsFactors = FALSE),
       ev = list(log_ml = numeric(), vectors = numeric(), features = numeric(),
                 degenerate = character(), limit_hit = logical(), error = character(),
                 cv = numeric(), cv_se = numeric(), accuracy = numeric(), seconds = numeric()),
       fits = list(), cv_results = list(), skipped = integer(), subset = NULL)

# Adds the candidates of every lambda in `lambda` for each of the columns
# `cols` that the table lacks; returns the selection and the new rows.
selection_add <- function(sel, lambda, cols) {
  ids <- integer()
  tab <- sel$tab
  for (col in cols) for (l in lambda) {
    l_key <- if (col == "features") NA_real_ else l
    hit <- which(tab$columns == col & (is.na(tab$lambda) & is.na(l_key) |
                                       (!is.na(tab$lambda) & !is.na(l_key) & tab$lambda == l_key)))
    if (length(hit)) next
    tab[nrow(tab) + 1L, ] <- list(l_key, col)
    for (f in names(sel$ev)) sel$ev[[f]][nrow(tab)] <- NA
    sel$ev$seconds[nrow(tab)] <- 0
    ids <- c(ids, nrow(tab))
  }
  sel$tab <- tab
  list(sel = sel, ids = ids)
}

# A candidate's arguments for a fit on `x` (the user's columns) or on the
# encoded `cases` (their 0/1 columns), which name a kernel subset apart.
selection_task_args <- function(sel, i, on = "cases") {
  col <- sel$tab$columns[i]
  c(if (!is.na(sel$tab$lambda[i])) list(lambda = sel$tab$lambda[i]),
    if (col %in% subset_choices)
      list(columns = if (col == "selected") "kernel" else "both",
           kernel_columns = if (on == "x") sel$subset$inputs else sel$subset$encoded)
    else list(columns = col))
}

selection_evaluate <- function(sel, ctx, ids)
  if (ctx$select == "cv") selection_run_cv(sel, ctx, ids) else selection_run_evidence(sel, ctx, ids)

# The candidates `ids` fitted on all the cases.
selection_run_evidence <- function(sel, ctx, ids) {
  res <- ctx$runner(lapply(ids, function(i) list(id = i, args = selection_task_args(sel, i, "x"))),
                    evidence_task, data_x = ctx$x, data_y = ctx$y, args = ctx$args)
  for (r in res) {
    i <- r$id
    sel$fits[[i]] <- r$fit
    for (f in c("log_ml", "vectors", "features", "degenerate", "limit_hit", "error"))
      sel$ev[[f]][i] <- r[[f]]
    sel$ev$seconds[i] <- sel$ev$seconds[i] + r$seconds
  }
  sel
}

# The candidates `ids` cross-validated. With select = "cv" a candidate with
# one degenerate or failed fold fit can no longer win, so its other folds
# are not fitted: the first fold of every candidate runs first, then the
# other folds of the candidates still in the running (bench/decisions.md#cv-skip-degenerate).
# The candidates skipped are remembered, to be scored in full when no
# candidate is left.
selection_run_cv <- function(sel, ctx, ids, skip = ctx$select == "cv") {
  foldid <- ctx$foldid
  k <- max(foldid)
  candidates <- lapply(seq_len(nrow(sel$tab)), function(i) selection_task_args(sel, i))
  run <- function(ids, folds) {
    if (!length(ids)) return(list())
    tasks <- unlist(lapply(ids, function(i) lapply(folds, function(f)
      list(fold = f, grid = i))), recursive = FALSE)
    ctx$runner(tasks, cv_task, cases = ctx$cases, y = ctx$y, foldid = foldid,
               candidates = candidates, args = ctx$args)
  }
  if (skip && k > 1L) {
    res <- run(ids, 1L)
    # A fit still to come (pending_result()) leaves its candidate in the
    # running.
    out <- vapply(res, function(r) !isTRUE(r$pending) &&
                    (!is.na(r$error) || length(r$degenerate) > 0L), logical(1))
    out_ids <- vapply(res[out], `[[`, integer(1), "grid")
    sel$skipped <- c(sel$skipped, out_ids)
    res <- c(res, run(setdiff(ids, out_ids), seq_len(k)[-1L]))
  } else {
    res <- run(ids, seq_len(k))
  }
  sel$cv_results <- c(Filter(function(r) !r$grid %in% ids, sel$cv_results), res)
  for (i in ids) {
    mine <- Filter(function(r) r$grid == i, res)
    sc <- if (length(mine) == k) score_candidate(mine, ctx$y, foldid, ctx$likelihood, ctx$control)
          else c(score = NA_real_, se = NA_real_, accuracy = NA_real_,
                 fold_sizes(mine),
                 failed = sum(vapply(mine, function(r) !is.na(r$error), logical(1))))
    sel$ev$cv[i] <- sc[["score"]]
    sel$ev$cv_se[i] <- sc[["se"]]
    sel$ev$accuracy[i] <- sc[["accuracy"]]
    if (ctx$select == "cv") {
      sel$ev$vectors[i] <- sc[["vectors"]]
      sel$ev$features[i] <- sc[["features"]]
      sel$ev$error[i] <- if (sc[["failed"]] > 0) "fit failed" else NA_character_
      sel$ev$limit_hit[i] <- any(vapply(mine, function(r) isTRUE(r$limit_hit), logical(1)))
      causes <- unique(unlist(lapply(mine, `[[`, "degenerate")))
      sel$ev$degenerate[i] <- paste(causes, collapse = ",")
    }
    sel$ev$seconds[i] <- sel$ev$seconds[i] + sum(vapply(mine, `[[`, double(1), "seconds"))
  }
  sel
}

# The candidates' merits, as the criteria read them: by held-out score
# where cross-validation selects, else by the evidence. Higher is better;
# unusable candidates (failed or degenerate) never win, unless `strict` is
# FALSE.
selection_merit <- function(sel, ctx, strict = TRUE) {
  ev <- sel$ev
  tab <- data.frame(log_ml = ev$log_ml, cv = ev$cv,
                    usable = if (strict) is.na(ev$error) & (is.na(ev$degenerate) | !nzchar(ev$degenerate))
                             else rep(TRUE, length(ev$cv)))
  criterion_scores(tab, if (ctx$select == "cv") "held_out" else "evidence")
}

# The grid of each of the columns `choices` extended past an edge where its
# best point sits, a step at a time.
selection_extend <- function(sel, ctx, choices) {
  for (col in choices) for (step in seq_len(ctx$control$selection_extensions)) {
    mine <- which(sel$tab$columns == col)
    m <- selection_merit(sel, ctx)[mine]
    if (all(is.na(m))) break
    lambda <- sel$tab$lambda[mine]
    best <- lambda[which.max(m)]
    s <- stats::qlogis(lambda)
    next_lambda <- if (best == max(lambda)) stats::plogis(2 * max(s))
                   else if (best == min(lambda)) stats::plogis(min(s) / 2)
                   else break
    if (next_lambda > ctx$control$lambda_cap) break
    added <- selection_add(sel, next_lambda, col)
    sel <- selection_evaluate(added$sel, ctx, added$ids)
  }
  sel
}

# The kernel subset of the "selected" candidates: the input columns (a
# factor for its indicators) of the feature columns that the best "both" or
# "features" candidate selected in its fit on all the cases (made here when
# the selection made none). NULL when there is no such candidate, or its fit
# selected no feature or features of every input column.
selected_subset <- function(x, cases, y, tab, merit, fits, fit_source) {
  from <- which(tab$columns %in% c("both", "features") & !is.na(merit))
  if (!length(from)) return(NULL)
  source <- from[which.max(merit[from])]
  fit <- if (length(fits) >= source) fits[[source]]
  seconds <- 0
  if (is.null(fit)) {
    r <- fit_source(source)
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
# error from the spread of the per-fold scores, and the mean counts of
# relevance vectors and selected features.
score_candidate <- function(mine, y, foldid, likelihood, control = velbrook_control()) {
  failed <- sum(vapply(mine, function(r) !is.na(r$error), logical(1)))
  out <- c(score = NA_real_, se = NA_real_, accuracy = NA_real_, fold_sizes(mine),
           failed = failed)
  if (failed) return(out)
  out[c("score", "se", "accuracy")] <- velbrook_family(likelihood)$score(mine, y, foldid, control)
  out
}

# The mean size of the fold fits `mine`: relevance vectors and selected
# features (a fit on the kernel alone selects none).
fold_sizes <- function(mine) {
  count <- function(field) mean(vapply(mine, function(r) as.double(r[[field]] %||% NA), double(1)))
  c(vectors = count("vectors"), features = count("features"))
}

# The table users see: one row per candidate, kernel candidates by lambda.
selection_table <- function(sel, p, likelihood, select) {
  tab <- sel$table
  ev <- sel$ev
  out <- data.frame(columns = tab$columns, lambda = tab$lambda,
                    c = (tab$lambda - 0.5) * p, log_ml = ev$log_ml,
                    stringsAsFactors = FALSE)
  if (select != "evidence" || any(!is.na(ev$cv))) {
    # The family's held-out score and its standard error, then its
    # accuracy where it has one.
    names_of <- velbrook_family(likelihood)$score_names
    out[[names_of[1L]]] <- ev$cv
    out[[paste0(names_of[1L], "_se")]] <- ev$cv_se
    if ("accuracy" %in% names_of) out$accuracy <- ev$accuracy
  }
  out$vectors <- ev$vectors
  out$features <- ev$features
  out$degenerate <- ifelse(is.na(ev$degenerate), "", ev$degenerate)
  out$limit_hit <- ev$limit_hit %in% TRUE
  out$failed <- !is.na(ev$error)
  out$chosen <- seq_len(nrow(out)) == sel$best
  if (select == "cv") out$log_ml <- NULL
  if (!is.null(sel$subset)) {
    on_subset <- out$columns %in% subset_choices
    out$c[on_subset] <- (tab$lambda[on_subset] - 0.5) * length(sel$subset$encoded)
  }
  ord <- order(match(out$columns, column_choices), out$lambda)
  out <- out[ord, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# What the selection's runs ahead of their results (run_speculative()) need
# to know of its tasks: a key that names a fit by what it fits (its
# candidate's arguments, and its fold), whatever row or position the
# candidate has in the run that asks for it; a rank, long fits first (the
# fits on all the cases, then by lambda: peaked kernels take the longest);
# the stand-in for a fit still to come; and a result made for one run
# labelled as the task of another.
selection_tasks <- list(
  key = function(fun, task, extra) {
    what <- if (identical(fun, cv_task)) list("cv", extra$candidates[[task$grid]], task$fold)
            else if (identical(fun, evidence_task)) list("evidence", task$args)
            else list("refit", task$args)
    paste(as.character(serialize(what, NULL)), collapse = "")
  },
  rank = function(fun, task, extra) {
    cand <- if (identical(fun, cv_task)) extra$candidates[[task$grid]] else task$args
    (if (identical(fun, cv_task)) 1 else 0) - (cand$lambda %||% 0.5) / 2
  },
  # A fit on all the cases or a fold fit still to come counts as failed; a
  # final fit still to come ends the run (what follows it needs the fit).
  pending = function(fun, task) {
    if (identical(fun, cv_task))
      return(c(task, list(prediction = NULL, vectors = NA_integer_, features = NA_integer_,
                          error = "pending", iterations = NA_integer_, warnings = character(),
                          limit_hit = FALSE, degenerate = character(), seconds = 0,
                          pending = TRUE)))
    if (identical(fun, evidence_task))
      return(list(id = task$id, fit = NULL, error = "pending", log_ml = NA_real_,
                  vectors = NA_real_, features = NA_real_, degenerate = "", limit_hit = FALSE,
                  seconds = 0))
    NULL
  },
  relabel = function(value, fun, task) {
    if (identical(fun, cv_task)) value$grid <- task$grid
    else if (identical(fun, evidence_task)) value$id <- task$id
    value
  })
