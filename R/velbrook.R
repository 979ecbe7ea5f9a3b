# Fitting: velbrook() with its default and formula methods.

velbrook <- function(x, ...) {
  if (missing(x)) {
    # velbrook(formula = y ~ ., data = d) is a formula fit: update() and
    # eval(fit$call) write the stored call that way, with the formula named.
    if ("formula" %in% names(match.call(expand.dots = FALSE)$...)) {
      call <- match.call()
      call[[1L]] <- velbrook.formula
      return(eval(call, parent.frame()))
    }
    # A fit on a precomputed basis needs no 'x': velbrook(y = y, basis = K).
    fit <- velbrook.default(x = NULL, ...)
    fit$call <- match.call()
    return(fit)
  }
  UseMethod("velbrook")
}

check_dots <- function(...) {
  dots <- list(...)
  if (length(dots)) {
    nm <- names(dots)
    if (is.null(nm)) nm <- character(length(dots))
    nm[!nzchar(nm)] <- "(unnamed)"
    # The names other modelling functions give case weights point to the one
    # velbrook takes.
    if (any(nm %in% c("case.weights", "wts")))
      stop("case weights are given as 'weights' (one per case) and weights of classes as 'class.weights'",
           call. = FALSE)
    stop_unknown_arguments(nm)
  }
}

stop_unknown_arguments <- function(names, hint = "") {
  stop(gettextf("unknown argument(s): %s%s", paste(sQuote(names, FALSE), collapse = ", "), hint),
       call. = FALSE)
}

# The argument names of `call` as the caller typed them, with a `...` that
# it passes on replaced by the names of the arguments in the dots of the
# frame `env` it was evaluated in (without evaluating them).
typed_names <- function(call, env) {
  args <- as.list(call)[-1L]
  nm <- names(args) %||% character(length(args))
  out <- character()
  for (i in seq_along(args)) {
    if (identical(args[[i]], quote(...))) {
      dots <- tryCatch(eval(quote(substitute(list(...))), env), error = function(e) NULL)
      out <- c(out, names(as.list(dots))[-1L])
    } else {
      out <- c(out, nm[i])
    }
  }
  out[!is.na(out) & nzchar(out)]
}

# The typed names that R would match partially to an argument of `fun`
# before its `...`: "kernel" (kernlab's argument) to 'kernel_columns',
# glmnet's 's' to predict()'s 'se.fit'. Arguments are matched by their full
# names only, so these are unknown arguments, named as the caller typed them.
partial_names <- function(call, fun, env) {
  typed <- typed_names(call, env)
  f <- names(formals(fun))
  before <- f[seq_len(match("...", f, nomatch = length(f) + 1L) - 1L)]
  unique(typed[!typed %in% f & vapply(typed, function(t) any(startsWith(before, t)), logical(1))])
}

refuse_partial_names <- function(call, fun, env) {
  partial <- partial_names(call, fun, env)
  if (!length(partial)) return(invisible())
  f <- names(formals(fun))
  stop_unknown_arguments(partial, gettextf(
    " (arguments are matched by their full names only; %s is not %s)",
    sQuote(partial[1L], FALSE), sQuote(f[startsWith(f, partial[1L])][1L], FALSE)))
}

check_control <- function(max_iterations, min_delta_log_alpha) {
  if (!is.numeric(max_iterations) || length(max_iterations) != 1L ||
      is.na(max_iterations) || max_iterations < 1 ||
      max_iterations != round(max_iterations) ||
      max_iterations > .Machine$integer.max)
    stop("'max_iterations' must be a whole number of at least 1", call. = FALSE)
  if (!is.numeric(min_delta_log_alpha) || length(min_delta_log_alpha) != 1L ||
      !is.finite(min_delta_log_alpha) || min_delta_log_alpha <= 0)
    # At 0 no re-estimation is ever small enough to stop the run.
    stop("'min_delta_log_alpha' must be a single positive number", call. = FALSE)
  list(max_iterations = as.integer(max_iterations),
       min_delta_log_alpha = as.double(min_delta_log_alpha))
}

