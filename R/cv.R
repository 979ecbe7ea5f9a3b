# Cross-validation of the kernel parameter.

# Fold numbers 1..k for n cases; for classes, each class is spread evenly
# over the folds, so that every training part holds every class.
make_folds <- function(y, nfolds) {
  n <- length(y)
  ord <- if (is.factor(y)) order(y, stats::runif(n)) else sample.int(n)
  foldid <- integer(n)
  foldid[ord] <- rep_len(seq_len(nfolds), n)
  foldid
}

# One fit of the grid: training on every fold but `task$fold` with the
# `task$grid`-th lambda, predicting the held-out fold. Runs in the worker
# processes of a cluster, so it returns failures and warnings as data.
cv_task <- function(task, cases, y, foldid, candidates, args, verbose = FALSE) {
  # Sparse cases are subset by Matrix's methods, which a worker has only
  # once the namespace is loaded.
  if (is_sparse_cases(cases)) need_matrix_package(cases, "x")
  held_out <- foldid == task$fold
  started <- proc.time()[["elapsed"]]
  # Candidates given as case indices name cases of the whole data: each fit
  # takes those of its training part, renumbered.
  as_indices <- is.numeric(args$candidates) && length(args$candidates) > 1L
  if (as_indices) {
    kept <- match(args$candidates, which(!held_out), nomatch = 0L)
    args$candidates <- kept[kept > 0L]
  }
  # The cases' weights (class weights included) go with their cases.
  if (!is.null(args$weights)) args$weights <- args$weights[!held_out]
  # A number of candidates beyond the cases of a training part takes them
  # all there.
  if (is.numeric(args$candidates) && length(args$candidates) == 1L &&
      args$candidates > sum(!held_out))
    args$candidates <- "all"
  log <- warning_log()
  out <- tryCatch(log$hold({
    if (as_indices && length(args$candidates) < 2L)
      stop("a training part holds only one of the candidates given as indices", call. = FALSE)
    fit <- do.call(velbrook.default,
                   c(list(x = cases[!held_out, , drop = FALSE], y = y[!held_out]),
                     candidates[[task$grid]], args))
    newdata <- cases[held_out, , drop = FALSE]
    pred <- family_of(fit)$fold_prediction(fit, newdata, levels(y))
    list(prediction = pred, vectors = length(fit$index),
         features = length(fit$feature_index), error = NA_character_,
         iterations = max(fit$runs$iterations), parts = held_out_parts(fit, newdata))
  }), error = function(e) {
    # A Ctrl-C is an interrupt, not an error: it passes this handler and
    # stops the whole cross-validation.
    list(prediction = NULL, vectors = NA_integer_, features = NA_integer_,
         error = conditionMessage(e), iterations = NA_integer_)
  })
  held <- log$warnings()
  limit_hit <- held_limit_hit(held)
  out <- c(task, out, list(warnings = held_messages(held), limit_hit = limit_hit,
                           degenerate = unique(held_degenerate(held)),
                           seconds = proc.time()[["elapsed"]] - started))
  # One line per fit for a verbose run (a worker's lines reach the session
  # when its task ends; a cluster of package parallel keeps them).
  if (verbose) {
    cand <- candidates[[task$grid]]
    cat(gettextf("cross-validation fit: fold %d, %s: %s, %.1f s\n", task$fold,
                 if (!is.null(cand$basis)) "the kernel's eigenbasis"
                 else if (is.null(cand$lambda)) "the features alone"
                 else paste0("lambda = ", format(cand$lambda, digits = 6),
                             if (cand$columns == "both") " with the features"),
                 if (!is.na(out$error)) "failed"
                 else gettextf("%d relevance vectors, %d iterations%s", out$vectors,
                               as.integer(out$iterations),
                               if (limit_hit) " (the limit)" else ""),
                 out$seconds))
  }
  out
}

# The fit of candidate `i` of a selection on all the cases.
refit_chosen <- function(x, y, sel, args, i = sel$best)
  do.call(velbrook.default, c(list(x = x, y = y), sel$candidate_args(i, "x"), args))

# The same as a task of a worker: the fit, or the error that stopped it,
# and the warnings it gave, which the session gives again when it takes the
# fit.
refit_task <- function(task, data_x, data_y, args) {
  log <- warning_log()
  value <- tryCatch(log$hold(do.call(velbrook.default, c(list(x = data_x, y = data_y),
                                                          task$args, args))),
                    error = function(e) e)
  list(value = value, warnings = log$warnings())
}

check_foldid <- function(foldid, nfolds, y) {
  n <- length(y)
  if (is.null(foldid)) {
    if (!is.numeric(nfolds) || length(nfolds) != 1L || is.na(nfolds) ||
        nfolds != round(nfolds) || nfolds < 2 || nfolds > n)
      stop(gettextf("'nfolds' must be a whole number from 2 to the number of cases (%d)", n),
           call. = FALSE)
    return(make_folds(y, as.integer(nfolds)))
  }
  if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) ||
      any(foldid != round(foldid)))
    stop(gettextf("'foldid' must hold one whole fold number per case (%d)", n),
         call. = FALSE)
  ids <- sort(unique(foldid))
  if (length(ids) < 2L)
    stop("'foldid' must name at least two folds", call. = FALSE)
  match(foldid, ids)
}

