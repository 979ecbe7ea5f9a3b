# Methods for fits of class "velbrook". Every prediction is derived from one
# computation, the linear predictor (an n x K matrix, K = 1 except for more
# than two classes).

new_cases_link <- function(object, newdata) {
  if (object$kernel$type == "basis") {
    m <- object$kernel$n_columns
    kept <- length(object$index)
    newdata <- plain_numbers(newdata)
    if (!is.matrix(newdata) || !(is.numeric(newdata) || is.logical(newdata)))
      stop(gettextf("'newdata' must be a numeric matrix: the basis of the new cases against the %d training columns",
                    m), call. = FALSE)
    values <- basis_of_vectors(object, newdata)
    # min() and max() are NA or infinite exactly when some value is not
    # finite, and allocate nothing of the basis's size.
    if (length(values) && !(is.finite(min(values)) && is.finite(max(values))))
      stop("'newdata' has non-finite values (NA, NaN or Inf) in the columns of relevance vectors",
           call. = FALSE)
    rn <- rownames(newdata)
    link <- values %*% object$weights
  } else {
    # A matrix in the training columns' order goes to the native pass as it
    # is; anything else (a data frame, columns to reorder, a value that is
    # not 0/1, which the encoding then names) is encoded first.
    cases <- if (direct_cases(object, newdata)) newdata
    link <- if (!is.null(cases)) kernel_link(object, cases)
    if (is.null(link)) {
      if (!is.null(object$terms)) {
        if (!is.data.frame(newdata))
          stop("'newdata' must be a data frame for a fit from a formula", call. = FALSE)
        vars <- all.vars(object$terms)
        absent <- setdiff(vars, names(newdata))
        if (length(absent))
          stop(gettextf("'newdata' lacks columns of the training data: %s",
                        paste(sQuote(head(absent, 5L), FALSE), collapse = ", ")),
               call. = FALSE)
        newdata <- stats::model.frame(object$terms, newdata, na.action = stats::na.pass)
        attr(newdata, "terms") <- NULL
        newdata <- if (!is.null(object$formula_columns))
          formula_columns(object$formula_columns, newdata, "newdata", "the training data")
        else
          # A fit saved before interactions became columns: its variables
          # that the formula names but no term uses ("y ~ . - a") left out.
          newdata[names(newdata) %in% object$kernel$encoding$names]
      }
      # The fit takes the columns it needs by name from a wider table (the
      # formula has chosen them already).
      cases <- apply_encoding(object$kernel$encoding, newdata, "newdata", check_columns = TRUE,
                              extra_columns = is.null(object$terms))
      link <- kernel_link(object, cases)
      if (is.null(link)) stop("not enough memory to predict the new cases", call. = FALSE)
    }
    rn <- rownames(cases)
    # The selected feature columns follow the kernel columns.
    if (length(object$feature_index)) {
      f <- case_columns(cases, object$kernel$feature_index[object$feature_index])
      if (!is.double(f)) storage.mode(f) <- "double"
      link <- link + f %*% object$feature_weights
    }
    values <- NULL
    attr(link, "cases") <- cases
  }
  cases <- attr(link, "cases")
  link <- sweep(link, 2L, object$bias_weights, "+")
  dimnames(link) <- list(rn, colnames(object$linear.predictors))
  # What the uncertainty of the link needs: the kept basis columns of the
  # new cases, or the cases to compute them from.
  attr(link, "basis") <- values
  attr(link, "cases") <- cases
  link
}

# The kept basis columns of new cases (relevance vectors, then selected
# features), for the variance of their link; of the cases `rows` only when
# given.
kept_columns <- function(object, link, rows = NULL) {
  values <- attr(link, "basis")
  if (!is.null(values))
    return(if (is.null(rows)) values else values[rows, , drop = FALSE])
  cases <- attr(link, "cases")
  if (!is.null(rows)) cases <- cases[rows, , drop = FALSE]
  if (!is.double(cases) && !is_sparse_cases(cases)) storage.mode(cases) <- "double"
  spec <- object$kernel
  kc <- spec$kernel_columns %||% seq_len(ncol(cases))
  values <- if (length(object$index))
              kernel_matrix(cases[, kc, drop = FALSE], object$vectors, spec$lambda, spec$scaled)
            else matrix(0, nrow(cases), 0L)
  if (length(object$feature_index))
    values <- cbind(values, case_columns(cases, spec$feature_index[object$feature_index]))
  values
}

