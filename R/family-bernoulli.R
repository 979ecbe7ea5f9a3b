# The Bernoulli family: classification, two classes in one model or more
# classes in several binary models (one against the rest or one per pair of
# classes, R/multiclass.R). See R/family.R for what a family holds.

family_bernoulli <- function() list(
  name = "bernoulli",
  code = 1L,
  classifies = TRUE,
  # The stopping threshold is 1 at every size 
  # (bench/decisions.md#stopping-threshold-classification).
  threshold_range = c(0, 0),
  claims = function(y) is.factor(y) || is.logical(y) || (is.numeric(y) && all(y == 0 | y == 1)),
  prepare = bernoulli_prepare,
  # A classification run has no noise level to start from.
  setup = function(control, response, noise_std) {
    if (!is.null(noise_std))
      stop("'noise_std' is the starting noise level of a regression (Gaussian likelihood); a classification fit has none: leave it out",
           call. = FALSE)
    control
  },
  train = function(basis, targets, control, verbose, in_place = FALSE)
    train_basis(basis, targets, 1L, 1, control, verbose, in_place),
  # Above 1e4 on the logistic scale every probability is 0 or 1 to double
  # precision many times over.
  broken_limit = function(targets, control) control$broken_link,
  noise_std = function(runs) NA_real_,
  degenerate = bernoulli_degenerate,
  fold_prediction = function(fit, newdata, levels) probability_matrix(fit, newdata, levels),
  score = bernoulli_score,
  fold_scores = function(prediction, y, control) {
    own <- pmax(prediction[cbind(seq_along(y), as.integer(y))], control$log_loss_floor)
    c(log_loss = mean(-log(own)),
      accuracy = mean(max.col(prediction, ties.method = "first") == as.integer(y)))
  },
  score_names = c("log_loss", "accuracy"),
  score_label = "held-out log loss",
  calibrate = bernoulli_calibrate,
  respond = bernoulli_respond,
  residuals = bernoulli_residuals,
  describe = function(object) {
    lev <- object$levels
    if (length(lev) == 2L)
      gettextf("classification of %s against %s (Bernoulli likelihood)",
               sQuote(lev[2L], FALSE), sQuote(lev[1L], FALSE))
    else if (identical(object$multiclass, "pairs"))
      gettextf("classification of %d classes, a model per pair of classes, probabilities coupled (Bernoulli likelihood)",
               length(lev))
    else
      gettextf("classification of %d classes, each against the rest (Bernoulli likelihood)",
               length(lev))
  },
  summarise = function(object, out) {
    cls <- predict(object, type = "class")
    out$confusion <- table(observed = object$y, predicted = cls)
    out$accuracy <- mean(cls == object$y)
    out$calibration <- if (!is.null(object$calibration)) describe_calibration(object$calibration)
    out
  },
  print_summary = function(x) {
    cat(gettextf("Training accuracy: %s\n", format(x$accuracy, digits = 4)))
    print(x$confusion)
    if (!is.null(x$calibration)) cat(x$calibration)
  },
  print_lines = function(x) {
    if (length(x$levels) == 2L)
      cat(gettextf("predict() gives the probability of %s, the second of the levels %s%s\n",
                   sQuote(x$levels[2L], FALSE),
                   paste(sQuote(x$levels, FALSE), collapse = ", "),
                   if (isTRUE(x$response_from_character))
                     " (a character 'y' is sorted alphabetically: give a factor to choose the order)"
                   else ""))
  },
  df_extra = 0L)

bernoulli_prepare <- function(y, from_character) {
  if (is.numeric(y) && !all(y == 0 | y == 1))
    stop("'y' must be a factor, logical or 0/1 for the Bernoulli likelihood",
         call. = FALSE)
  if (!is.factor(y))
    y <- factor(as.character(if (is.logical(y)) y else as.integer(y)),
                levels = if (is.logical(y)) c("FALSE", "TRUE") else c("0", "1"))
  # Classes without cases cannot be learnt, so they are not classes of the
  # fit; predicted classes still carry every level of the response.
  all_levels <- levels(y)
  y <- droplevels(y)
  lev <- levels(y)
  if (length(lev) < 2L)
    stop(gettextf("'y' has one class only (%s): at least two are needed",
                  sQuote(lev, FALSE)), call. = FALSE)
  targets <- if (length(lev) == 2L) {
    matrix(as.double(y == lev[2L]), ncol = 1L)
  } else {
    vapply(lev, function(l) as.double(y == l), double(length(y)))
  }
  list(likelihood = "bernoulli", y = y, targets = targets, levels = lev,
       all_levels = all_levels, from_character = from_character)
}