# Stops unless every training part of the folds `foldid` (the cases outside
# one fold) can be fitted: two cases at least, both classes (or at least two
# of more classes), a response that is not constant, and at least two of the
# candidates given as indices. `given` says where the folds come from
# ("foldid", "nfolds" or "default"), to name it.
check_training_parts <- function(y, foldid, family, given, candidates = NULL) {
  k <- max(foldid)
  if (length(y) < 3L)
    stop(gettextf("cross-validation needs at least three cases, so that every training part holds two; 'y' has %d",
                  length(y)), call. = FALSE)
  folds_word <- switch(given, foldid = "'foldid'",
                       nfolds = gettextf("'nfolds' = %d", k),
                       default = gettextf("the default 'nfolds' (%d for %d cases)", k, length(y)))
  fix <- if (given == "foldid") "give other fold numbers as 'foldid'"
         else "give fewer folds as 'nfolds', or fold numbers as 'foldid'"
  if (family$classifies) {
    counts <- table(droplevels(y))
    single <- names(counts)[counts == 1L]
    if (length(counts) == 2L && length(single) && given != "foldid")
      stop(gettextf("'y' has a single case of class %s: cross-validation trains on the cases outside each fold, and outside the fold of that case no case is of class %s; give more cases of it, or fit velbrook() alone",
                    sQuote(single[1L], FALSE), sQuote(single[1L], FALSE)), call. = FALSE)
  }
  for (f in seq_len(k)) {
    part <- y[foldid != f]
    what <- if (length(part) < 2L)
              gettextf("only %d case", length(part))
            else if (family$classifies && nlevels(droplevels(part)) < 2L)
              gettextf("one class only (%s)", sQuote(levels(droplevels(part)), FALSE))
            else if (!family$classifies && all(part == part[1L]))
              gettextf("a constant response (every value %s)", format(part[1L]))
    if (!is.null(what))
      stop(gettextf("with %s the training part of fold %d (the cases outside it) holds %s, which no fit can learn from: %s",
                    folds_word, f, what, fix), call. = FALSE)
    if (is.numeric(candidates) && length(candidates) > 1L &&
        sum(foldid[candidates] != f) < 2L)
      stop(gettextf("with %s the training part of fold %d holds fewer than two of the cases given as 'candidates': give candidates spread over the folds, or a number of candidates",
                    folds_word, f), call. = FALSE)
  }
  invisible()
}

