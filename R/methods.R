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
    # Either the whole basis of the new cases or only its columns of the
    # relevance vectors, in the order of coef(): the model reads no others.
    if (ncol(newdata) != m && ncol(newdata) != kept)
      stop(gettextf("'newdata' must be the basis of the new cases against the %d training columns, or against the %d relevance vectors only; it has %d columns",
                    m, kept, ncol(newdata)), call. = FALSE)
    values <- if (ncol(newdata) == m) newdata[, object$index, drop = FALSE] else newdata
    if (!all(is.finite(values)))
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
      }
      cases <- apply_encoding(object$kernel$encoding, newdata, "newdata", check_columns = TRUE)
      link <- kernel_link(object, cases)
      if (is.null(link)) stop("not enough memory to predict the new cases", call. = FALSE)
    }
    rn <- rownames(cases)
  }
  link <- sweep(link, 2L, object$bias_weights, "+")
  dimnames(link) <- list(rn, colnames(object$linear.predictors))
  link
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
  .Call(C_vb_link, cases, object$vectors, object$weights, spec$lambda, spec$scaled)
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

predict.velbrook <- function(object, newdata, type = c("response", "class", "link"), ...) {
  check_fit(object)
  type <- match.arg(type)
  if (type == "class" && object$likelihood != "bernoulli")
    stop("type = \"class\" needs a classification fit (Bernoulli likelihood)", call. = FALSE)
  link <- if (missing(newdata) || is.null(newdata)) object$linear.predictors
          else new_cases_link(object, newdata)
  rn <- rownames(link)
  multi <- ncol(link) > 1L
  if (object$likelihood == "gaussian" || (type == "link" && !multi))
    return(stats::setNames(link[, 1L], rn))
  if (type == "link") return(link)
  lev <- object$levels
  if (multi) {
    prob <- class_probabilities(link)
    if (type == "response") return(prob)
    cls <- lev[max.col(prob, ties.method = "first")]
  } else {
    prob <- stats::setNames(stats::plogis(link[, 1L]), rn)
    if (type == "response") return(prob)
    cls <- lev[ifelse(prob > 0.5, 2L, 1L)]
  }
  stats::setNames(factor(cls, levels = lev), rn)
}

fitted.velbrook <- function(object, ...) predict(object, type = "response")

coef.velbrook <- function(object, ...) {
  w <- object$weights
  rownames(w) <- object$vector_names
  if (object$bias) w <- rbind(`(bias)` = object$bias_weights, w)
  if (ncol(w) == 1L) return(stats::setNames(w[, 1L], rownames(w)))
  colnames(w) <- object$levels
  w
}

describe_kernel <- function(spec) {
  if (spec$type == "basis")
    return(gettextf("precomputed basis with %d columns", spec$n_columns))
  gettextf("Aitchison-Aitken, lambda = %s (%s form), %d binary features",
           format(spec$lambda, digits = 6), if (spec$scaled) "scaled" else "raw",
           spec$n_features)
}

describe_likelihood <- function(object) {
  if (object$likelihood == "gaussian") return("regression (Gaussian likelihood)")
  lev <- object$levels
  if (length(lev) == 2L)
    gettextf("classification of %s against %s (Bernoulli likelihood)",
             sQuote(lev[2L], FALSE), sQuote(lev[1L], FALSE))
  else
    gettextf("classification of %d classes, each against the rest (Bernoulli likelihood)",
             length(lev))
}

print.velbrook <- function(x, ...) {
  check_fit(x, "x")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Relevance vector machine:", describe_likelihood(x), "\n")
  cat("Kernel:", describe_kernel(x$kernel), "\n")
  cat(gettextf("Relevance vectors: %d of %d %s%s\n", length(x$index), x$n_cases,
               if (x$kernel$type == "basis") "basis columns" else "cases",
               if (x$bias) ", plus a bias" else ""))
  cat(describe_candidates(x))
  runs <- x$runs
  cat(gettextf("Iterations: %s%s\n", paste(runs$iterations, collapse = ", "),
               if (all(runs$converged)) " (converged)"
               else " (stopped at the iteration limit)"))
  if (x$likelihood == "gaussian")
    cat(gettextf("Noise standard deviation: %s\n", format(x$noise_std, digits = 4)))
  cat("\n")
  invisible(x)
}