# The columns of the relevance vectors, in the order of coef(), from the
# basis of new cases `newdata` against either all the training columns or
# the relevance vectors' columns only: the model reads no others. Names
# place the columns as they do on the x route: when both sides have them and
# the training names tell every column apart, the columns are taken by name
# (in any order) and names that do not match are refused; training names
# that do not tell the columns apart (some empty, some repeated) require the
# same names in the same order; without names only the count is checked.
basis_of_vectors <- function(object, newdata) {
  m <- object$kernel$n_columns
  idx <- object$index
  kept <- length(idx)
  width <- ncol(newdata)
  if (width != m && width != kept)
    stop(gettextf("'newdata' must be the basis of the new cases against the %d training columns, or against the %d relevance vectors only; it has %d columns",
                  m, kept, width), call. = FALSE)
  whole <- width == m
  names_all <- object$kernel$names
  have <- colnames(newdata)
  if (is.null(names_all) || is.null(have))
    return(if (whole) newdata[, idx, drop = FALSE] else newdata)
  want <- if (whole) names_all else names_all[idx]
  what <- if (whole) "the training basis" else "the relevance vectors' columns of the training basis"
  quoted <- function(v) paste(sQuote(head(v, 5L), FALSE), collapse = ", ")
  if (anyNA(names_all) || !all(nzchar(names_all)) || anyDuplicated(names_all)) {
    if (!identical(as.character(have), as.character(want)))
      stop(gettextf("the column names of the training basis are %s, so they cannot place the columns of 'newdata': give it the names of %s in their order, or no names",
                    if (anyDuplicated(names_all)) "repeated" else "partly empty", what),
           call. = FALSE)
    return(if (whole) newdata[, idx, drop = FALSE] else newdata)
  }
  repeated <- unique(have[duplicated(have) & have %in% want])
  if (length(repeated))
    stop(gettextf("'newdata' has more than one column named %s", quoted(repeated)), call. = FALSE)
  absent <- setdiff(want, have)
  if (length(absent))
    stop(gettextf("'newdata' lacks columns of %s: %s (its %d columns are taken by their names)",
                  what, quoted(absent), width), call. = FALSE)
  newdata[, names_all[idx], drop = FALSE]
}

# Whether `newdata` can go to the native pass unencoded: a numeric or logical
# matrix for a fit on a matrix, with the training columns in their order.
direct_cases <- function(object, newdata) {
  enc <- object$kernel$encoding
  if (!is.null(object$terms) || enc$type != "matrix" || is.object(newdata) || !is.matrix(newdata) ||
      !(is.numeric(newdata) || is.logical(newdata)) || ncol(newdata) != enc$n_columns)
    return(FALSE)
  have <- colnames(newdata)
  is.null(enc$names) || is.null(have) || identical(have, enc$names)
}

# kernel(cases, relevance vectors) %*% weights in one native pass that checks
# and packs the cases and sums the kernel values with the weights, without a
# kernel matrix of the new cases (memory: the packed cases, 1/64 of a double
# matrix of them). NULL when a value is not 0 or 1.
kernel_link <- function(object, cases) {
  spec <- object$kernel
  # A fit on the features alone has no kernel columns.
  # Sparse cases are checked 0/1 already (R/encode.R).
  sparse <- is_sparse_cases(cases)
  if (!length(object$index)) {
    if (!sparse && !isTRUE(all(cases == 0 | cases == 1))) return(NULL)
    return(matrix(0, nrow(cases), ncol(object$weights)))
  }
  # A kernel on some of the columns reads only those; the others are still
  # checked, as the feature columns and the encoding of the fallback read them.
  if (!is.null(spec$kernel_columns)) {
    if (!sparse && !isTRUE(all(cases == 0 | cases == 1))) return(NULL)
    cases <- cases[, spec$kernel_columns, drop = FALSE]
  }
  .Call(C_vb_link, cases, if (sparse) as_sparse_cases(object$vectors) else object$vectors,
        object$weights, spec$lambda, spec$scaled, TRUE)
}

# Class probabilities of a one-against-the-rest fit: each model's logistic
# output, normalised to sum to 1. Worked in logarithms, so that cases far
# from every class (all outputs underflowing) still get finite probabilities.
class_probabilities <- function(link) {
  lp <- link
  lp[] <- stats::plogis(link, log.p = TRUE)
  top <- apply(lp, 1L, max)
  p <- exp(lp - top)
  p / rowSums(p)
}

# The variance of each model's linear predictor, s^2 = phi' Sigma phi, from
# the posterior covariance Sigma of its kept weights (each model of a
# one-against-the-rest fit has its own). `phi` holds the kept columns of the
# new cases (relevance vectors, then features); the constant is appended.
link_variance <- function(object, phi) {
  post <- object$posterior
  if (is.null(post))
    stop("this fit has no posterior covariance of its weights (it was made by a version of velbrook that did not keep it): refit it",
         call. = FALSE)
  if (!nrow(phi)) return(matrix(0, 0L, length(post)))
  # A basis that training multiplied by powers of two has its posterior on
  # those columns (see basis_exponents()).
  e <- object$kernel$exponents
  if (!is.null(e) && length(object$index))
    phi <- times_power_of_two(phi, c(e[object$index], integer(ncol(phi) - length(object$index))))
  if (object$bias) phi <- cbind(phi, 1)
  out <- vapply(post, function(r) {
    if (!length(r$position)) return(numeric(nrow(phi)))
    f <- phi[, r$position, drop = FALSE]
    pmax(rowSums((f %*% r$sigma) * f), 0)
  }, numeric(nrow(phi)))
  matrix(out, nrow(phi))
}

