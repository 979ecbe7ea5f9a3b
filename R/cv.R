# Cross-validation of the kernel parameter.

# Probabilities are kept at least this far from 0 when scored, so that one
# confident mistake costs at most -log(2.2e-16), about 36, instead of Inf.
log_loss_floor <- .Machine$double.eps

# Fold numbers 1..k for n cases; for classes, each class is spread evenly
# over the folds, so that every training part holds every class.
make_folds <- function(y, nfolds) {
  n <- length(y)
  ord <- if (is.factor(y)) order(y, stats::runif(n)) else sample.int(n)
  foldid <- integer(n)
  foldid[ord] <- rep_len(seq_len(nfolds), n)
  foldid
}

# A fit's class probabilities as an n x L matrix over all the `levels` of the
# whole response (a class that a training part lacked gets probability 0).
probability_matrix <- function(fit, newdata, levels) {
  prob <- predict(fit, newdata, type = "response")
  if (!is.matrix(prob)) {
    prob <- cbind(1 - prob, prob)
    colnames(prob) <- fit$levels
  }
  out <- matrix(0, nrow(prob), length(levels), dimnames = list(NULL, levels))
  out[, colnames(prob)] <- prob
  out
}

# One fit of the grid: training on every fold but `task$fold` with the
# `task$grid`-th lambda, predicting the held-out fold. Runs in the worker
# processes of a cluster, so it returns failures and warnings as data.
cv_task <- function(task, cases, y, foldid, lambda, args, verbose = FALSE) {
  held_out <- foldid == task$fold
  warnings <- character()
  limit_hit <- FALSE
  started <- proc.time()[["elapsed"]]
  # Candidates given as case indices name cases of the whole data: each fit
  # takes those of its training part, renumbered.
  as_indices <- is.numeric(args$candidates) && length(args$candidates) > 1L
  if (as_indices) {
    kept <- match(args$candidates, which(!held_out), nomatch = 0L)
    args$candidates <- kept[kept > 0L]
  }
  out <- tryCatch(withCallingHandlers({
    if (as_indices && length(args$candidates) < 2L)
      stop("a training part holds only one of the candidates given as indices", call. = FALSE)
    fit <- do.call(velbrook.default,
                   c(list(x = cases[!held_out, , drop = FALSE], y = y[!held_out],
                          lambda = lambda[task$grid]), args))
    newdata <- cases[held_out, , drop = FALSE]
    pred <- if (fit$likelihood == "gaussian") predict(fit, newdata)
            else probability_matrix(fit, newdata, levels(y))
    list(prediction = pred, vectors = length(fit$index), error = NA_character_,
         iterations = max(fit$runs$iterations))
  }, warning = function(w) {
    if (inherits(w, "velbrook_iteration_limit")) limit_hit <<- TRUE
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    # A Ctrl-C is an interrupt, not an error: it passes this handler and
    # stops the whole cross-validation.
    list(prediction = NULL, vectors = NA_integer_, error = conditionMessage(e),
         iterations = NA_integer_)
  })
  out <- c(task, out, list(warnings = warnings, limit_hit = limit_hit,
                           seconds = proc.time()[["elapsed"]] - started))
  # One line per fit for a verbose run (a worker's lines reach the session
  # when its task ends; a cluster of package parallel keeps them).
  if (verbose)
    cat(gettextf("cross-validation fit: fold %d, lambda = %s: %s, %.1f s\n", task$fold,
                 format(lambda[task$grid], digits = 6),
                 if (!is.na(out$error)) "failed"
                 else gettextf("%d relevance vectors, %d iterations%s", out$vectors,
                               as.integer(out$iterations),
                               if (limit_hit) " (the limit)" else ""),
                 out$seconds))
  out
}

# Makes sure that every worker of `cl` can load this package, trying the
# library this session loaded it from when a worker's own paths lack it.
prepare_cluster <- function(cl) {
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("'cl' needs the package 'parallel'", call. = FALSE)
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by package parallel, e.g. parallel::makeCluster(2)",
         call. = FALSE)
  load_here <- function(lib) {
    if (requireNamespace("velbrook", quietly = TRUE)) return(TRUE)
    .libPaths(c(lib, .libPaths()))
    requireNamespace("velbrook", quietly = TRUE)
  }
  # Sent to the workers without this package's environment, which they
  # cannot load yet.
  environment(load_here) <- globalenv()
  lib <- dirname(getNamespaceInfo("velbrook", "path"))
  ok <- unlist(parallel::clusterCall(cl, load_here, lib))
  if (!all(ok))
    stop("package 'velbrook' cannot be loaded on every worker of 'cl': install it there",
         call. = FALSE)
}