cv.velbrook <- function(x, y, lambda = NULL, c = NULL, nfolds = NULL,
                        foldid = NULL, cl = NULL, refit = TRUE, select = "auto",
                        columns = NULL, calibrate = TRUE, average = NULL,
                        chunks = getOption("velbrook.chunks", "auto"), ...) {
  refuse_partial_names(sys.call(), sys.function(), parent.frame())
  call <- match.call()
  args <- list(...)
  # 'basis' chooses between the kernel's columns of cases and its
  # eigenbasis (R/basis.R): NULL lets the out-of-fold log loss decide.
  basis_choice <- check_cv_basis(args[["basis"]])
  args$basis <- NULL
  known <- setdiff(names(formals(velbrook.default)),
                   c("x", "y", "lambda", "basis", "columns", "..."))
  unknown <- setdiff(names(args), known)
  if (length(unknown) || (length(args) && is.null(names(args))))
    stop_unknown_arguments(if (length(unknown)) unknown else "(unnamed)")
  refit <- check_flag(refit, "refit")
  chunks <- check_chunks(chunks)
  calibrate <- check_flag(calibrate, "calibrate")
  select <- check_select(select)
  control <- check_control_object(args[["control"]] %||% velbrook_control())
  # The fits of the selection are calibrated here, on its own folds:
  # velbrook()'s folds of each of them would only repeat them (R/calibrate.R).
  control$fit_folds <- FALSE
  args$control <- control
  response <- prepare_response(y, args[["likelihood"]])
  # Every fit weighs the cases alike: class weights are resolved once, on all
  # the cases, and the folds' fits take the weights of their own cases.
  response <- weigh_response(response, args[["weights"]], args[["class.weights"]])
  args$weights <- response$case_weights
  args$class.weights <- NULL
  family <- velbrook_family(response$likelihood)
  average <- check_average(average, response$likelihood,
                           if (is.factor(response$y)) nlevels(response$y) else 0L)
  enc <- learn_encoding(x, "x")
  cases <- apply_encoding(enc, x, "x")
  y <- response$y
  n <- length(y)
  if (nrow(cases) != n)
    stop(gettextf("'x' has %d rows but 'y' has %d values", nrow(cases), n), call. = FALSE)
  check_fit_arguments(args, response, enc, n, control)
  if (select == "auto") select <- default_select(response$likelihood, n)
  columns <- if (is.null(columns)) default_column_choices(select) else check_column_choices(columns)
  grid <- selection_grid(lambda, c, cases, select, response$likelihood, control)
  folds_given <- if (!is.null(foldid)) "foldid" else if (!is.null(nfolds)) "nfolds" else "default"
  if (is.null(nfolds))
    nfolds <- default_nfolds(response$likelihood, if (is.factor(y)) nlevels(y) else 0L, n)
  foldid <- check_foldid(foldid, nfolds, y)
  check_training_parts(y, foldid, family, folds_given, args[["candidates"]])

  # The held-out parts are scored by the same code in every process; the
  # data goes with each task, so the workers need nothing but the package.
  fit_args <- args
  fit_args$verbose <- FALSE
  # The tasks run here, on `cl` or on the user's future plan; each on its
  # own random stream, so that every way gives the same results. A task
  # without a stream (`seeded = FALSE`) runs here.
  runner <- function(tasks, fun, ..., seeded = TRUE) {
    extra <- if (identical(fun, cv_task)) list(verbose = isTRUE(args$verbose))
    if (!seeded) return(lapply(tasks, fun, ...))
    do.call(run_tasks, c(list(tasks, fun), list(...), extra,
                         list(cl = cl, chunks = chunks, seeds = task_seeds(length(tasks)),
                              progress = progress_for(length(tasks)))))
  }
  # The fit of candidate `i` on all the cases, or the training error that
  # stopped it.
  fit_on_all <- function(sel, i, runner)
    tryCatch(refit_chosen(x, y, sel, args, i), velbrook_training_error = function(e) e)
  steps <- function(runner, fit_on_all, settled = function() invisible())
    cv_steps(x, cases, y, enc, response, grid, columns, select, foldid, lambda, c,
             call, args, fit_args, control, refit, calibrate, average, runner, fit_on_all,
             settled, basis_choice)
  # On a socket cluster or a plan of a few workers the steps of the
  # selection run ahead of their results (run_speculative()), one fit per
  # call; fits grouped into chunks of the caller's, and a verbose run (which
  # prints its lines here), go step by step.
  if (!is.null(cl)) check_cluster(cl)
  # On a future plan, its workers taken for the whole call and served as
  # the workers of a socket cluster (R/workers.R), where they can reach this
  # session: one future per worker rather than per fit or per chunk.
  finished <- FALSE
  if (!isTRUE(args$verbose) && serve_plan_wanted(cl, chunks)) {
    served <- start_plan_workers()
    if (!is.null(served)) {
      on.exit(served$stop(finished), add = TRUE)
      cl <- served$cl
    }
  }
  if (!isTRUE(args$verbose) && is.character(chunks) && chunks %in% c("auto", "fit") &&
      speculative_workers(cl)) {
    value <- run_speculative(function(runner, settled) {
      task_runner <- function(tasks, fun, ..., seeded = TRUE) {
        extra <- if (identical(fun, cv_task)) list(verbose = FALSE)
        do.call(runner, c(list(tasks, fun), list(...), extra, list(seeded = seeded)))
      }
      steps(task_runner, function(sel, i, runner) {
        task <- list(args = sel$candidate_args(i, "x"))
        r <- runner(list(task), refit_task, data_x = x, data_y = y, args = args,
                    seeded = FALSE)[[1L]]
        replay_warnings(r$warnings)
        if (inherits(r$value, "error") && !inherits(r$value, "velbrook_training_error"))
          stop(r$value)
        r$value
      }, settled)
    }, cl, selection_tasks)
    finished <- TRUE
    return(value)
  }
  steps(runner, fit_on_all)
}

