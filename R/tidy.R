# Methods for the generics tidy(), glance() and augment() of package
# generics (which broom re-exports), in broom's column conventions. They are
# registered when generics is loaded (R/zzz.R), so velbrook does not need it.

# A data frame as those generics return it: a tibble where package tibble is
# installed (broom's users have it), else the plain data frame.
tidy_frame <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

# One row per weight: `term` (the relevance vector's case or basis column,
# the feature, or "(bias)"), `estimate`, and `type` ("bias", "relevance
# vector", "feature"); for more than two classes one row per weight and
# class (`y.level`, the class of the model against the rest).
tidy.velbrook <- function(x, ...) {
  check_fit(x, "x")
  w <- coef(x)
  if (!is.matrix(w)) w <- matrix(w, dimnames = list(names(w), NULL))
  type <- c(if (x$bias) "bias", rep("relevance vector", length(x$index)),
            rep("feature", length(x$feature_index)))
  term <- rownames(w) %||% character(nrow(w))
  if (ncol(w) == 1L)
    return(tidy_frame(data.frame(term = term, estimate = unname(w[, 1L]), type = type,
                                 stringsAsFactors = FALSE)))
  tidy_frame(data.frame(y.level = rep(colnames(w), each = nrow(w)),
                        term = rep(term, ncol(w)), estimate = as.vector(w),
                        type = rep(type, ncol(w)), stringsAsFactors = FALSE))
}

# One row for the fit: its likelihood and kernel parameter, its size, the
# log marginal likelihood with its degrees of freedom (as logLik()), the
# training runs' iterations and convergence, and for regression the noise
# level (`sigma`).
glance.velbrook <- function(x, ...) {
  check_fit(x, "x")
  ll <- logLik(x)
  lambda <- if (x$kernel$type == "basis" || identical(x$kernel$columns, "features")) NA_real_
            else x$kernel$lambda
  tidy_frame(data.frame(
    likelihood = x$likelihood, lambda = lambda, columns = x$kernel$columns %||% "basis",
    vectors = length(x$index), features = length(x$feature_index),
    logLik = as.numeric(ll), df = attr(ll, "df"), nobs = x$n_cases,
    iterations = max(x$runs$iterations), converged = all(x$runs$converged),
    sigma = if (family_of(x)$classifies) NA_real_ else x$noise_std,
    stringsAsFactors = FALSE))
}

# The cases with the fit's predictions: `newdata` when given, else `data`
# (the training data, as broom's augment() takes it) or, without either, the
# training response alone. Regression adds `.fitted` and `.resid`;
# classification `.pred_class` and a column `.pred_<class>` of probability
# per class, and for two classes `.fitted` (the second class's probability,
# as glm's response) and `.resid` (the response residual). Residuals need
# the observed response: that of the training cases, a column of `newdata`
# for a fit from a formula, or none. Further arguments (moderated,
# calibrated, averaged) go to predict().
augment.velbrook <- function(x, data = NULL, newdata = NULL, ...) {
  check_fit(x, "x")
  response_name <- if (!is.null(x$formula)) deparse(x$formula[[2L]]) else "y"
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata, stringsAsFactors = FALSE)
    obs <- tryCatch(observed_response(x, newdata, NULL), error = function(e) NULL)
    pred <- function(type) predict(x, newdata, type = type, ...)
  } else {
    if (!is.null(data)) {
      out <- as.data.frame(data, stringsAsFactors = FALSE)
      if (nrow(out) != x$n_cases)
        stop(gettextf("'data' has %d rows but the fit was trained on %d cases: give the training data, or the new cases as 'newdata'",
                      nrow(out), x$n_cases), call. = FALSE)
    } else {
      out <- stats::setNames(data.frame(x$y), response_name)
    }
    obs <- x$y
    pred <- function(type) predict(x, type = type, ...)
  }
  if (!family_of(x)$classifies) {
    out$.fitted <- as.vector(pred("response"))
    if (!is.null(obs)) out$.resid <- as.double(obs) - out$.fitted
    return(tidy_frame(out))
  }
  prob <- pred("prob")
  out$.pred_class <- unname(pred("class"))
  for (lev in colnames(prob)) out[[paste0(".pred_", lev)]] <- unname(prob[, lev])
  if (length(x$levels) == 2L) {
    out$.fitted <- unname(prob[, x$levels[2L]])
    if (!is.null(obs)) out$.resid <- as.double(as.character(obs) == x$levels[2L]) - out$.fitted
  }
  tidy_frame(out)
}

# One row per candidate of the selection: `columns`, `lambda`, `c`,
# `estimate` and `std.error` (the held-out score where cross-validation
# scored the candidate, else NA; log loss or RMS error), `conf.low` and
# `conf.high` (one standard error either side, as broom's cv.glmnet
# tidier), `log_ml` where the evidence took part, the size (`vectors`,
# `features`) and whether it was `chosen`.
tidy.cv.velbrook <- function(x, ...) {
  tab <- x$table
  held <- family_of(x)$score_names[1L]
  estimate <- tab[[held]] %||% rep(NA_real_, nrow(tab))
  se <- tab[[paste0(held, "_se")]] %||% rep(NA_real_, nrow(tab))
  tidy_frame(data.frame(columns = tab$columns, lambda = tab$lambda, c = tab$c,
                        estimate = estimate, std.error = se,
                        conf.low = estimate - se, conf.high = estimate + se,
                        log_ml = tab$log_ml %||% rep(NA_real_, nrow(tab)),
                        vectors = tab$vectors, features = tab$features,
                        chosen = tab$chosen, stringsAsFactors = FALSE))
}

# One row for the selection: the chosen candidate, how it was chosen, the
# folds, the candidates and the cases.
glance.cv.velbrook <- function(x, ...) {
  chosen <- x$table[x$table$chosen, , drop = FALSE]
  held <- family_of(x)$score_names[1L]
  tidy_frame(data.frame(
    lambda.min = x$lambda.min, columns = x$columns, select = x$select,
    estimate = if (nrow(chosen)) chosen[[held]] %||% NA_real_ else NA_real_,
    nfolds = max(x$foldid), candidates = nrow(x$table), average = x$average %||% NA_integer_,
    nobs = length(x$foldid), stringsAsFactors = FALSE))
}