# Rows of new cases whose kept columns are formed at a time for the variance
# of their link (velbrook_control()'s predict_chunk_rows): with ~100 kept
# columns, 8 MB of them, however many cases are predicted (their whole
# kernel against the relevance vectors would grow with the number of cases).

# link_variance() of new cases, a chunk of rows at a time (the rows are
# independent, so the result is the same as in one piece).
new_cases_variance <- function(object, link, chunk = control_of(object)$predict_chunk_rows) {
  n <- nrow(link)
  cases <- attr(link, "cases")
  # A kernel basis: one native pass over the cases gives the same numbers
  # without any of their kernel values in memory.
  if (!is.null(cases) && length(object$index)) {
    spec <- object$kernel
    feature_values <- if (length(object$feature_index)) {
      f <- case_columns(cases, spec$feature_index[object$feature_index])
      if (!is.double(f)) storage.mode(f) <- "double"
      f
    }
    on <- if (is.null(spec$kernel_columns)) cases else cases[, spec$kernel_columns, drop = FALSE]
    vectors <- if (is_sparse_cases(on)) as_sparse_cases(object$vectors) else object$vectors
    variance <- .Call(C_vb_variance, on, vectors, spec$lambda, spec$scaled,
                      lapply(object$posterior, function(r) as.integer(r$position) - 1L),
                      lapply(object$posterior, function(r) r$sigma), feature_values)
    if (!is.null(variance)) return(variance)
  }
  if (n <= chunk) return(link_variance(object, kept_columns(object, link)))
  out <- matrix(0, n, length(object$posterior))
  for (start in seq(1L, n, by = chunk)) {
    rows <- start:min(n, start + chunk - 1L)
    out[rows, ] <- link_variance(object, kept_columns(object, link, rows))
  }
  out
}

# The probability of a Bernoulli model with its weights' uncertainty taken
# into account: the logistic of the linear predictor shrunk towards 0 by
# sqrt(1 + pi s^2 / 8), an accurate approximation of the logistic averaged
# over the Gaussian posterior of the link. Far from the relevance vectors,
# where the link is uncertain, probabilities move towards 1/2.
moderate <- function(link, variance) link / sqrt(1 + pi * variance / 8)