# The selection and what follows it: the fit of the chosen candidate, its
# calibration and the members of an average, as the cv.velbrook object.
# `runner(tasks, fun, ...)` runs tasks; `fit_on_all(sel, i, runner)` fits
# candidate `i` on all the cases; `settled()` is called where what follows
# is the session's own work (the calibration) unless it needs more fits.
cv_steps <- function(x, cases, y, enc, response, grid, columns, select, foldid,
                     lambda, c, call, args, fit_args, control, refit, calibrate, average,
                     runner, fit_on_all, settled, basis_choice = "cases") {
  # The held-out scores of a weighted fit weigh its cases.
  sel_control <- control
  sel_control$score_weights <- response$case_weights
  sel <- select_model(x, cases, y, response$likelihood, grid, columns, select,
                      foldid, fit_args, runner, sel_control)
  table <- selection_table(sel, ncol(cases), response$likelihood, select)
  results <- sel$cv_results
  evidence_errors <- if (select != "cv") sel$ev$error
  errors <- c(unlist(lapply(results, `[[`, "error")), evidence_errors)
  errors <- errors[!is.na(errors)]
  if (length(errors))
    warning(gettextf("%d of %d fits of the selection failed and leave their candidate unscored; the first: %s",
                     length(errors), length(results) + length(evidence_errors), errors[1L]),
            call. = FALSE)
  # The candidates as a grid: column choice, lambda and c of each row of
  # the selection (c of a kernel on a subset counts the subset's columns,
  # as the table does).
  cand_grid <- candidate_grid(sel, ncol(cases))
  max_iterations <- args[["max_iterations"]] %||% formals(velbrook.default)$max_iterations
  if (length(results)) warn_limit_hits(results, cand_grid, max_iterations)
  if (select != "cv") warn_evidence_limit_hits(sel$ev$limit_hit, cand_grid, max_iterations)
  if (is.na(sel$best))
    stop("every fit of the selection failed: ", errors[1L], call. = FALSE)
  if (refit) {
    # A training run on all the cases can fail where the folds' runs did not;
    # the next candidate in the ranking is taken then.
    refit_fit <- NULL
    refitted <- is.null(sel$fit)
    if (refitted) {
      for (i in sel$ranking) {
        refit_fit <- fit_on_all(sel, i, runner)
        if (!inherits(refit_fit, "error")) break
      }
      if (inherits(refit_fit, "error")) stop(refit_fit)
      sel$best <- i
      sel$fit <- refit_fit
      table <- selection_table(sel, ncol(cases), response$likelihood, select)
    }
  }
  # The eigenbasis against the chosen case basis, on the same folds; the
  # case basis's fold fits join the selection's, where its calibration
  # finds them.
  eigen <- NULL
  named <- !is.null(lambda) || !is.null(c) || !identical(columns, default_column_choices(select))
  if (refit && eigen_considered(basis_choice, response$likelihood, length(y), named)) {
    eigen <- eigen_challenge(sel, cases, y, foldid, fit_args, runner, sel_control, basis_choice)
    sel$cv_results <- eigen$cv_results
    eigen$cv_results <- NULL
  }
  chosen <- table[table$chosen, , drop = FALSE]
  out <- list(call = call, table = table, lambda.min = chosen$lambda,
              columns = chosen$columns, select = select,
              likelihood = response$likelihood, foldid = foldid,
              n_features = ncol(cases),
              kernel_columns = if (!is.null(sel$subset)) sel$subset$inputs,
              input_names = enc$names,
              folds = if (length(results))
                fold_table(results, cand_grid, y, foldid, response$likelihood, control),
              seconds = sum(sel$ev$seconds))
  if (refit) {
    on_c <- !is.null(c) && is.null(lambda)
    fit_call <- candidate_call(call, sel, sel$best, grid, on_c, ncol(cases), enc, response$likelihood)
    # The chosen candidate's fit on all the cases is already made when the
    # evidence took part. When every candidate was degenerate, the one taken
    # says so again to the user.
    fit <- sel$fit
    if (isTRUE(eigen$taken)) {
      # The eigenbasis's fit on all the cases; it averages nothing (its
      # model is dense over the cases already).
      on_eigen <- list(candidate_args = function(i, on = "x") list(basis = "eigen"))
      eigen_fit <- fit_on_all(on_eigen, 1L, runner)
      if (inherits(eigen_fit, "error")) eigen$taken <- FALSE
      else {
        fit <- eigen_fit
        fit_call <- call
        fit_call[c("lambda", "c", "nfolds", "foldid", "cl", "chunks", "refit", "select",
                   "columns", "calibrate", "average")] <- NULL
        fit_call[[1L]] <- quote(velbrook)
        fit_call$basis <- "eigen"
        fit_call$lambda <- fit$kernel$lambda
        out$lambda.min <- fit$kernel$lambda
        out$columns <- "eigen"
      }
    }
    if (isTRUE(eigen$taken)) {
      fit$call <- fit_call
      fit$class_weights <- response$class_weights
      settled()
      if (calibrate && !is.null(eigen$oof) &&
          default_calibrated(fit$likelihood, ncol(fit$linear.predictors)))
        fit$calibration <- fit_calibration(fit$likelihood, eigen$oof, y, max(foldid), fit$levels,
                                           control)
      out$average <- 1L
      out$fit <- fit
    } else {
      if (nzchar(chosen$degenerate) && !refitted)
        check_degenerate(fit, cases[, fit$kernel$kernel_columns %||% seq_len(ncol(cases)),
                                    drop = FALSE])
      fit$call <- fit_call
      fit$class_weights <- response$class_weights
      settled()
      if (calibrate)
        fit$calibration <- chosen_calibration(fit, sel, cases, y, foldid, fit_args, runner, control = control)
      members <- average_members(sel, average)[-1L]
      if (length(members)) {
        # The other candidates' fits on all the cases: those the evidence made,
        # else fitted now. One that fails to train is left out.
        kept <- lapply(members, function(i) {
          f <- sel$fit_of(i) %||% fit_on_all(sel, i, runner)
          if (inherits(f, "error")) f <- NULL
          if (!is.null(f)) {
            f$call <- candidate_call(call, sel, i, grid, on_c, ncol(cases), enc, response$likelihood)
            # With more classes each member is calibrated on its own held-out
            # links (see R/average.R).
            if (calibrate)
              f$calibration <- chosen_calibration(f, sel, cases, y, foldid, fit_args, runner, i, control)
          }
          f
        })
        trained <- !vapply(kept, is.null, logical(1))
        if (any(trained))
          fit$average <- list(members = kept[trained],
                              weights = rep(1 / (sum(trained) + 1), sum(trained) + 1))
      }
      out$average <- 1L + length(fit$average$members)
      out$fit <- fit
    }
  }
  out$eigenbasis <- eigen
  out$control <- control
  class(out) <- "cv.velbrook"
  out
}