# The fit's training classes (one_class) and accuracy against the largest
# class's share (below_majority).
bernoulli_degenerate <- function(fit, control, kernel_fit, add, lambda_hint = NULL) {
  link <- fit$linear.predictors
  cls <- if (ncol(link) > 1L) max.col(multiclass_probabilities(link, fit$multiclass),
                                      ties.method = "first")
         else ifelse(link[, 1L] > 0, 2L, 1L)
  y <- as.integer(fit$y)
  # A weighted fit is measured as it was trained: by the cases' weights.
  w <- fit$case_weights
  majority <- if (is.null(w)) max(tabulate(y, length(fit$levels))) / length(y)
              else max(vapply(seq_along(fit$levels), function(l) sum(w[y == l]), double(1))) / sum(w)
  accuracy <- weighted_mean(cls == y, w)
  tries <- c(if (!fit$bias) "the intercept (bias = TRUE)",
             if (kernel_fit) lambda_hint %||% "another lambda (cv.velbrook() chooses one)",
             "a smaller min_delta_log_alpha")
  hint <- paste("try", if (length(tries) > 1L)
    paste(paste(tries[-length(tries)], collapse = ", "), "or", tries[length(tries)])
    else tries)
  if (length(unique(cls)) == 1L)
    add("one_class", gettextf(
      "the fit predicts class %s for every training case: it has learnt nothing beyond the class shares; %s",
      sQuote(fit$levels[cls[1L]], FALSE), hint))
  else if (accuracy < majority)
    add("below_majority", gettextf(
      "the %straining accuracy (%s) is below the share of the largest class (%s): %s",
      if (is.null(w)) "" else "weighted ", format(accuracy, digits = 3),
      format(majority, digits = 3), hint))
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

# Log loss of all cases pooled over the folds (probabilities floored, so
# that one confident mistake costs about 36 instead of Inf), its standard
# error from the spread of the per-fold losses, and the accuracy.
bernoulli_score <- function(mine, y, foldid, control) {
  k <- max(foldid)
  prob <- matrix(0, length(y), nlevels(y))
  for (r in mine) prob[foldid == r$fold, ] <- r$prediction
  loss <- -log(pmax(prob[cbind(seq_along(y), as.integer(y))], control$log_loss_floor))
  # cv.velbrook() of a weighted fit scores its held-out cases by their weights.
  w <- control$score_weights
  per_fold <- vapply(seq_len(k), function(f) weighted_mean(loss[foldid == f], w[foldid == f]),
                     double(1))
  right <- max.col(prob, ties.method = "first") == as.integer(y)
  c(score = weighted_mean(loss, w), se = stats::sd(per_fold, na.rm = !is.null(w)) / sqrt(k),
    accuracy = weighted_mean(right, w))
}

# The mean of `v` weighted by `w` (NULL: the plain mean); NA where the
# weights are all 0.
weighted_mean <- function(v, w) {
  if (is.null(w)) return(mean(v))
  total <- sum(w)
  if (total > 0) sum(w * v) / total else NA_real_
}

# The probabilities chosen on the out-of-fold links (R/calibrate.R,
# bench/decisions.md#probability-choice): plain or moderated, as they are or
# scaled: two classes by a temperature, more classes one against the rest
# by a multinomial logistic regression of the class on the links, pairs of
# classes by one temperature of the pairwise links before their coupling.
bernoulli_calibrate <- function(oof, y, folds, levels, control) {
  bases <- list(plain = oof$link, moderated = moderate(oof$link, oof$variance))
  yi <- match(as.character(y), levels)
  type <- if (ncol(oof$link) == 1L) "binary"
          else if (identical(oof$multiclass, "pairs")) "pairs" else "multinomial"
  choose_probabilities(type, bases, yi, oof$foldid, folds, control)
}

# predict()'s answer for a classification fit: the link, or the (moderated,
# calibrated) probabilities, or the classes.
bernoulli_respond <- function(object, link, variance, s) {
  rn <- rownames(link)
  multi <- ncol(link) > 1L
  if (s$type == "link" && !multi) return(stats::setNames(link[, 1L], rn))
  if (s$type == "link") return(link)
  if (!is.null(variance)) link[] <- moderate(link, variance)
  # The calibration's parameters of the link that was used: a fit without a
  # posterior has the plain link only.
  cal <- s$calibration
  moderated <- !is.null(variance)
  if (multi) {
    prob <- if (!is.null(cal)) calibrated_probabilities(cal, link, moderated)
            else multiclass_probabilities(link, object$multiclass)
    colnames(prob) <- object$levels
    if (s$type == "response") return(prob)
  } else {
    p <- if (!is.null(cal)) calibrated_probabilities(cal, link, moderated)
         else stats::setNames(stats::plogis(link[, 1L]), rn)
    names(p) <- rn
    if (s$type == "response") return(p)
    prob <- cbind(1 - p, p)
  }
  class_output(object, prob, if (!multi) p, multi, s$type, rn)
}

bernoulli_residuals <- function(object, type) {
  if (length(object$levels) > 2L) {
    if (type != "response")
      stop(gettextf("type = \"%s\" residuals need a fit of two classes; a fit of more classes has \"response\" residuals only",
                    type), call. = FALSE)
    prob <- predict(object, type = "response")
    return(outer(as.character(object$y), colnames(prob), "==") - prob)
  }
  p <- predict(object, type = "response")
  y01 <- as.double(object$y == object$levels[2L])
  switch(type,
         response = y01 - p,
         pearson = (y01 - p) / sqrt(p * (1 - p)),
         deviance = sign(y01 - p) *
           sqrt(-2 * log(pmax(ifelse(y01 == 1, p, 1 - p), .Machine$double.xmin))))
}