# The arguments that cv.velbrook() passes on to each of its fits, checked
# once before any fit as velbrook() checks them (else each of its fits would
# fail on them, and the selection report them as failed fits). `args` are
# the arguments, `response` the prepared response, `enc` the encoding of
# 'x' and `n` the number of cases.
check_fit_arguments <- function(args, response, enc, n, control) {
  for (flag in c("bias", "scaled", "verbose"))
    if (!is.null(args[[flag]])) check_flag(args[[flag]], flag)
  check_control(args[["max_iterations"]] %||% formals(velbrook.default)$max_iterations,
                args[["min_delta_log_alpha"]] %||% 1)
  velbrook_family(response$likelihood)$setup(control, response, args[["noise_std"]])
  check_candidates(args[["candidates"]], n)
  kernel_subset(args[["kernel_columns"]], enc)
  invisible()
}

check_basis <- function(basis, n) {
  basis <- plain_numbers(basis)
  if (!is.matrix(basis) || !(is.numeric(basis) || is.logical(basis)))
    stop("'basis' must be a numeric matrix, one row per case and one column per basis function",
         call. = FALSE)
  if (nrow(basis) != n)
    stop(gettextf("'basis' has %d rows but 'y' has %d values", nrow(basis), n),
         call. = FALSE)
  if (!ncol(basis))
    stop("'basis' has no columns", call. = FALSE)
  # The extremes are NA or infinite exactly when some value is not finite;
  # min() and max() allocate nothing of the basis's size (is.finite() would
  # make half a copy, range() a whole one).
  if (!is.finite(min(basis)) || !is.finite(max(basis))) {
    j <- col(basis)[which(!is.finite(basis))[1L]]
    stop(gettextf("'basis' has non-finite values (NA, NaN or Inf) in column %s",
                  column_label(colnames(basis), j)), call. = FALSE)
  }
  # A double matrix goes on as it is (storage.mode<- would wrap it, and the
  # wrapper is expanded into a full copy when the run reads it).
  if (!is.double(basis)) storage.mode(basis) <- "double"
  basis
}

check_columns_choice <- function(columns) {
  if (is.null(columns)) return(NULL)
  # cv.velbrook()'s own choices name a kernel on the columns its selection
  # found, which a fit can only take as kernel_columns.
  if (is.character(columns) && length(columns) == 1L &&
      columns %in% c("selected", "selected_both"))
    stop(gettextf("'columns' \"%s\" is a choice of cv.velbrook(): its fit is cv$fit, or give columns = \"%s\" with kernel_columns = cv$kernel_columns",
                  columns, if (columns == "selected") "kernel" else "both"), call. = FALSE)
  if (!is.character(columns) || length(columns) != 1L ||
      !columns %in% c("kernel", "features", "both"))
    stop("'columns' must be \"kernel\", \"features\" or \"both\"", call. = FALSE)
  columns
}