summary.velbrook <- function(object, ...) {
  check_fit(object)
  out <- list(call = object$call, likelihood = object$likelihood,
              description = describe_likelihood(object),
              kernel = describe_kernel(object$kernel),
              n_cases = object$n_cases, n_vectors = length(object$index),
              bias = object$bias, runs = object$runs,
              noise_std = object$noise_std)
  if (object$likelihood == "gaussian") {
    out$rmse <- sqrt(mean((object$y - predict(object))^2))
  } else {
    cls <- predict(object, type = "class")
    out$confusion <- table(observed = object$y, predicted = cls)
    out$accuracy <- mean(cls == object$y)
  }
  class(out) <- "summary.velbrook"
  out
}

print.summary.velbrook <- function(x, ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Relevance vector machine:", x$description, "\n")
  cat("Kernel:", x$kernel, "\n")
  cat(gettextf("Relevance vectors: %d of %d%s\n\n", x$n_vectors, x$n_cases,
               if (x$bias) ", plus a bias" else ""))
  runs <- x$runs
  if (all(is.na(runs$class))) runs$class <- NULL
  cat("Training runs (action counts):\n")
  print(runs, row.names = FALSE, digits = 6)
  cat("\n")
  if (x$likelihood == "gaussian") {
    cat(gettextf("Training RMS error: %s\n", format(x$rmse, digits = 4)))
    cat(gettextf("Noise standard deviation: %s\n", format(x$noise_std, digits = 4)))
  } else {
    cat(gettextf("Training accuracy: %s\n", format(x$accuracy, digits = 4)))
    print(x$confusion)
  }
  cat("\n")
  invisible(x)
}

# What the fit does with each training case, at a glance: the predicted
# probability of its own class (or, for regression, the fitted value against
# the observed one), with the relevance vectors marked.
plot.velbrook <- function(x, main = NULL, ...) {
  is_rv <- logical(x$n_cases)
  if (x$kernel$type != "basis") is_rv[x$index] <- TRUE
  pch <- ifelse(is_rv, 19, 1)
  col <- ifelse(is_rv, "firebrick", "grey40")
  if (x$likelihood == "gaussian") {
    fit <- predict(x)
    graphics::plot(x$y, fit, pch = pch, col = col, xlab = "observed",
                   ylab = "fitted", main = main %||% "velbrook regression", ...)
    graphics::abline(0, 1, lty = 2)
  } else {
    prob <- predict(x, type = "response")
    own <- if (is.matrix(prob)) prob[cbind(seq_along(x$y), as.integer(x$y))]
           else ifelse(x$y == x$levels[2L], prob, 1 - prob)
    cls <- as.integer(x$y)
    # Within each class the cases are spread by their rank of probability,
    # so each class reads as a sorted curve (and no random jitter is drawn).
    spread <- stats::ave(own, cls, FUN = function(p) (rank(p, ties.method = "first") - 0.5) / length(p))
    graphics::plot(cls + 0.7 * (spread - 0.5), own, pch = pch, col = col, xaxt = "n",
                   xlim = c(0.5, length(x$levels) + 0.5), ylim = c(0, 1),
                   xlab = "true class", ylab = "predicted probability of the true class",
                   main = main %||% "velbrook classification", ...)
    graphics::axis(1, at = seq_along(x$levels), labels = x$levels)
    graphics::abline(h = if (length(x$levels) == 2L) 0.5 else 1 / length(x$levels),
                     lty = 2)
  }
  if (x$kernel$type != "basis")
    graphics::legend("bottomright", c("relevance vector", "other case"),
                     pch = c(19, 1), col = c("firebrick", "grey40"), bty = "n")
  invisible(x)
}