print.cv.velbrook <- function(x, ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  how <- switch(x$select,
                evidence = "log marginal likelihood of each candidate fitted on all cases",
                cv = gettextf("%d-fold cross-validation", max(x$foldid)),
                both = gettextf("log marginal likelihood, then %d-fold cross-validation of the best %d",
                                max(x$foldid), (x$control %||% velbrook_control())$selection_narrow))
  cat(gettextf("Model selection by %s (%d features, c = (lambda - 0.5) * %d):\n",
               how, x$n_features, x$n_features))
  tab <- x$table
  tab$lambda <- format_distinct(tab$lambda)
  tab <- printed_candidates(tab)
  print(tab, row.names = FALSE, digits = 4)
  cat(gettextf("\nsize: relevance vectors and selected features of %s\n",
               if (x$select == "cv") "the folds' fits (their mean)" else "the fit on all the cases"))
  if (!is.null(x$kernel_columns)) {
    on <- x$table$columns %in% subset_choices & !is.na(x$table$lambda) & x$table$lambda > 0.5
    width <- if (any(on)) round(x$table$c[on][1L] / (x$table$lambda[on][1L] - 0.5))
    cat(gettextf("The \"selected\" candidates' kernel reads %d input columns: %s%s\n",
                 length(x$kernel_columns),
                 describe_inputs(list(names = x$input_names), x$kernel_columns),
                 if (!is.null(width)) gettextf(" (their c = (lambda - 0.5) * %d)", width) else ""))
  }
  if (!is.null(x$eigenbasis)) cat(describe_eigen_challenge(x$eigenbasis))
  cat(gettextf("\nChosen: %s%s\n",
               if (identical(x$columns, "eigen")) "the kernel's eigenbasis"
               else gettextf("columns %s", sQuote(x$columns, FALSE)),
               if (is.na(x$lambda.min)) ""
               else gettextf(", lambda = %s", format(x$lambda.min, digits = 6))))
  if (isTRUE(x$average > 1L))
    cat(gettextf("The fit averages the probabilities of the best %d candidates by held-out log loss\n",
                 x$average))
  invisible(x)
}

# The table of candidates as print shows it: the model size in words in
# place of the counts (a mean of 1.0 relevance vectors reads as a trivial
# model when the candidate also keeps twenty features), and what went wrong
# in one column of notes.
printed_candidates <- function(tab) {
  size <- describe_size(tab$vectors, tab$features, tab$columns)
  parts <- cbind(ifelse(nzchar(tab$degenerate), paste("degenerate:", tab$degenerate), ""),
                 ifelse(tab$limit_hit, "iteration limit", ""), ifelse(tab$failed, "failed", ""))
  notes <- apply(parts, 1L, function(p) paste(p[nzchar(p)], collapse = "; "))
  chosen <- ifelse(tab$chosen, "<- chosen", "")
  tab[c("vectors", "features", "degenerate", "limit_hit", "failed", "chosen")] <- NULL
  tab$size <- size
  tab$notes <- notes
  tab[[" "]] <- chosen
  if (!any(nzchar(tab$notes))) tab$notes <- NULL
  tab
}

# "7 vectors", "1 vector, 20 features", "12 features": whole counts as they
# are, means over folds to one decimal; the features of a choice that can
# select none are not mentioned.
describe_size <- function(vectors, features, columns) {
  count <- function(v, one, many) {
    shown <- ifelse(v == round(v), format(round(v)), formatC(v, format = "f", digits = 1))
    ifelse(is.na(v), NA_character_, paste(trimws(shown), ifelse(v == 1, one, many)))
  }
  features <- features %||% rep(NA_real_, length(vectors))
  has_features <- columns %in% c("features", "both", "selected_both")
  v <- ifelse(columns == "features", NA_character_, count(vectors, "vector", "vectors"))
  f <- ifelse(has_features, count(features, "feature", "features"), NA_character_)
  out <- ifelse(is.na(v), f, ifelse(is.na(f), v, paste(v, f, sep = ", ")))
  ifelse(is.na(out), "", out)
}