velbrook.default <- function(x, y, lambda = NULL, basis = NULL,
                             likelihood = NULL, max_iterations = 1000L,
                             min_delta_log_alpha = NULL, noise_std = NULL,
                             bias = TRUE, scaled = TRUE, candidates = NULL,
                             verbose = FALSE, columns = NULL, kernel_columns = NULL,
                             weights = NULL, class.weights = NULL,
                             control = velbrook_control(), ...) {
  refuse_partial_names(sys.call(), sys.function(), parent.frame())
  call <- match.call()
  call[[1L]] <- as.name("velbrook")
  check_dots(...)
  bias <- check_flag(bias, "bias")
  scaled <- check_flag(scaled, "scaled")
  verbose <- check_flag(verbose, "verbose")
  columns <- check_columns_choice(columns)
  control <- check_control_object(control)
  response <- prepare_response(if (missing(y)) NULL else y, likelihood)
  response <- weigh_response(response, weights, class.weights)
  family <- velbrook_family(response$likelihood)
  run <- check_control(max_iterations, min_delta_log_alpha %||% 1)
  control$max_iterations <- run$max_iterations
  control$min_delta_log_alpha <- run$min_delta_log_alpha
  control <- family$setup(control, response, noise_std)
  # Long training runs report their iterations as progress (R/parallel.R).
  close_progress <- open_fit_progress(control$max_iterations)
  on.exit(close_progress())
  n <- length(response$y)
  settings <- list(lambda = lambda, scaled = scaled, bias = bias, candidates = candidates,
                   kernel_columns = kernel_columns, threshold_given = !is.null(min_delta_log_alpha),
                   verbose = verbose)

  # The kernel's eigenbasis in place of its columns (R/basis.R).
  if (is.character(basis) && identical(check_basis_choice(basis), "eigen"))
    return(fit_on_eigenbasis(x, response, control, settings, call, columns))
  if (!is.null(basis)) {
    if (!is.null(x))
      stop("give either 'x' (for the Aitchison-Aitken kernel) or 'basis', not both",
           call. = FALSE)
    if (!is.null(lambda))
      stop("'lambda' has no use with a precomputed 'basis'", call. = FALSE)
    columns <- columns %||% default_columns(response$likelihood, n, NA, basis = TRUE)$columns
    if (columns != "kernel")
      stop("'columns' chooses among the kernel and the features of 'x': a precomputed 'basis' has neither",
           call. = FALSE)
    if (!is.null(candidates))
      stop("'candidates' has no use with a precomputed 'basis': give the basis of the candidate columns",
           call. = FALSE)
    if (!is.null(kernel_columns))
      stop("'kernel_columns' chooses columns of 'x' for the kernel: a precomputed 'basis' has none",
           call. = FALSE)
    return(fit_on_basis(check_basis(basis, n), response, control, settings, call))
  }
  if (is.null(x))
    stop("'x' is missing: give the cases (or a precomputed 'basis')", call. = FALSE)
  if (!is.null(lambda)) check_fit_lambda(lambda)
  enc <- learn_encoding(x, "x")
  train_x <- apply_encoding(enc, x, "x")
  if (nrow(train_x) != n)
    stop(gettextf("'x' has %d rows but 'y' has %d values", nrow(train_x), n),
         call. = FALSE)
  choice <- if (is.null(columns)) default_columns(response$likelihood, n, ncol(train_x))
            else list(columns = columns)
  fit_with <- function(cols) fit_on_cases(train_x, enc, cols, response, control, settings, call)
  k <- length(input_widths(enc))
  if (is.null(columns) && default_relevance(response$likelihood, n, k, settings)) {
    # The kernel's attributes chosen (R/relevance.R): each trial is this
    # default fit with a kernel on fewer attributes, on some of the cases.
    fit_default <- function(inputs, tx, resp, kernel_alone = FALSE) {
      s <- settings
      s$kernel_columns <- inputs
      # Only the fits on all the cases that may be kept report their runs.
      s$verbose <- settings$verbose && !kernel_alone && nrow(tx) == n
      ch <- if (kernel_alone) list(columns = "kernel")
            else default_columns(resp$likelihood, nrow(tx), ncol(tx))
      fw <- function(cols) fit_on_cases(tx, enc, cols, resp, control, s, call)
      if (is.null(ch$choose)) fw(ch$columns) else choose_columns(ch, fw)
    }
    fit <- relevance_fit(relevance_fitter(fit_default, train_x, y, response), k, x, y, enc,
                         control)
    fit$call <- call
    return(fit)
  }
  if (is.null(choice$choose)) {
    fit <- fit_with(choice$columns)
    # A regression fit calibrates its predictive sd on a few folds of the
    # same fit (R/calibrate.R).
    refit <- function(rows)
      fit_on_cases(train_x[rows, , drop = FALSE], enc, choice$columns,
                   subset_response(response, rows), control,
                   utils::modifyList(settings, list(lambda = if (is.finite(fit$kernel$lambda %||% NA_real_)) fit$kernel$lambda,
                                                   verbose = FALSE)), call)
    return(fit_folds_calibration(fit, x, refit, control))
  }
  fit <- choose_columns(choice, fit_with)
  fit$call <- call
  fit
}