check_grid <- function(lambda, c, p) {
  if (is.null(lambda)) {
    if (!is.numeric(c) || !length(c) || !all(is.finite(c)) || any(c <= 0))
      stop("'c' must be a vector of positive numbers", call. = FALSE)
    c <- sort(unique(c))
    lambda <- 0.5 + c / p
    keep <- lambda <= 1
    if (!any(keep))
      stop(gettextf("with %d features every value of 'c' puts lambda = 0.5 + c / %d above 1",
                    p, p), call. = FALSE)
    return(list(lambda = lambda[keep], c = c[keep]))
  }
  if (!is.numeric(lambda) || !length(lambda) || anyNA(lambda) ||
      any(lambda <= 0 | lambda > 1))
    stop("'lambda' must be a vector of numbers in (0, 1]", call. = FALSE)
  lambda <- sort(unique(lambda))
  list(lambda = lambda, c = (lambda - 0.5) * p)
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

cv.velbrook <- function(x, y, lambda = NULL, c = 2^(-2:3), nfolds = 5L,
                        foldid = NULL, cl = NULL, refit = TRUE, ...) {
  call <- match.call()
  args <- list(...)
  if (!is.null(args[["basis"]]))
    stop("cross-validation chooses 'lambda' of the Aitchison-Aitken kernel: it takes no 'basis'",
         call. = FALSE)
  known <- setdiff(names(formals(velbrook.default)), c("x", "y", "lambda", "basis", "..."))
  unknown <- setdiff(names(args), known)
  if (length(unknown) || (length(args) && is.null(names(args))))
    stop(gettextf("unknown argument(s): %s",
                  paste(sQuote(if (length(unknown)) unknown else "(unnamed)", FALSE),
                        collapse = ", ")), call. = FALSE)
  refit <- check_flag(refit, "refit")
  response <- prepare_response(y, args[["likelihood"]])
  enc <- learn_encoding(x, "x")
  cases <- apply_encoding(enc, x, "x")
  y <- response$y
  n <- length(y)
  if (nrow(cases) != n)
    stop(gettextf("'x' has %d rows but 'y' has %d values", nrow(cases), n), call. = FALSE)
  grid <- check_grid(lambda, c, ncol(cases))
  foldid <- check_foldid(foldid, nfolds, y)
  k <- max(foldid)

  tasks <- lapply(seq_len(k * length(grid$lambda)), function(i)
    list(fold = (i - 1L) %% k + 1L, grid = (i - 1L) %/% k + 1L))
  # The held-out parts are scored by the same code in every process; the
  # data goes with each task, so the workers need nothing but the package.
  fit_args <- args
  fit_args$verbose <- FALSE
  # The tasks run here, on `cl` or on the user's future plan; each on its
  # own random stream, so that every way gives the same results.
  results <- run_tasks(tasks, cv_task, cases = cases, y = y, foldid = foldid,
                       lambda = grid$lambda, args = fit_args,
                       verbose = isTRUE(args$verbose), cl = cl,
                       seeds = task_seeds(length(tasks)),
                       progress = progress_for(length(tasks)))

  table <- score_grid(results, grid, y, foldid, response$likelihood)
  errors <- unlist(lapply(results, `[[`, "error"))
  errors <- errors[!is.na(errors)]
  if (length(errors))
    warning(gettextf("%d of %d cross-validation fits failed and leave their lambda unscored; the first: %s",
                     length(errors), length(results), errors[1L]), call. = FALSE)
  warn_limit_hits(results, grid, args[["max_iterations"]] %||%
                    formals(velbrook.default)$max_iterations)

  score <- if (response$likelihood == "gaussian") table$rmse else table$log_loss
  if (all(is.na(score)))
    stop("every cross-validation fit failed: ", errors[1L], call. = FALSE)
  best <- which.min(score)
  out <- list(call = call, table = table, lambda.min = table$lambda[best],
              likelihood = response$likelihood, foldid = foldid,
              n_features = ncol(cases),
              folds = fold_table(results, grid, y, foldid, response$likelihood),
              seconds = sum(vapply(results, `[[`, double(1), "seconds")))
  if (refit) {
    fit <- do.call(velbrook.default, c(list(x = x, y = y, lambda = out$lambda.min), args))
    fit_call <- call
    fit_call[c("lambda", "c", "nfolds", "foldid", "cl", "refit")] <- NULL
    fit_call[[1L]] <- quote(velbrook)
    fit_call$lambda <- lambda_call(out$lambda.min, grid, is.null(lambda), ncol(cases))
    fit$call <- fit_call
    out$fit <- fit
  }
  class(out) <- "cv.velbrook"
  out
}

# One row per lambda: the held-out score of all cases pooled over the folds,
# its standard error from the spread of the per-fold scores, and the mean
# number of relevance vectors.
score_grid <- function(results, grid, y, foldid, likelihood) {
  k <- max(foldid)
  rows <- lapply(seq_along(grid$lambda), function(g) {
    mine <- Filter(function(r) r$grid == g, results)
    failed <- sum(vapply(mine, function(r) !is.na(r$error), logical(1)))
    vectors <- mean(vapply(mine, function(r) as.double(r$vectors), double(1)))
    if (failed) {
      score <- c(NA_real_, NA_real_, NA_real_)
    } else if (likelihood == "gaussian") {
      pred <- numeric(length(y))
      for (r in mine) pred[foldid == r$fold] <- r$prediction
      per_fold <- vapply(seq_len(k), function(f)
        sqrt(mean((y[foldid == f] - pred[foldid == f])^2)), double(1))
      score <- c(sqrt(mean((y - pred)^2)), stats::sd(per_fold) / sqrt(k), NA_real_)
    } else {
      prob <- matrix(0, length(y), nlevels(y))
      for (r in mine) prob[foldid == r$fold, ] <- r$prediction
      own <- pmax(prob[cbind(seq_along(y), as.integer(y))], log_loss_floor)
      loss <- -log(own)
      per_fold <- vapply(seq_len(k), function(f) mean(loss[foldid == f]), double(1))
      correct <- max.col(prob, ties.method = "first") == as.integer(y)
      score <- c(mean(loss), stats::sd(per_fold) / sqrt(k), mean(correct))
    }
    c(score, vectors, failed)
  })
  m <- do.call(rbind, rows)
  if (likelihood == "gaussian")
    data.frame(lambda = grid$lambda, c = grid$c, rmse = m[, 1L], rmse_se = m[, 2L],
               vectors = m[, 4L], failed = as.integer(m[, 5L]))
  else
    data.frame(lambda = grid$lambda, c = grid$c, log_loss = m[, 1L],
               log_loss_se = m[, 2L], accuracy = m[, 3L], vectors = m[, 4L],
               failed = as.integer(m[, 5L]))
}

print.cv.velbrook <- function(x, ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(gettextf("%d-fold cross-validation of lambda (%d features, lambda = 0.5 + c / %d):\n",
               max(x$foldid), x$n_features, x$n_features))
  tab <- x$table
  tab$lambda <- format_distinct(tab$lambda)
  print(tab, row.names = FALSE, digits = 4)
  cat(gettextf("\nBest lambda (lowest held-out %s): %s\n",
               if (x$likelihood == "gaussian") "RMS error" else "log loss",
               format(x$lambda.min, digits = 6)))
  invisible(x)
}

# The held-out score of each grid point with its standard error, the best
# marked. Graphics arguments (col, pch, ylim, xlab, log, ...) override the
# defaults. On a grid of c, the top axis gives lambda, and the title sits
# above it.
plot.cv.velbrook <- function(x, main = NULL, ...) {
  tab <- x$table
  gaussian <- x$likelihood == "gaussian"
  score <- if (gaussian) tab$rmse else tab$log_loss
  se <- if (gaussian) tab$rmse_se else tab$log_loss_se
  se[is.na(se)] <- 0
  on_c <- all(tab$c > 0)
  at <- if (on_c) tab$c else tab$lambda
  best <- which(tab$lambda == x$lambda.min)
  lim <- range(c(score - se, score + se), na.rm = TRUE)
  defaults <- list(log = if (on_c) "x" else "", type = "b", pch = 19, ylim = lim,
                   xlab = if (on_c) gettextf("c, with lambda = 0.5 + c / %d", x$n_features)
                          else "lambda",
                   ylab = if (gaussian) "held-out RMS error" else "held-out log loss")
  args <- utils::modifyList(defaults, list(...))
  if (on_c) {
    op <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 5.1, 0)))
    on.exit(graphics::par(op))
  }
  do.call(graphics::plot, c(list(at, score), args))
  graphics::title(main = main %||% "velbrook cross-validation", line = if (on_c) 3.5 else NA)
  ok <- se > 0 & !is.na(score)
  if (any(ok))
    graphics::arrows(at[ok], score[ok] - se[ok], at[ok], score[ok] + se[ok],
                     angle = 90, code = 3, length = 0.03)
  graphics::abline(v = at[best], lty = 3)
  if (on_c) {
    graphics::axis(3, at = tab$c, labels = format_distinct(tab$lambda))
    graphics::mtext("lambda", side = 3, line = 2)
  }
  invisible(x)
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

