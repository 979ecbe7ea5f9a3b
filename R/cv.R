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
  held_out <- foldid == task$fold
  started <- proc.time()[["elapsed"]]
  # Candidates given as case indices name cases of the whole data: each fit
  # takes those of its training part, renumbered.
  as_indices <- is.numeric(args$candidates) && length(args$candidates) > 1L
  if (as_indices) {
    kept <- match(args$candidates, which(!held_out), nomatch = 0L)
    args$candidates <- kept[kept > 0L]
  }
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
    list(prediction = pred, vectors = length(fit$index), error = NA_character_,
         iterations = max(fit$runs$iterations), parts = held_out_parts(fit, newdata))
  }), error = function(e) {
    # A Ctrl-C is an interrupt, not an error: it passes this handler and
    # stops the whole cross-validation.
    list(prediction = NULL, vectors = NA_integer_, error = conditionMessage(e),
         iterations = NA_integer_)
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
                 if (is.null(cand$lambda)) "the features alone"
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
                        columns = NULL, calibrate = TRUE, average = NULL, ...) {
  refuse_partial_names(sys.call(), sys.function(), parent.frame())
  call <- match.call()
  args <- list(...)
  if (!is.null(args[["basis"]]))
    stop("cross-validation chooses 'lambda' of the Aitchison-Aitken kernel: it takes no 'basis'",
         call. = FALSE)
  known <- setdiff(names(formals(velbrook.default)),
                   c("x", "y", "lambda", "basis", "columns", "..."))
  unknown <- setdiff(names(args), known)
  if (length(unknown) || (length(args) && is.null(names(args))))
    stop_unknown_arguments(if (length(unknown)) unknown else "(unnamed)")
  refit <- check_flag(refit, "refit")
  calibrate <- check_flag(calibrate, "calibrate")
  select <- check_select(select)
  control <- check_control_object(args[["control"]] %||% velbrook_control())
  # The fits of the selection are calibrated here, on its own folds:
  # velbrook()'s folds of each of them would only repeat them (R/calibrate.R).
  control$fit_folds <- FALSE
  args$control <- control
  response <- prepare_response(y, args[["likelihood"]])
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
  # own random stream, so that every way gives the same results.
  runner <- function(tasks, fun, ...) {
    extra <- if (identical(fun, cv_task)) list(verbose = isTRUE(args$verbose))
    do.call(run_tasks, c(list(tasks, fun), list(...), extra,
                         list(cl = cl, seeds = task_seeds(length(tasks)),
                              progress = progress_for(length(tasks)))))
  }
  sel <- select_model(x, cases, y, response$likelihood, grid, columns, select,
                      foldid, fit_args, runner, control)
  table <- selection_table(sel, ncol(cases), response$likelihood, select)
  results <- sel$cv_results
  evidence_errors <- if (select != "cv") sel$ev$error
  errors <- c(unlist(lapply(results, `[[`, "error")), evidence_errors)
  errors <- errors[!is.na(errors)]
  if (length(errors))
    warning(gettextf("%d of %d fits of the selection failed and leave their candidate unscored; the first: %s",
                     length(errors), length(results) + length(evidence_errors), errors[1L]),
            call. = FALSE)
  # The candidates as a grid: lambda and c of each row of the selection.
  cand_grid <- list(lambda = sel$table$lambda, c = (sel$table$lambda - 0.5) * ncol(cases))
  max_iterations <- args[["max_iterations"]] %||% formals(velbrook.default)$max_iterations
  if (length(results)) warn_limit_hits(results, cand_grid, max_iterations)
  evidence_hits <- if (select != "cv") sum(sel$ev$limit_hit %in% TRUE) else 0L
  if (evidence_hits)
    velbrook_warning("velbrook_iteration_limit",
                     gettextf("%d of %d fits of the candidates on all the cases reached 'max_iterations' (%d) before converging",
                              evidence_hits, nrow(sel$table), as.integer(max_iterations)),
                     class_label = NA_character_, max_iterations = as.integer(max_iterations))
  if (is.na(sel$best))
    stop("every fit of the selection failed: ", errors[1L], call. = FALSE)
  if (refit) {
    # A training run on all the cases can fail where the folds' runs did not;
    # the next candidate in the ranking is taken then.
    refit_fit <- NULL
    refitted <- is.null(sel$fit)
    if (refitted) {
      for (i in sel$ranking) {
        refit_fit <- tryCatch(refit_chosen(x, y, sel, args, i), velbrook_training_error = function(e) e)
        if (!inherits(refit_fit, "error")) break
      }
      if (inherits(refit_fit, "error")) stop(refit_fit)
      sel$best <- i
      sel$fit <- refit_fit
      table <- selection_table(sel, ncol(cases), response$likelihood, select)
    }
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
    if (nzchar(chosen$degenerate) && !refitted)
      check_degenerate(fit, cases[, fit$kernel$kernel_columns %||% seq_len(ncol(cases)),
                                  drop = FALSE])
    fit$call <- fit_call
    if (calibrate)
      fit$calibration <- chosen_calibration(fit, sel, cases, y, foldid, fit_args, runner, control = control)
    members <- average_members(sel, average)[-1L]
    if (length(members)) {
      # The other candidates' fits on all the cases: those the evidence made,
      # else fitted now. One that fails to train is left out.
      kept <- lapply(members, function(i) {
        f <- sel$fit_of(i) %||%
          tryCatch(refit_chosen(x, y, sel, args, i), velbrook_training_error = function(e) NULL)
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
  print(tab, row.names = FALSE, digits = 4)
  if (!is.null(x$kernel_columns))
    cat(gettextf("\nThe \"selected\" candidates' kernel reads %d input columns: %s\n",
                 length(x$kernel_columns),
                 describe_inputs(list(names = x$input_names), x$kernel_columns)))
  cat(gettextf("\nChosen: columns %s%s\n", sQuote(x$columns, FALSE),
               if (is.na(x$lambda.min)) ""
               else gettextf(", lambda = %s", format(x$lambda.min, digits = 6))))
  if (isTRUE(x$average > 1L))
    cat(gettextf("The fit averages the probabilities of the best %d candidates by held-out log loss\n",
                 x$average))
  invisible(x)
}

# The held-out score of each grid point with its standard error, the best
# marked. Graphics arguments (col, pch, ylim, xlab, log, ...) override the
# defaults. On a grid of c, the top axis gives lambda, and the title sits
# above it.
plot.cv.velbrook <- function(x, main = NULL, ...) {
  tab <- x$table[!is.na(x$table$lambda), , drop = FALSE]
  on_cv <- x$select != "evidence"
  family <- family_of(x)
  held_out <- family$score_names[1L]
  score <- if (!on_cv) tab$log_ml else tab[[held_out]]
  se <- if (!on_cv) rep(0, nrow(tab)) else tab[[paste0(held_out, "_se")]]
  se[is.na(se)] <- 0
  choices <- unique(tab$columns)
  ok <- !is.na(score)
  lim <- if (any(ok)) range(c(score - se, score + se), na.rm = TRUE) else c(0, 1)
  # Graphics arguments (ylim, xlab, log, ...) override the defaults.
  defaults <- list(xlab = "lambda", ylim = lim,
                   ylab = if (!on_cv) "log marginal likelihood"
                          else family$score_label)
  args <- utils::modifyList(defaults, list(...))
  line_args <- args[intersect(names(args), c("col", "pch", "lty", "lwd", "cex"))]
  args[names(line_args)] <- NULL
  do.call(graphics::plot, c(list(range(tab$lambda), args$ylim, type = "n"),
                            args[setdiff(names(args), "ylim")]))
  graphics::title(main = main %||% "velbrook model selection")
  for (i in seq_along(choices)) {
    r <- tab$columns == choices[i]
    do.call(graphics::lines, c(list(tab$lambda[r], score[r], type = "b"),
                               utils::modifyList(list(pch = ifelse(nzchar(tab$degenerate[r]), 4, 19),
                                                      lty = i, col = i), line_args)))
  }
  okse <- se > 0 & ok
  if (any(okse))
    graphics::arrows(tab$lambda[okse], score[okse] - se[okse], tab$lambda[okse],
                     score[okse] + se[okse], angle = 90, code = 3, length = 0.03)
  if (!is.na(x$lambda.min)) graphics::abline(v = x$lambda.min, lty = 3)
  graphics::legend("topright", choices, lty = seq_along(choices), col = seq_along(choices),
                   bty = "n")
  invisible(x)
}

# The call that fits candidate `i` of a selection on all the cases with
# velbrook(): the user's call without the selection's arguments, with the
# candidate's lambda (as the grid gave it) and columns. The columns are left
# out only where they are velbrook()'s own default (the kernel, for a
# numeric response): for classes the default fit may take other columns.
candidate_call <- function(call, sel, i, grid, on_c, p, enc, likelihood) {
  fit_call <- call
  fit_call[c("lambda", "c", "nfolds", "foldid", "cl", "refit", "select", "columns",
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

# One row per fit of the cross-validation: its fold and grid point, the
# held-out score of that fold alone, the relevance vectors, the iterations
# (the most of its runs), whether it reached the limit, and its time.
fold_table <- function(results, grid, y, foldid, likelihood, control = velbrook_control()) {
  family <- velbrook_family(likelihood)
  rows <- lapply(results, function(r) {
    held <- foldid == r$fold
    score <- c(NA_real_, NA_real_)
    if (is.na(r$error)) {
      own <- family$fold_scores(r$prediction, y[held], control)
      score[seq_along(own)] <- own
    }
    data.frame(lambda = grid$lambda[r$grid], c = grid$c[r$grid], fold = r$fold,
               cases = sum(held), score1 = score[1L], score2 = score[2L],
               vectors = as.double(r$vectors), iterations = as.integer(r$iterations),
               limit_hit = isTRUE(r$limit_hit), seconds = r$seconds,
               error = r$error, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  named <- c("score1", "score2")[seq_along(family$score_names)]
  names(out)[match(named, names(out))] <- family$score_names
  out[setdiff(c("score1", "score2"), named)] <- NULL
  out[order(out$lambda, out$fold), , drop = FALSE]
}

# One warning for the fits that reached the iteration limit, naming the grid
# points they belong to (fields `lambda`, `c_value` and `fits`, the number of
# limited fits at each).
warn_limit_hits <- function(results, grid, max_iterations) {
  hit <- vapply(results, function(r) isTRUE(r$limit_hit), logical(1))
  if (!any(hit)) return(invisible())
  g <- vapply(results[hit], `[[`, integer(1), "grid")
  fits <- tabulate(g, length(grid$lambda))
  at <- which(fits > 0L)
  folds <- length(unique(vapply(results, `[[`, integer(1), "fold")))
  where <- paste(gettextf("lambda = %s (c = %s) in %d of %d folds",
                          format_distinct(grid$lambda)[at], format(grid$c[at], digits = 4),
                          fits[at], folds), collapse = "; ")
  velbrook_warning("velbrook_iteration_limit",
                   gettextf("%d of %d cross-validation fits reached 'max_iterations' (%d) before converging: %s",
                            sum(hit), length(results), as.integer(max_iterations), where),
                   class_label = NA_character_, max_iterations = as.integer(max_iterations),
                   lambda = grid$lambda[at], c_value = grid$c[at], fits = fits[at])
}