# The default classification fit's choice of columns
# (bench/decisions.md#evidence-penalty): each
# of `choice$choose` fitted by `fit_with(cols)`, the one kept by the log
# marginal likelihood less `choice$penalty` nats per kept column (the
# evidence integrates the weights out but not their precisions). The
# warnings of the fit kept are given again, the other's dropped; a choice
# whose run fails cannot win.
choose_columns <- function(choice, fit_with) {
  tries <- lapply(choice$choose, function(cols)
    tryCatch(hold_warnings(fit_with(cols)), velbrook_training_error = function(e)
      list(value = e, warnings = list())))
  ok <- vapply(tries, function(t) !inherits(t$value, "error"), logical(1))
  if (!any(ok)) stop(tries[[length(tries)]]$value)
  tab <- data.frame(
    columns = choice$choose, usable = ok,
    log_ml = vapply(tries, function(t) if (inherits(t$value, "error")) NA_real_
                                       else sum(t$value$log_ml), double(1)),
    kept = vapply(tries, function(t) if (inherits(t$value, "error")) NA_real_
                                     else sum(t$value$runs$vectors, t$value$runs$features,
                                              na.rm = TRUE), double(1)),
    stringsAsFactors = FALSE)
  merit <- criterion_scores(tab, "penalised_evidence", penalty = choice$penalty)
  merit[is.na(merit)] <- -Inf
  kept <- tries[[choose_row(tab, "penalised_evidence", scores = merit)]]
  replay_warnings(kept$warnings)
  fit <- kept$value
  # What print() reports of the choice.
  fit$column_choice <- list(merit = stats::setNames(merit, choice$choose),
                            penalty = choice$penalty)
  fit
}

# A fit on a caller's basis matrix `given` (checked).
fit_on_basis <- function(given, response, control, settings, call) {
  n <- nrow(given)
  spec <- list(type = "basis", n_columns = ncol(given), names = colnames(given))
  exponents <- basis_exponents(given)
  if (any(exponents != 0L)) {
    given <- times_power_of_two(given, exponents)
    spec$exponents <- exponents
  }
  src <- basis_source("basis", basis_layout(ncol(given), 0L, settings$bias), n, given = given)
  basis <- source_basis(src)
  if (!settings$threshold_given)
    control$min_delta_log_alpha <- default_threshold(response$likelihood, n, ncol(basis))
  run <- hold_warnings(fit_models(basis, src, response, control, settings$verbose),
                       "velbrook_iteration_limit")
  rm(basis, given)
  if (!is.null(spec$exponents)) run$value <- weights_on_given_columns(run$value, spec$exponents, spec$names)
  fit <- new_velbrook(run$value, call, spec, NULL, response, NULL)
  replay_warnings(run$warnings)
  check_degenerate(fit)
  fit
}