# The score of each candidate against c (as print shows the grid), one line
# per column choice, the chosen candidate marked. Cross-validation plots its
# held-out score with standard errors; the evidence its log marginal
# likelihood, and where cross-validation then decided among the best few
# (select = "both", or the evidence with the "selected" candidates) those
# are ringed and labelled with their held-out score. Degenerate candidates
# are drawn as crosses, candidates without a score at the foot of the plot,
# and the features alone (no lambda) as a horizontal line. Graphics
# arguments (col, pch, ylim, xlab, log, ...) override the defaults.
plot.cv.velbrook <- function(x, main = NULL, ...) {
  tab <- x$table
  family <- family_of(x)
  held_name <- family$score_names[1L]
  held <- tab[[held_name]] %||% rep(NA_real_, nrow(tab))
  on_cv <- x$select == "cv"
  score <- if (on_cv) held else tab$log_ml
  se <- if (on_cv) tab[[paste0(held_name, "_se")]] else rep(0, nrow(tab))
  se[is.na(se)] <- 0
  narrowed <- !on_cv & !is.na(held)
  choices <- unique(tab$columns)
  ok <- !is.na(score)
  alone <- is.na(tab$lambda)
  degenerate <- nzchar(tab$degenerate)
  lim <- if (any(ok)) range(c(score - se, score + se)[c(ok, ok)]) else c(0, 1)
  if (diff(lim) == 0) lim <- lim + c(-0.5, 0.5)
  cx <- tab$c
  cx_range <- if (any(!alone)) range(cx[!alone]) else c(0, 1)
  log_x <- any(!alone) && cx_range[1L] > 0 && cx_range[2L] / cx_range[1L] > 4
  p <- x$n_features
  subset_width <- if (any(tab$columns %in% subset_choices & !alone))
    round(cx[tab$columns %in% subset_choices & !alone][1L] /
          (tab$lambda[tab$columns %in% subset_choices & !alone][1L] - 0.5))
  defaults <- list(xlab = paste0(gettextf("c = (lambda - 0.5) * %d", p),
                                 if (!is.null(subset_width))
                                   gettextf("  (\"selected\": * %d)", subset_width)),
                   ylim = lim, log = if (log_x) "x" else "",
                   ylab = if (on_cv) family$score_label else "log marginal likelihood")
  args <- utils::modifyList(defaults, list(...))
  line_args <- args[intersect(names(args), c("col", "pch", "lty", "lwd", "cex"))]
  args[names(line_args)] <- NULL
  if (is.null(args$main)) args$main <- main %||% "velbrook model selection"
  style <- function(i) utils::modifyList(list(lty = i, col = i),
                                         line_args[intersect(names(line_args), c("lty", "col", "lwd"))])
  # Unscored candidates sit at the foot of the plot, at their c.
  foot <- lim[1L] - 0.04 * diff(lim)
  unscored <- !ok & !alone
  why <- unique(ifelse(tab$failed[!ok], "fit failed",
                       if (on_cv) "degenerate in fold 1" else "no fit"))
  key <- list(legend = c(ifelse(choices == "features", "features (no lambda)", choices),
                         if (any(degenerate & ok)) "degenerate (cannot win)",
                         if (any(!ok)) gettextf("not scored (%d): %s", sum(!ok),
                                                paste(why, collapse = "; ")),
                         if (any(narrowed)) gettextf("ringed: %s", family$score_label),
                         "chosen"),
              pch = c(ifelse(choices == "features", NA, line_args$pch %||% 19),
                      if (any(degenerate & ok)) 4, if (any(!ok)) 6, if (any(narrowed)) 1, NA),
              lty = c(seq_along(choices), if (any(degenerate & ok)) NA, if (any(!ok)) NA,
                      if (any(narrowed)) NA, 3),
              col = c(seq_along(choices), if (any(degenerate & ok)) 1, if (any(!ok)) 1,
                      if (any(narrowed)) 1, 1),
              pt.cex = c(rep(1, length(choices)), if (any(degenerate & ok)) 1, if (any(!ok)) 1,
                         if (any(narrowed)) 2, 1),
              bty = "n")
  if (!is.null(line_args$col)) key$col[seq_along(choices)] <- line_args$col
  if (!is.null(line_args$lty)) key$lty[seq_along(choices)] <- line_args$lty
  chosen <- which(tab$chosen)
  # The features alone have no lambda to mark: their line is the chosen one.
  if (length(chosen) && alone[chosen]) {
    last <- length(key$legend)
    key$legend[match("features", choices)] <- "features (no lambda), chosen"
    key[c("legend", "pch", "lty", "col", "pt.cex")] <-
      lapply(key[c("legend", "pch", "lty", "col", "pt.cex")], function(v) v[-last])
  }
  # What the legend must not cover: the points, their error bars, the
  # lines between them (sampled), the features' line and the unscored marks.
  px <- cx[ok & !alone]
  py <- score[ok & !alone]
  bars <- ok & !alone & se > 0
  px <- c(px, rep(cx[bars], 5L))
  py <- c(py, score[bars] + outer(se[bars], seq(-1, 1, length.out = 5L)))
  for (ch in choices) {
    r <- which(tab$columns == ch & ok & !alone)
    if (length(r) > 1L) for (j in seq_len(length(r) - 1L)) {
      t <- seq(0, 1, length.out = 12L)
      a <- if (log_x) exp(log(cx[r[j]]) + t * (log(cx[r[j + 1L]]) - log(cx[r[j]])))
           else cx[r[j]] + t * (cx[r[j + 1L]] - cx[r[j]])
      px <- c(px, a)
      py <- c(py, score[r[j]] + t * (score[r[j + 1L]] - score[r[j]]))
    }
  }
  px <- c(px, cx[unscored])
  py <- c(py, rep(foot, sum(unscored)))
  # Labels of held-out scores sit right of their points.
  px <- c(px, if (any(narrowed & !alone)) cx[narrowed & !alone] * if (log_x) 1.15 else 1)
  py <- c(py, score[narrowed & !alone])
  h_lines <- score[alone & ok]
  v_lines <- if (length(chosen) && !alone[chosen]) cx[chosen]
  xr <- if (!is.null(args$xlim)) args$xlim else cx_range
  place <- legend_frame(xr, args$ylim, args, px, py, key, h = h_lines, v = v_lines,
                        grow = if (is.null(list(...)$ylim)) "top")
  for (i in seq_along(choices)) {
    r <- which(tab$columns == choices[i])
    if (choices[i] == "features") {
      if (any(ok[r])) do.call(graphics::abline, c(list(h = score[r][ok[r]]), style(i)))
      next
    }
    r <- r[ok[r]]
    if (!length(r)) next
    do.call(graphics::lines, c(list(cx[r], score[r], type = "b",
                                    pch = ifelse(degenerate[r], 4, line_args$pch %||% 19)),
                               style(i), if (!is.null(line_args$cex)) list(cex = line_args$cex)))
  }
  okse <- se > 0 & ok & !alone
  if (any(okse))
    graphics::arrows(cx[okse], score[okse] - se[okse], cx[okse], score[okse] + se[okse],
                     angle = 90, code = 3, length = 0.03)
  if (any(unscored)) {
    at_foot <- graphics::grconvertY(0.02, "npc", "user")
    graphics::points(cx[unscored], rep(at_foot, sum(unscored)), pch = 6,
                     col = match(tab$columns[unscored], choices))
  }
  if (any(narrowed)) {
    r <- which(narrowed & !alone)
    graphics::points(cx[r], score[r], pch = 1, cex = 2)
    graphics::text(cx[r], score[r], format(held[r], digits = 3), pos = 4, offset = 0.9, cex = 0.8)
    n_top <- sum(narrowed)
    graphics::mtext(gettextf("%d-fold cross-validation chose among the best %d by evidence (ringed)",
                             max(x$foldid), n_top), side = 3, line = 0.4, cex = 0.8)
  }
  if (length(v_lines)) graphics::abline(v = v_lines, lty = 3)
  do.call(graphics::legend, c(list(place), key))
  invisible(x)
}