# Numbers printed with as many digits as it takes to tell them apart (at
# least 4): two points of a wide grid on c may agree to 4 digits in lambda.
format_distinct <- function(v) {
  for (d in 4:15)
    if (!anyDuplicated(signif(v, d)) || d == 15L) return(format(signif(v, d), digits = d))
}

# One row per fit of the cross-validation: its fold and grid point, the
# held-out score of that fold alone, the relevance vectors, the iterations
# (the most of its runs), whether it reached the limit, and its time.
fold_table <- function(results, grid, y, foldid, likelihood) {
  rows <- lapply(results, function(r) {
    held <- foldid == r$fold
    score <- c(NA_real_, NA_real_)
    if (is.na(r$error)) {
      if (likelihood == "gaussian") {
        score[1L] <- sqrt(mean((y[held] - r$prediction)^2))
      } else {
        own <- pmax(r$prediction[cbind(seq_len(sum(held)), as.integer(y[held]))], log_loss_floor)
        score <- c(mean(-log(own)),
                   mean(max.col(r$prediction, ties.method = "first") == as.integer(y[held])))
      }
    }
    data.frame(lambda = grid$lambda[r$grid], c = grid$c[r$grid], fold = r$fold,
               cases = sum(held), score1 = score[1L], score2 = score[2L],
               vectors = as.double(r$vectors), iterations = as.integer(r$iterations),
               limit_hit = isTRUE(r$limit_hit), seconds = r$seconds,
               error = r$error, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  if (likelihood == "gaussian") {
    names(out)[names(out) == "score1"] <- "rmse"
    out$score2 <- NULL
  } else {
    names(out)[names(out) %in% c("score1", "score2")] <- c("log_loss", "accuracy")
  }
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
  folds <- length(results) / length(grid$lambda)
  where <- paste(gettextf("lambda = %s (c = %s) in %d of %d folds",
                          format_distinct(grid$lambda)[at], format(grid$c[at], digits = 4),
                          fits[at], folds), collapse = "; ")
  velbrook_warning("velbrook_iteration_limit",
                   gettextf("%d of %d cross-validation fits reached 'max_iterations' (%d) before converging: %s",
                            sum(hit), length(results), as.integer(max_iterations), where),
                   class_label = NA_character_, max_iterations = as.integer(max_iterations),
                   lambda = grid$lambda[at], c_value = grid$c[at], fits = fits[at])
}