# A fit on the encoded 0/1 cases `train_x` (encoding `enc`) with the columns
# `columns`: the kernel of the cases (or of the candidate cases), the feature
# columns, or both.
fit_on_cases <- function(train_x, enc, columns, response, control, settings, call) {
  n <- nrow(train_x)
  p <- ncol(train_x)
  bias <- settings$bias
  spec <- list(type = "aitchison-aitken", scaled = settings$scaled, n_features = p,
               encoding = enc, columns = columns)
  # The kernel compares cases on the chosen input columns only (all by
  # default); the feature columns, when offered, are all of them.
  subset <- kernel_subset(settings$kernel_columns, enc)
  kernel_x <- train_x
  if (!is.null(subset)) {
    if (columns == "features")
      stop("'kernel_columns' has no use with columns = \"features\": that fit has no kernel",
           call. = FALSE)
    spec$kernel_columns <- subset$encoded
    spec$kernel_inputs <- subset$inputs
    kernel_x <- train_x[, subset$encoded, drop = FALSE]
  }
  # The feature columns are read from train_x wherever they are needed,
  # never held as a copy of their own beside the basis.
  q <- 0L
  if (columns != "kernel") {
    spec$feature_index <- feature_columns(train_x, enc, bias, control)
    q <- length(spec$feature_index)
    if (!q && columns == "features")
      stop("'x' has no feature that varies over the cases", call. = FALSE)
  }
  # Kernel columns of all the cases, or of a subset of candidate cases.
  chosen <- if (columns != "features") choose_candidates(settings$candidates, kernel_x)
  if (columns == "features") {
    spec$lambda <- NA_real_
    src <- basis_source("features", basis_layout(0L, q, bias), n, cases = train_x,
                        scaled = settings$scaled, feature_index = spec$feature_index)
  } else {
    lambda <- if (is.null(settings$lambda)) default_lambda(kernel_x, control = control)
              else check_fit_lambda(settings$lambda)
    if (!settings$scaled) check_raw_representable(lambda, ncol(kernel_x))
    m <- if (is.null(chosen)) n else length(chosen$index)
    spec$lambda <- lambda
    src <- basis_source("kernel", basis_layout(m, q, bias), n, cases = train_x,
                        kernel_cases = kernel_x, chosen = chosen, lambda = lambda,
                        scaled = settings$scaled, feature_index = spec$feature_index)
  }
  basis <- basis_within_memory(src, settings$candidates)
  if (!settings$threshold_given)
    control$min_delta_log_alpha <- default_threshold(response$likelihood, n, ncol(basis))
  # A default lambda that gives a degenerate model is moved and the model
  # fitted again, a few times at most (bench/decisions.md#lambda-retries); the fit kept is chosen
  # by the criterion "sound_lambda" from the table of tries. Only the kept
  # fit's warnings reach the user.
  retry <- is.null(settings$lambda) && columns != "features"
  tries <- data.frame(lambda = numeric(), sound = logical())
  fits <- list()
  repeat {
    run <- hold_warnings(fit_models(basis, src, response, control, settings$verbose),
                         "velbrook_iteration_limit")
    fit <- run$value
    # Columns of a candidate basis stand for the candidate cases.
    if (!is.null(chosen)) fit$index <- chosen$index[fit$index]
    fits[[length(fits) + 1L]] <- list(fit = new_velbrook(fit, call, spec, train_x, response, chosen),
                                      warnings = run$warnings)
    step <- if (retry) lambda_step(fits[[length(fits)]]$fit, control)
    tries[nrow(tries) + 1L, ] <- list(spec$lambda, is.null(step))
    if (is.null(step) || nrow(tries) > control$lambda_retries) break
    spec$lambda <- src$lambda <- lambda_moved(spec$lambda, step, control)
    # The old basis goes before the new one is made.
    basis <- NULL
    basis <- basis_within_memory(src, settings$candidates)
  }
  rm(basis)
  kept <- fits[[choose_row(tries, "sound_lambda")]]
  replay_warnings(kept$warnings)
  check_degenerate(kept$fit, kernel_x)
  kept$fit
}

# The basis of `src`, refused before it is allocated when it needs more
# memory than the machine has available, and when its allocation fails:
# either way the message names 'candidates' (as the caller gave it) and the
# memory the basis needs, instead of R's bare "cannot allocate".
basis_within_memory <- function(src, candidates) {
  n <- src$n
  width <- src$layout$width
  bytes <- 8 * as.double(n) * width
  refuse <- function(detail)
    stop(gettextf("the basis of %d cases against %d candidate%s%s, %d columns in all, needs %s of memory, %s: give fewer 'candidates' (a number of cases spread over the data, or leave it out for the default)",
                  n, src$layout$m, if (src$layout$m == 1L) "" else "s",
                  describe_candidates_argument(candidates), width, format_bytes(bytes), detail),
         call. = FALSE)
  have <- memory_available()
  if (is.finite(have) && bytes > have)
    refuse(gettextf("more than the %s this machine has available", format_bytes(have)))
  tryCatch(source_basis(src), error = function(e) {
    if (grepl("cannot allocate", conditionMessage(e), fixed = TRUE))
      refuse("more than this session could allocate")
    stop(e)
  })
}