# predict() is a pipeline: its settings (the policy's defaults where the
# caller gave none), then the link of the cases, its variance where the
# answer needs it, and the family's response from them (moderation,
# calibration); a fit that averages candidates averages their answers.
predict.velbrook <- function(object, newdata, type = c("response", "class", "prob", "link"),
                             se.fit = FALSE, interval = c("none", "prediction", "confidence"),
                             level = 0.95, moderated = NULL, calibrated = NULL, ...,
                             averaged = NULL) {
  check_fit(object)
  # Arguments are matched by their full names: glmnet's 's' would be taken
  # for 'se.fit'.
  partial <- partial_names(sys.call(), sys.function(), parent.frame())
  if (length(partial)) refuse_predict_arguments(partial, names(formals(sys.function())))
  check_predict_dots(...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  s <- predict_settings(object, type, se.fit, interval, level, moderated, calibrated, averaged)
  training <- missing(newdata) || is.null(newdata)
  if (s$averaged) return(averaged_prediction(object, if (!training) newdata, s))
  link <- if (training) object$linear.predictors else new_cases_link(object, newdata)
  variance <- if (!s$need_variance) NULL
              else if (training) object$link_variance %||% link_variance(object, NULL)
              else new_cases_variance(object, link)
  attr(link, "basis") <- attr(link, "cases") <- NULL
  family_of(object)$respond(object, link, variance, s)
}

# What predict() was asked, checked, with the defaults of the policy for
# what it was not: a fit that carries a calibration (cv.velbrook()'s) uses
# it unless told not to, with the link (plain or moderated) that its
# held-out cases chose; otherwise probabilities are moderated by
# default_moderated() (bench/decisions.md#moderation). A fit that averages candidates averages
# unless told not to.
predict_settings <- function(object, type, se.fit, interval, level, moderated, calibrated,
                             averaged) {
  family <- family_of(object)
  se.fit <- check_flag(se.fit, "se.fit")
  # As the caller gave them, for the members of an averaged fit.
  moderated_given <- if (!is.null(moderated)) check_flag(moderated, "moderated")
  calibrated_given <- if (!is.null(calibrated)) check_flag(calibrated, "calibrated")
  cal <- object$calibration
  calibrated <- if (is.null(calibrated)) !is.null(cal) else calibrated_given
  if (calibrated && is.null(cal))
    stop("this fit carries no calibration (cv.velbrook() fits one on out-of-fold predictions): use calibrated = FALSE",
         call. = FALSE)
  if (!calibrated) cal <- NULL
  moderated <- if (!is.null(moderated_given)) moderated_given
               else if (!is.null(cal) && family$classifies) cal$default_moderated
               else default_moderated(ncol(object$linear.predictors))
  if (type %in% c("class", "prob") && !family$classifies)
    stop(gettextf("type = \"%s\" needs a classification fit (Bernoulli likelihood)", type),
         call. = FALSE)
  if ((se.fit || interval != "none") && family$classifies)
    stop("'se.fit' and 'interval' are for regression fits (Gaussian likelihood); a classification fit's uncertainty is in its moderated probabilities",
         call. = FALSE)
  if (interval != "none" && (!is.numeric(level) || length(level) != 1L ||
                             !is.finite(level) || level <= 0 || level >= 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  avg <- object$average
  averaged <- if (is.null(averaged)) !is.null(avg) else check_flag(averaged, "averaged")
  if (averaged && is.null(avg))
    stop("this fit averages no other candidates (cv.velbrook() makes such fits): use averaged = FALSE",
         call. = FALSE)
  need_variance <- se.fit || interval != "none" ||
    (family$classifies && moderated && type != "link" && !is.null(object$posterior))
  list(type = type, se.fit = se.fit, interval = interval, level = level,
       moderated = moderated, calibration = cal, averaged = averaged,
       moderated_given = moderated_given, calibrated_given = calibrated_given,
       need_variance = need_variance)
}

# A fit of cv.velbrook() that averages the best candidates predicts with
# their averaged probability; its log odds are the link, so that their sign
# gives the class (for more classes, the log of the averaged probabilities,
# whose largest gives it). Each member predicts as the caller asked, else as
# its own defaults say: for more classes with its own calibration.
averaged_prediction <- function(object, newdata, s) {
  p <- averaged_probability(object, newdata, s$moderated_given,
                            if (isFALSE(s$calibrated_given)) FALSE)
  if (is.matrix(p)) {
    if (s$type == "link") return(log(p))
    if (s$type == "response") return(p)
    return(class_output(object, p, NULL, TRUE, s$type, rownames(p)))
  }
  if (s$type == "link") return(stats::qlogis(p))
  if (s$type == "response") return(p)
  class_output(object, cbind(1 - p, p), p, FALSE, s$type, names(p))
}

# The class probabilities `prob` of a classification fit as predict()'s type
# "prob" (a column for every level of the training response, those without
# cases at 0) or "class"; `p` the second class's probability of a two-class
# fit; `rn` the cases' names.
class_output <- function(object, prob, p, multi, type, rn) {
  lev <- object$levels
  all_levels <- object$response_levels %||% lev
  if (type == "prob") {
    out <- matrix(0, nrow(prob), length(all_levels), dimnames = list(rn, all_levels))
    out[, lev] <- prob
    return(out)
  }
  cls <- if (multi) lev[max.col(prob, ties.method = "first")] else lev[ifelse(p > 0.5, 2L, 1L)]
  stats::setNames(factor(cls, levels = all_levels), rn)
}

# predict() takes no arguments beyond its own: a misspelt or borrowed one
# (glmnet's 'newx', e1071's 'probability') would otherwise be ignored and the
# training cases predicted without a word.
check_predict_dots <- function(...) {
  dots <- list(...)
  if (!length(dots)) return(invisible())
  refuse_predict_arguments(names(dots) %||% character(length(dots)))
}

# Arguments are matched by their full names; those predict() does not know
# are refused by the names typed, with a word for the habits of other
# packages.
refuse_predict_arguments <- function(nm, full = NULL) {
  hint <- c(newx = "give the new cases as 'newdata'",
            x = "give the new cases as 'newdata'",
            probability = "class probabilities come from type = \"prob\" (a column per class) or type = \"response\"",
            prob = "class probabilities come from type = \"prob\" (a column per class) or type = \"response\"",
            decision.values = "the decision values are type = \"link\"",
            s = "a cv.velbrook() result predicts with its fit at the chosen lambda ('lambda.min'), and a velbrook() fit has one lambda",
            lambda = "a velbrook() fit predicts at its own lambda; fit another to predict at another")
  known <- nm[nm %in% names(hint)]
  nm[!nzchar(nm)] <- "(unnamed)"
  # A name that R would have matched partially: which argument it is not.
  meant <- if (length(full)) full[startsWith(full, nm[1L])][1L]
  stop(gettextf("predict() does not know the argument(s) %s%s",
                paste(sQuote(nm, FALSE), collapse = ", "),
                if (length(known)) paste0(": ", hint[[known[1L]]])
                else if (length(meant) && !is.na(meant))
                  gettextf(" (arguments are matched by their full names only; %s is not %s)",
                           sQuote(nm[1L], FALSE), sQuote(meant, FALSE))
                else " (arguments are matched by their full names only)"),
       call. = FALSE)
}

# The features a fit with feature columns selected, with their weights (one
# column per class against the rest for more than two classes), largest
# first: the sparse prior kept them, so they are the features that matter.
selected_features <- function(object) {
  if (!length(object$feature_index)) return(NULL)
  w <- object$feature_weights
  colnames(w) <- model_labels(object) %||% "weight"
  out <- data.frame(feature = object$feature_names, w, check.names = FALSE,
                    stringsAsFactors = FALSE)
  out[order(-apply(abs(w), 1L, max)), , drop = FALSE]
}

fitted.velbrook <- function(object, ...) predict(object, type = "response")

coef.velbrook <- function(object, ...) {
  w <- object$weights
  rownames(w) <- object$vector_names
  if (length(object$feature_index)) {
    fw <- object$feature_weights
    rownames(fw) <- object$feature_names
    w <- rbind(w, fw)
  }
  if (object$bias) w <- rbind(`(bias)` = object$bias_weights, w)
  if (ncol(w) == 1L) return(stats::setNames(w[, 1L], rownames(w)))
  colnames(w) <- model_labels(object)
  w
}

describe_kernel <- function(spec) {
  if (spec$type == "basis")
    return(gettextf("precomputed basis with %d columns", spec$n_columns))
  columns <- spec$columns %||% "kernel"
  if (columns == "features")
    return(gettextf("none: the %d binary features themselves", spec$n_features))
  kc <- spec$kernel_columns
  on <- if (is.null(kc)) gettextf("%d binary features", spec$n_features)
        else gettextf("%d of the %d binary features (of the input columns %s)", length(kc),
                      spec$n_features, describe_inputs(spec$encoding, spec$kernel_inputs))
  paste0(gettextf("Aitchison-Aitken, lambda = %s (%s form), %s",
                  format(spec$lambda, digits = 6), if (spec$scaled) "scaled" else "raw", on),
         if (columns == "both") ", and the features themselves",
         if (!is.null(spec$eigen)) describe_eigenbasis(spec$eigen))
}

# Input columns by name (or number), at most eight of them.
describe_inputs <- function(enc, inputs) {
  nm <- if (is.null(enc$names)) as.character(inputs) else enc$names[inputs]
  paste0(paste(head(nm, 8L), collapse = ", "),
         if (length(nm) > 8L) gettextf(", ... (%d in all)", length(nm)))
}

describe_likelihood <- function(object) family_of(object)$describe(object)

print.velbrook <- function(x, ...) {
  check_fit(x, "x")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Relevance vector machine:", describe_likelihood(x), "\n")
  cat("Kernel:", describe_kernel(x$kernel), "\n")
  cat(gettextf("Relevance vectors: %d of %d %s%s\n", length(x$index), x$n_cases,
               if (x$kernel$type == "basis") "basis columns" else "cases",
               if (x$bias) ", plus a bias" else ", no bias"))
  cat(describe_weighting(x))
  cat(describe_candidates(x))
  cat(describe_column_choice(x))
  if (!is.null(x$kernel$feature_index))
    cat(gettextf("Selected features: %d of %d offered\n", length(x$feature_index),
                 length(x$kernel$feature_index)))
  runs <- x$runs
  cat(gettextf("Iterations: %s%s\n", paste(runs$iterations, collapse = ", "),
               if (all(runs$converged)) " (converged)"
               else " (stopped at the iteration limit)"))
  if (!family_of(x)$classifies)
    cat(gettextf("Noise standard deviation: %s\n", format(x$noise_std, digits = 4)))
  if (!is.null(x$calibration)) cat(describe_calibration(x$calibration))
  if (!is.null(x$average)) cat(describe_average(x))
  family_of(x)$print_lines(x)
  cat("\n")
  invisible(x)
}

# A weighted fit says so: the range and total of its case weights and the
# class weights that went into them. NULL for an unweighted fit.
describe_weighting <- function(x) {
  w <- x$case_weights
  if (is.null(w)) return(NULL)
  fmt <- function(v) format(v, digits = 3)
  classes <- if (!is.null(x$class_weights))
    gettextf("; class weights %s", paste(names(x$class_weights), fmt(x$class_weights),
                                         sep = " = ", collapse = ", "))
  gettextf("Weighted likelihood: case weights %s to %s, total %s over %d cases%s\n",
           fmt(min(w)), fmt(max(w)), fmt(sum(w)), length(w), classes %||% "")
}

# The default fit's choice between the kernel alone and the kernel with the
# features, when it made one.
describe_column_choice <- function(x) {
  choice <- x$column_choice
  if (is.null(choice)) return(NULL)
  words <- c(kernel = "the kernel alone", both = "the kernel and the features")
  kept <- if (identical(x$kernel$columns, "kernel")) "kernel" else "both"
  other <- setdiff(names(words), kept)
  fmt <- function(v) if (is.finite(v)) format(round(v, 2), nsmall = 2) else "no fit"
  gettextf("Columns: %s, chosen by default over %s by the log marginal likelihood%s (%s against %s)\n",
           words[[kept]], words[[other]],
           if (choice$penalty > 0) gettextf(" less %s per kept column",
                                            if (choice$penalty == 1) "one nat" else paste(choice$penalty, "nats"))
           else "",
           fmt(choice$merit[[kept]]), fmt(choice$merit[[other]]))
}

summary.velbrook <- function(object, ...) {
  check_fit(object)
  out <- list(call = object$call, likelihood = object$likelihood,
              description = describe_likelihood(object),
              kernel = describe_kernel(object$kernel),
              n_cases = object$n_cases, n_vectors = length(object$index),
              bias = object$bias, runs = object$runs,
              noise_std = object$noise_std, features = selected_features(object),
              average = if (!is.null(object$average)) describe_average(object),
              relevance = describe_relevance(object$relevance),
              weighting = describe_weighting(object))
  out <- family_of(object)$summarise(object, out)
  class(out) <- "summary.velbrook"
  out
}

print.summary.velbrook <- function(x, ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Relevance vector machine:", x$description, "\n")
  cat("Kernel:", x$kernel, "\n")
  cat(gettextf("Relevance vectors: %d of %d%s\n", x$n_vectors, x$n_cases,
               if (x$bias) ", plus a bias" else ", no bias"))
  if (!is.null(x$weighting)) cat(x$weighting)
  cat("\n")
  if (!is.null(x$average)) cat(x$average, "\n", sep = "")
  # Which attributes the kernel compares cases on (R/relevance.R): each
  # one's decay per disagreeing 0/1 column (0: left out) and how much the log marginal
  # likelihood of the kernel fell when it alone was left out.
  if (!is.null(x$relevance)) {
    cat(x$relevance$head, "\n", sep = "")
    tab <- x$relevance$table
    names(tab)[names(tab) == "change"] <- "evidence_drop"
    print(tab, row.names = FALSE, digits = 4)
    cat("\n")
  }
  if (!is.null(x$features)) {
    cat(gettextf("Selected features (%d), by the size of their weight:\n", nrow(x$features)))
    print(x$features, row.names = FALSE, digits = 4)
    cat("\n")
  }
  runs <- x$runs
  if (all(is.na(runs$class))) runs$class <- NULL
  cat("Training runs (action counts):\n")
  print(runs, row.names = FALSE, digits = 6)
  cat("\n")
  velbrook_family(x$likelihood)$print_summary(x)
  cat("\n")
  invisible(x)
}

# The response of the cases of `newdata`: given as `y`, or for a fit from a
# formula read from `newdata` itself.
observed_response <- function(object, newdata, y) {
  if (!is.null(y)) return(y)
  if (!is.null(object$formula) && is.data.frame(newdata)) {
    resp <- all.vars(object$formula[[2L]])
    if (all(resp %in% names(newdata)))
      return(stats::model.response(stats::model.frame(object$formula, newdata,
                                                      na.action = stats::na.pass)))
  }
  stop("give the observed response of 'newdata' as 'y' (a fit from a formula reads it from 'newdata')",
       call. = FALSE)
}

# What the fit does with each case, at a glance: the predicted probability of
# its own class (or, for regression, the fitted value against the observed
# one), with the relevance vectors marked and drawn on top. The training
# cases by default; held-out cases with `newdata` (and `y`), which the title
# says. Graphics arguments (col, pch, cex, xlab, ylim, log, ...) override the
# defaults; col, pch and cex may also give one value per case.
plot.velbrook <- function(x, y = NULL, newdata = NULL, main = NULL, ...) {
  held_out <- !is.null(newdata)
  if (held_out) {
    obs <- observed_response(x, newdata, y)
    if (length(obs) != nrow(newdata))
      stop(gettextf("'y' has %d values but 'newdata' has %d rows", length(obs),
                    nrow(newdata)), call. = FALSE)
  } else {
    if (!is.null(y))
      stop("'y' is the response of 'newdata': give 'newdata' too", call. = FALSE)
    obs <- x$y
  }
  n <- length(obs)
  is_rv <- logical(n)
  if (!held_out && x$kernel$type != "basis") is_rv[x$index] <- TRUE
  point_names <- c("col", "pch", "cex", "bg", "lwd")
  dots <- list(...)
  dots$type <- NULL
  style <- list(col = ifelse(is_rv, "firebrick", "grey40"), pch = ifelse(is_rv, 19, 1))
  style[names(dots)[names(dots) %in% point_names]] <- dots[names(dots) %in% point_names]
  frame <- dots[!names(dots) %in% point_names]
  classifies <- family_of(x)$classifies
  # The title says which cases are shown: a plot of held-out cases must not
  # pass for one of the training fit.
  cases_word <- if (held_out) gettextf("%d held-out cases", n)
                else gettextf("the %d training cases", n)
  if (!classifies) {
    if (!is.numeric(obs))
      stop("the observed response must be numeric for a regression fit", call. = FALSE)
    at <- as.double(obs)
    value <- if (held_out) predict(x, newdata) else predict(x)
    defaults <- list(xlab = "observed", ylab = if (held_out) "predicted" else "fitted",
                     main = main %||% paste0("velbrook regression: ", cases_word))
    # The diagonal, as points for the legend's placement.
    span <- range(c(at, value), finite = TRUE)
    line_x <- line_y <- seq(span[1L], span[2L], length.out = 50L)
    h_line <- NULL
    line_label <- if (held_out) "observed = predicted" else "observed = fitted"
  } else {
    prob <- if (held_out) predict(x, newdata, type = "prob") else predict(x, type = "prob")
    lev <- colnames(prob)
    cls <- match(as.character(obs), lev)
    if (anyNA(cls))
      stop(gettextf("the observed response has classes the fit lacks: %s",
                    paste(sQuote(unique(as.character(obs)[is.na(cls)]), FALSE),
                          collapse = ", ")), call. = FALSE)
    value <- prob[cbind(seq_len(n), cls)]
    # Within each class the cases are spread by their rank of probability,
    # so each class reads as a sorted curve (and no random jitter is drawn).
    spread <- stats::ave(value, cls, FUN = function(p) (rank(p, ties.method = "first") - 0.5) / length(p))
    at <- cls + 0.7 * (spread - 0.5)
    defaults <- list(xaxt = "n", xlim = c(0.5, length(lev) + 0.5), ylim = c(0, 1),
                     xlab = "true class", ylab = "predicted probability of the true class",
                     main = main %||% paste0("velbrook classification: ", cases_word))
    line_x <- line_y <- NULL
    # Two classes: a case is classified as its own class above 0.5. With
    # more, no level of its own class's probability decides (0.4 may win
    # against 0.3 and 0.3, or lose against 0.6), so no line is drawn.
    two <- length(x$levels) == 2L
    h_line <- if (two) 0.5
    line_label <- if (two) "0.5: the class threshold"
  }
  frame <- utils::modifyList(defaults, frame)
  marked <- any(is_rv) && is.null(dots$col) && is.null(dots$pch)
  key <- list(legend = c(if (marked) c("relevance vector", "other case"), line_label),
              pch = c(if (marked) c(19, 1), if (!is.null(line_label)) NA),
              lty = c(if (marked) c(0, 0), if (!is.null(line_label)) 2),
              col = c(if (marked) c("firebrick", "grey40"), if (!is.null(line_label)) "black"),
              bty = "n")
  if (!length(key$legend)) key <- NULL
  place <- legend_frame(at, value, frame, c(at, line_x), c(value, line_y), key,
                        h = h_line, grow = if (is.null(dots$ylim)) "bottom",
                        keep = if (classifies) c(0, 1),
                        prefer = c("bottomright", "bottomleft", "topleft", "topright",
                                   "bottom", "top", "left", "right"))
  # Relevance vectors last, so that many other cases cannot hide them.
  ord <- order(is_rv)
  per_case <- lapply(style, function(v) if (length(v) == n) v[ord] else v)
  do.call(graphics::points, c(list(at[ord], value[ord]), per_case))
  if (!classifies) graphics::abline(0, 1, lty = 2)
  else {
    if (identical(frame$xaxt, "n"))
      graphics::axis(1, at = seq_along(lev), labels = lev)
    if (!is.null(h_line)) graphics::abline(h = h_line, lty = 2)
  }
  if (!is.null(key)) do.call(graphics::legend, c(list(place), key))
  invisible(x)
}

# Opens a plot's frame, do.call(plot, c(list(x, y, type = "n"), frame)),
# with a place for a legend (legend()'s arguments `key`) where it covers
# no point drawn (`px`, `py`), nor if it can a horizontal line at `h` or a
# vertical line at `v`. The first position of `prefer` whose legend box
# holds no point wins (one that no line crosses first); when every position covers something and a side
# `grow` is given ("bottom" or "top", for a caller's own ylim none), the y
# range of a linear axis grows on that side until the legend fits there (the axis then keeps its ticks within `keep`,
# the values the data can take). Returns the legend's position.
legend_frame <- function(x, y, frame, px, py, key, h = NULL, v = NULL, grow = NULL,
                         keep = NULL, prefer = c("topright", "topleft", "bottomright",
                                                 "bottomleft", "top", "bottom", "right", "left")) {
  if (is.null(key)) {
    do.call(graphics::plot, c(list(x, y, type = "n"), frame))
    return(NULL)
  }
  log <- frame$log %||% ""
  xlim <- frame$xlim %||% range(x, finite = TRUE)
  ylim <- frame$ylim %||% range(y, finite = TRUE)
  # A trial window on the page the plot will take, to measure the legend
  # in place; the plot itself then draws into the same figure.
  graphics::plot.new()
  trial <- function(ylim) {
    graphics::plot.window(xlim, ylim, log = log)
    cover <- vapply(prefer, legend_cover, double(1), key = key, px = px, py = py, h = h, v = v)
    list(ylim = ylim, position = prefer[which.min(cover)], free = min(cover) < 1)
  }
  best <- trial(ylim)
  if (!best$free && !is.null(grow) && !grepl("y", log)) {
    side <- prefer[startsWith(prefer, grow)]
    d <- diff(ylim)
    height <- legend_height(key)
    for (step in 1:8) {
      need <- 1.08 * (height + 0.03) * (1 + (step - 1) / 4)
      extra <- d * need / max(1 - need, 0.2)
      grown <- if (grow == "bottom") c(ylim[1L] - extra, ylim[2L]) else c(ylim[1L], ylim[2L] + extra)
      graphics::plot.window(xlim, grown, log = log)
      cover <- vapply(side, legend_cover, double(1), key = key, px = px, py = py, h = h, v = v)
      if (min(cover) < 1) {
        best <- list(ylim = grown, position = side[which.min(cover)], free = TRUE)
        break
      }
    }
    if (best$free && !identical(best$ylim, ylim)) {
      frame$ylim <- best$ylim
      # Ticks only where the data can lie (no probability below 0).
      if (!is.null(keep) && is.null(frame$yaxt)) {
        frame$yaxt <- "n"
        ticks <- pretty(keep)
        on.exit(graphics::axis(2, at = ticks[ticks >= keep[1L] & ticks <= keep[2L]]), add = TRUE)
      }
    }
  }
  graphics::par(new = TRUE)
  do.call(graphics::plot, c(list(x, y, type = "n"), frame))
  best$position
}

# The legend's height as a share of the plot region (it is the same in any
# window: its size is set in characters).
legend_height <- function(key) {
  r <- do.call(graphics::legend, c(list("top"), key, list(plot = FALSE)))$rect
  r$h / diff(graphics::par("usr")[3:4])
}

# How much a legend at `position` covers in the current window: the points
# (`px`, `py`), with half a character around each, inside its box, and the
# horizontal (`h`) and vertical (`v`) lines through it (a hundredth each).
legend_cover <- function(position, key, px, py, h = NULL, v = NULL) {
  r <- do.call(graphics::legend, c(list(position), key, list(plot = FALSE)))$rect
  usr <- graphics::par("usr")
  wx <- diff(usr[1:2])
  wy <- diff(usr[3:4])
  # The box in the share of the plot region (legend() gives it in the
  # window's coordinates, logarithms for a log axis).
  x0 <- (r$left - usr[1L]) / wx
  x1 <- x0 + r$w / wx
  y1 <- (r$top - usr[3L]) / wy
  y0 <- y1 - r$h / wy
  pad <- 0.5 * graphics::par("cxy") / c(wx, wy)
  nx <- graphics::grconvertX(px, "user", "npc")
  ny <- graphics::grconvertY(py, "user", "npc")
  inside <- nx >= x0 - pad[1L] & nx <= x1 + pad[1L] & ny >= y0 - pad[2L] & ny <= y1 + pad[2L]
  lines_h <- if (length(h)) graphics::grconvertY(h, "user", "npc")
  lines_v <- if (length(v)) graphics::grconvertX(v, "user", "npc")
  # A box wider or taller than the region would lose its symbols to the
  # clipping.
  if (x0 < -0.01 || x1 > 1.01 || y0 < -0.01 || y1 > 1.01) return(1e6)
  # A line through the box is a blemish, a point under it a fault: lines
  # count for little, so that of the boxes free of points one free of lines
  # wins too.
  sum(inside, na.rm = TRUE) + 0.01 * (sum(lines_h >= y0 - pad[2L] & lines_h <= y1 + pad[2L]) +
                                      sum(lines_v >= x0 - pad[1L] & lines_v <= x1 + pad[1L]))
}

residuals.velbrook <- function(object, type = c("response", "pearson", "deviance"), ...) {
  check_dots(...)
  type <- match.arg(type)
  family_of(object)$residuals(object, type)
}

# The log marginal likelihood of the training run (summed over the models of
# a fit of more than two classes, which are trained independently), with the
# weights integrated out. Its degrees of freedom count the estimated prior
# precisions, one per kept basis function of each model (relevance vectors,
# feature columns, the constant), and the noise level.
logLik.velbrook <- function(object, ...) {
  check_dots(...)
  # A fit on the kernel's eigenbasis estimates a precision per kept
  # eigenfunction, not per landmark case (R/basis.R).
  kept <- if (!is.null(object$kernel$eigen)) sum(object$kernel$eigen$kept)
          else sum(object$weights != 0)
  df <- kept + sum(object$feature_weights != 0) +
        sum(object$bias_weights != 0) + family_of(object)$df_extra
  structure(sum(object$runs$log_ml), df = df, nobs = object$n_cases, class = "logLik")
}

nobs.velbrook <- function(object, ...) object$n_cases

# A cross-validation result predicts with, and has the weights of, its fit
# on all the data at the best lambda.
cv_fit <- function(object) {
  if (is.null(object$fit))
    stop("this cross-validation kept no fit (refit = FALSE): fit 'lambda.min' with velbrook()",
         call. = FALSE)
  object$fit
}

predict.cv.velbrook <- function(object, newdata, ...) {
  fit <- cv_fit(object)
  if (missing(newdata)) predict(fit, ...) else predict(fit, newdata, ...)
}

coef.cv.velbrook <- function(object, ...) coef(cv_fit(object), ...)