# The call that fits candidate `i` of a selection on all the cases with
# velbrook(): the user's call without the selection's arguments, with the
# candidate's lambda (as the grid gave it) and columns. The columns are left
# out only where they are velbrook()'s own default (the kernel, for a
# numeric response): for classes the default fit may take other columns.
candidate_call <- function(call, sel, i, grid, on_c, p, enc, likelihood) {
  fit_call <- call
  fit_call[c("lambda", "c", "nfolds", "foldid", "cl", "chunks", "refit", "select", "columns",
             "calibrate", "average")] <- NULL
  fit_call[[1L]] <- quote(velbrook)
  lambda <- sel$table$lambda[i]
  if (!is.na(lambda)) fit_call$lambda <- lambda_call(lambda, grid, on_c, p)
  args <- sel$candidate_args(i, "x")
  if (args$columns != "kernel" || velbrook_family(likelihood)$classifies)
    fit_call$columns <- args$columns
  if (!is.null(args$kernel_columns)) {
    inputs <- args$kernel_columns
    fit_call$kernel_columns <- if (!is.null(enc$names)) enc$names[inputs] else inputs
  }
  fit_call
}

# The refit's lambda as its call shows it: on a grid of c, the expression
# 0.5 + c / p that gave it (which prints short and evaluates to the same
# number), else the number.
lambda_call <- function(lambda, grid, on_c, p) {
  c <- grid$c[match(lambda, grid$lambda)]
  if (on_c && !is.na(c)) {
    expr <- call("+", 0.5, call("/", as.numeric(deparse(c)), as.numeric(p)))
    if (identical(eval(expr, baseenv()), lambda)) return(expr)
  }
  lambda
}