describe_candidates_argument <- function(candidates) {
  if (is.null(candidates)) " (the default 'candidates')"
  else if (identical(candidates, "all")) " ('candidates' = \"all\": every case)"
  else if (length(candidates) == 1L) gettextf(" ('candidates' = %s)", format(candidates))
  else " (the cases given as 'candidates')"
}

format_bytes <- function(bytes) {
  if (bytes >= 2^30) gettextf("%.1f GB", bytes / 2^30)
  else gettextf("%.0f MB", max(1, bytes / 2^20))
}

# The memory the machine has available for new allocations, in bytes (Linux's
# estimate, MemAvailable), or NA where it does not say.
memory_available <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 20L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+)\\s*kB.*$", "\\1", line)))
  if (is.finite(kb)) kb * 1024 else NA_real_
}

# How a default lambda moves after a degenerate fit, or NULL for a fit whose
# lambda need not move: a single basis function or one class means the
# kernel columns are too alike (lambda farther from 0.5, doubling
# log(lambda / (1 - lambda))), interpolation or cycling that it is too
# peaked (halving it).
lambda_step <- function(fit, control) {
  causes <- vapply(degenerate_causes(fit), `[[`, "", "cause")
  if (any(causes %in% c("one_basis_function", "one_class"))) control$lambda_steps[["farther"]]
  else if (any(causes %in% c("interpolation", "cycling"))) control$lambda_steps[["nearer"]]
}

lambda_moved <- function(lambda, step, control = velbrook_control())
  min(stats::plogis(stats::qlogis(lambda) * step), control$lambda_cap)

velbrook.formula <- function(formula, data = NULL, ..., weights, subset, na.action) {
  refuse_partial_names(sys.call(), sys.function(), parent.frame())
  call <- match.call()
  call[[1L]] <- as.name("velbrook")
  mf <- match.call(expand.dots = FALSE)
  # 'weights' is evaluated in 'data', and subset with it, as lm() and glm() do.
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "na.action"), names(mf), 0L))]
  # Missing values reach the default method, which names them, instead of
  # being dropped without a word.
  if (is.null(mf$na.action)) mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  terms <- attr(mf, "terms")
  if (!attr(terms, "response"))
    stop("the formula has no response: write it as response ~ features", call. = FALSE)
  y <- stats::model.response(mf)
  case_w <- stats::model.weights(mf)
  layout <- formula_layout(mf, terms)
  x <- formula_columns(layout, mf, "x", "the training data")
  # A formula without its intercept ("- 1", "+ 0") is a fit without the
  # constant column, as in lm(); 'bias' says the same in its own words.
  dots <- list(...)
  fit <- if (attr(terms, "intercept") || "bias" %in% names(dots)) {
    if (!attr(terms, "intercept") && isTRUE(dots[["bias"]]))
      stop("the formula has no intercept (\"- 1\" or \"+ 0\") but 'bias' is TRUE: drop one of them",
           call. = FALSE)
    velbrook.default(x, y, ..., weights = case_w)
  } else {
    velbrook.default(x, y, ..., weights = case_w, bias = FALSE)
  }
  fit$call <- call
  fit$terms <- stats::delete.response(terms)
  fit$formula <- stats::formula(terms)
  fit$formula_columns <- layout
  fit
}

