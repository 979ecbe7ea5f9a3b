# A model description for package caret: caret::train(x, y, method =
# velbrook_caret()) tunes lambda over a grid laid out as lambda = 0.5 + c / p
# (the scale on which the kernel's reach does not depend on the number of
# features p), with class probabilities for classification.

velbrook_caret <- function() {
  list(
    label = "Relevance Vector Machine, Aitchison-Aitken kernel (velbrook)",
    library = "velbrook",
    type = c("Classification", "Regression"),
    parameters = data.frame(parameter = "lambda", class = "numeric",
                            label = "Kernel parameter lambda"),
    grid = caret_grid,
    loop = NULL,
    fit = function(x, y, wts, param, lev, last, classProbs, ...) {
      if (!is.null(wts))
        stop("case weights are not supported: every case counts alike in the training run",
             call. = FALSE)
      velbrook(x = x, y = y, lambda = param$lambda, ...)
    },
    predict = function(modelFit, newdata, submodels = NULL) {
      if (!family_of(modelFit)$classifies) predict(modelFit, newdata)
      else as.character(predict(modelFit, newdata, type = "class"))
    },
    prob = function(modelFit, newdata, submodels = NULL) {
      as.data.frame(predict(modelFit, newdata, type = "prob"))
    },
    varImp = function(object, ...) {
      imp <- feature_importance(object)
      if (is.null(imp))
        stop("this fit has no feature columns to rank the features by (fit with columns = \"both\"), or use varImp(..., useModel = FALSE)",
             call. = FALSE)
      data.frame(Overall = imp, row.names = names(imp))
    },
    predictors = function(x, ...) x$kernel$encoding$names,
    levels = function(x) x$response_levels,
    tags = c("Kernel Method", "Relevance Vector Machines", "Bayesian Model",
             "Binary Predictors Only"),
    # Lambda nearest 0.5 is the broadest kernel, the smoothest model.
    sort = function(x) x[order(abs(x$lambda - 0.5)), , drop = FALSE])
}

# The number of features p of the inputs as the kernel sees them (a factor
# of more than two levels counts one feature per level).
caret_grid <- function(x, y, len = NULL, search = "grid") {
  enc <- learn_encoding(x, "x")
  p <- if (enc$type == "data.frame") length(enc$features) else enc$n_columns
  len <- max(1L, as.integer(len %||% 3L))
  c <- if (search == "grid") 2^(seq_len(len) - 2L)
       else sort(2^stats::runif(len, -2, 3))
  lambda <- 0.5 + c / p
  # On a few features 0.5 + c / p reaches 1, the diagonal kernel (at p = 1
  # the whole default grid would be lambda = 1). The grid is then laid out
  # on log(lambda / (1 - lambda)) = 4 c / p instead, which has the same
  # slope at 0.5 and stays below 1.
  if (any(lambda >= 1)) lambda <- stats::plogis(4 * c / p)
  data.frame(lambda = unique(lambda[lambda < 1]))
}

# The importance of each feature offered as a column of its own (columns =
# "features" or "both"): the size of its weight, the largest over the models
# of a fit of more than two classes, and 0 for a feature the sparse prior
# left out. NULL for a fit without feature columns.
feature_importance <- function(object) {
  offered <- object$kernel$feature_index
  if (!length(offered)) return(NULL)
  names <- object$kernel$encoding$features[offered] %||% as.character(offered)
  imp <- stats::setNames(numeric(length(offered)), names)
  if (length(object$feature_index))
    imp[object$feature_index] <- apply(abs(object$feature_weights), 1L, max)
  imp
}