# Numbers printed with as many digits as it takes to tell different ones
# apart (at least 4): two points of a wide grid on c may agree to 4 digits
# in lambda. Equal numbers stay equal.
format_distinct <- function(v) {
  u <- unique(v)
  for (d in 4:15)
    if (!anyDuplicated(signif(u, d)) || d == 15L) return(format(signif(v, d), digits = d))
}

# One row per fit of the cross-validation: its candidate (column choice and
# lambda) and fold, the held-out score of that fold alone, the relevance
# vectors and selected features, the iterations (the most of its runs),
# whether it reached the limit, and its time.
fold_table <- function(results, grid, y, foldid, likelihood, control = velbrook_control()) {
  family <- velbrook_family(likelihood)
  rows <- lapply(results, function(r) {
    held <- foldid == r$fold
    score <- c(NA_real_, NA_real_)
    if (is.na(r$error)) {
      own <- family$fold_scores(r$prediction, y[held], control)
      score[seq_along(own)] <- own
    }
    data.frame(columns = grid$columns[r$grid], lambda = grid$lambda[r$grid],
               c = grid$c[r$grid], fold = r$fold,
               cases = sum(held), score1 = score[1L], score2 = score[2L],
               vectors = as.double(r$vectors), features = as.double(r$features %||% NA),
               iterations = as.integer(r$iterations),
               limit_hit = isTRUE(r$limit_hit), seconds = r$seconds,
               error = r$error, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  named <- c("score1", "score2")[seq_along(family$score_names)]
  names(out)[match(named, names(out))] <- family$score_names
  out[setdiff(c("score1", "score2"), named)] <- NULL
  out <- out[order(match(out$columns, column_choices), out$lambda, out$fold), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The candidates of a selection as a grid: the column choice, lambda and c
# of each row of its table (c of a kernel on a subset of the columns counts
# the subset's columns).
candidate_grid <- function(sel, p) {
  cols <- sel$table$columns
  lambda <- sel$table$lambda
  width <- ifelse(cols %in% subset_choices, length(sel$subset$encoded), p)
  list(columns = cols, lambda = lambda, c = (lambda - 0.5) * width)
}

# Candidates `at` of a grid in words, each with its column choice (two
# choices often share a lambda): "'kernel' at lambda = 0.5078 (c = 0.5)",
# "the features alone".
describe_grid_points <- function(grid, at) {
  lambda <- format_distinct(grid$lambda[!is.na(grid$lambda)])
  shown <- rep(NA_character_, length(grid$lambda))
  shown[!is.na(grid$lambda)] <- lambda
  ifelse(is.na(grid$lambda[at]), "the features alone",
         gettextf("%s at lambda = %s (c = %s)", sQuote(grid$columns[at] %||% "kernel", FALSE),
                  shown[at], format(grid$c[at], digits = 4)))
}

# Candidates `at` in the order of the table: by column choice, then lambda.
grid_order <- function(grid, at)
  at[order(match(grid$columns[at], column_choices), grid$lambda[at])]

# One warning for the fits that reached the iteration limit, naming the
# candidates they belong to by column choice and lambda (fields `columns`,
# `lambda`, `c_value` and `fits`, the number of limited fits at each).
warn_limit_hits <- function(results, grid, max_iterations) {
  hit <- vapply(results, function(r) isTRUE(r$limit_hit), logical(1))
  if (!any(hit)) return(invisible())
  g <- vapply(results[hit], `[[`, integer(1), "grid")
  fits <- tabulate(g, length(grid$lambda))
  at <- grid_order(grid, which(fits > 0L))
  folds <- length(unique(vapply(results, `[[`, integer(1), "fold")))
  where <- paste(gettextf("%s in %d of %d folds", describe_grid_points(grid, at),
                          fits[at], folds), collapse = "; ")
  velbrook_warning("velbrook_iteration_limit",
                   gettextf("%d of %d cross-validation fits reached 'max_iterations' (%d) before converging: %s",
                            sum(hit), length(results), as.integer(max_iterations), where),
                   class_label = NA_character_, max_iterations = as.integer(max_iterations),
                   columns = grid$columns[at], lambda = grid$lambda[at], c_value = grid$c[at],
                   fits = fits[at])
}

# The same for the candidates' fits on all the cases (`hit`, one flag per
# candidate), one fit each.
warn_evidence_limit_hits <- function(hit, grid, max_iterations) {
  at <- grid_order(grid, which(hit %in% TRUE))
  if (!length(at)) return(invisible())
  velbrook_warning("velbrook_iteration_limit",
                   gettextf("%d of %d fits of the candidates on all the cases reached 'max_iterations' (%d) before converging: %s",
                            length(at), length(hit), as.integer(max_iterations),
                            paste(describe_grid_points(grid, at), collapse = "; ")),
                   class_label = NA_character_, max_iterations = as.integer(max_iterations),
                   columns = grid$columns[at], lambda = grid$lambda[at], c_value = grid$c[at],
                   fits = rep(1L, length(at)))
}