# What the feature columns of a model frame are, learnt from the training
# frame `mf` and stored in the fit, so that predict() makes the same columns
# from new data: `main`, the variables of the terms of order 1, in the
# frame's order (so "y ~ . - a" leaves 'a' out); `interactions`, one entry
# per term of a higher order, with the encoding of each of its variables.
# A product of 0/1 columns is itself a 0/1 column, which the kernel compares
# and the feature block offers like any other; a factor of more than two
# levels takes part through each of its indicators.
formula_layout <- function(mf, terms) {
  factors <- attr(terms, "factors")
  labels <- attr(terms, "term.labels")
  order <- attr(terms, "order")
  if (!length(labels))
    stop("the formula has no features", call. = FALSE)
  vars_of <- function(term) rownames(factors)[factors[, term] > 0]
  main_vars <- unlist(lapply(labels[order == 1L], vars_of))
  main <- names(mf)[names(mf) %in% main_vars]
  interactions <- lapply(labels[order > 1L], function(term) {
    vars <- vars_of(term)
    list(term = term, vars = vars, encodings = lapply(vars, function(v) {
      ce <- column_encoding(mf[[v]], sQuote(v, FALSE), "x")
      if (ce$kind == "matrix")
        stop(gettextf("the interaction %s takes in the matrix %s: give its columns as variables of their own",
                      sQuote(term, FALSE), sQuote(v, FALSE)), call. = FALSE)
      ce
    }))
  })
  list(main = main, interactions = interactions)
}

# The feature columns of the model frame `mf` as `layout` (formula_layout())
# describes them: the main variables as they are, then each interaction's
# product columns, named as model.matrix() names them ("a:b"; a factor of
# more than two levels by its levels, "colourred:b"). `arg` and `ref` name
# the frame and the training data in messages.
formula_columns <- function(layout, mf, arg, ref) {
  x <- mf[layout$main]
  attr(x, "terms") <- NULL
  for (it in layout$interactions) {
    parts <- Map(function(v, ce) interaction_part(ce, mf[[v]], v, it$term, arg, ref),
                 it$vars, it$encodings)
    prod <- parts[[1L]]
    for (part in parts[-1L]) {
      # The earlier variables' columns vary fastest, as in model.matrix().
      values <- matrix(0, nrow(prod$values), ncol(prod$values) * ncol(part$values))
      for (b in seq_len(ncol(part$values)))
        values[, (b - 1L) * ncol(prod$values) + seq_len(ncol(prod$values))] <-
          prod$values * part$values[, b]
      prod <- list(values = values,
                   labels = paste(rep(prod$labels, ncol(part$values)),
                                  rep(part$labels, each = ncol(prod$values)), sep = ":"))
    }
    for (k in seq_along(prod$labels)) x[[prod$labels[k]]] <- prod$values[, k]
  }
  x
}

# The 0/1 columns that the variable `v` (named `name`, encoding `ce`) brings
# to the interaction `term`, with their labels: one column for a 0/1 or
# two-level variable, one indicator per level for a factor of more levels.
# A number that is not 0 or 1 has no place in a product of 0/1 columns and
# is refused here, where the term can be named.
interaction_part <- function(ce, v, name, term, arg, ref) {
  values <- encode_column(ce, v, arg, sQuote(name, FALSE), ref)
  if (ce$kind == "binary") {
    bad <- which(!is.na(values) & values != 0 & values != 1)
    if (length(bad))
      stop(gettextf("'%s' must hold 0/1 features: column %s has the value %s, so the interaction %s cannot be made",
                    arg, sQuote(name, FALSE), format(values[bad[1L]]), sQuote(term, FALSE)),
           call. = FALSE)
  }
  if (ce$kind == "indicators")
    return(list(values = values[, seq_along(ce$levels), drop = FALSE],
                labels = paste0(name, ce$levels)))
  list(values = values, labels = name)
}

# Case and class weights. A case of weight k counts in the training run's
# likelihood as k copies of it (a weighted likelihood, not resampling): its
# log likelihood term, its curvature and its residual are multiplied by k,
# and for a regression the noise level is re-estimated from the weighted
# residuals on the weights' total as the number of cases. Class weights
# multiply the weights of their class's cases, in every model of a fit of
# more classes (each class against the rest). The data-dependent defaults
# (the threshold, the candidates, the folds, lambda) read the number of cases
# as it is: "inverse" class weights keep the weights' total at the number of
# cases, so those defaults see the data they were measured on.

# The class weights `class.weights` resolved for the response's classes
# `levels` (a named vector of every class, 1 where none is named), with the
# cases' weights `w`; "inverse" gives each class the same share of the total,
# W / (K W_c) for the classes' weighted counts W_c.
resolve_class_weights <- function(class.weights, levels, y, w) {
  if (is.character(class.weights)) {
    if (length(class.weights) != 1L || !identical(class.weights, "inverse"))
      stop("'class.weights' must be a named vector of weights by class or \"inverse\"",
           call. = FALSE)
    totals <- vapply(levels, function(l) sum(w[y == l]), double(1))
    if (any(totals == 0))
      stop(gettextf("the cases of class %s weigh 0 in all: \"inverse\" class weights need weight in every class",
                    sQuote(levels[totals == 0][1L], FALSE)), call. = FALSE)
    return(stats::setNames(sum(totals) / (length(levels) * totals), levels))
  }
  cw <- plain_numbers(class.weights)
  if (!is.numeric(cw) || !length(cw) || is.null(names(cw)) || any(!nzchar(names(cw))) ||
      anyDuplicated(names(cw)))
    stop("'class.weights' must be a numeric vector named by the classes of 'y' (or \"inverse\")",
         call. = FALSE)
  unknown <- setdiff(names(cw), levels)
  if (length(unknown))
    stop(gettextf("'class.weights' names %s, which %s no class of 'y' (its classes: %s)",
                  paste(sQuote(unknown, FALSE), collapse = ", "),
                  if (length(unknown) == 1L) "is" else "are",
                  paste(sQuote(levels, FALSE), collapse = ", ")), call. = FALSE)
  if (anyNA(cw) || any(!is.finite(cw)) || any(cw < 0))
    stop("'class.weights' must be finite and not negative", call. = FALSE)
  out <- stats::setNames(rep(1, length(levels)), levels)
  out[names(cw)] <- as.double(cw)
  out
}

# The response with the weights of its cases (`case_weights`, NULL when every
# case counts once) and the class weights that went into them
# (`class_weights`), checked.
weigh_response <- function(response, weights, class.weights) {
  n <- length(response$y)
  if (is.null(weights) && is.null(class.weights)) return(response)
  w <- rep(1, n)
  if (!is.null(weights)) {
    w <- plain_numbers(weights)
    if (!(is.numeric(w) || is.logical(w)) || (!is.null(dim(w)) && sum(dim(w) > 1L) > 1L))
      stop("'weights' must be a numeric vector, one weight per case", call. = FALSE)
    w <- as.double(w)
    if (length(w) != n)
      stop(gettextf("'weights' has %d values but 'y' has %d: give one weight per case",
                    length(w), n), call. = FALSE)
    if (anyNA(w))
      stop(gettextf("'weights' has missing values (NA or NaN), the first at case %d",
                    which(is.na(w))[1L]), call. = FALSE)
    bad <- which(!is.finite(w) | w < 0)
    if (length(bad))
      stop(gettextf("'weights' must be finite and not negative: case %d has %s",
                    bad[1L], format(w[bad[1L]])), call. = FALSE)
  }
  if (!is.null(class.weights)) {
    if (!velbrook_family(response$likelihood)$classifies)
      stop("'class.weights' weighs the classes of a classification: a regression has none (give case weights as 'weights')",
           call. = FALSE)
    cw <- resolve_class_weights(class.weights, response$levels, response$y, w)
    response$class_weights <- cw
    w <- w * unname(cw[as.character(response$y)])
  }
  if (!any(w > 0))
    stop("the weights of the cases are all 0: at least one case must count", call. = FALSE)
  if (velbrook_family(response$likelihood)$classifies) {
    counted <- response$levels[vapply(response$levels, function(l) any(w[response$y == l] > 0),
                                      logical(1))]
    if (length(counted) < 2L)
      stop(gettextf("only the cases of class %s have weights above 0: at least two classes must count",
                    sQuote(counted, FALSE)), call. = FALSE)
  }
  response$case_weights <- w
  response
}
