# Likelihood families. Everything that differs between classification and
# regression lives behind one object per likelihood (R/family-*.R), so that
# the fitting, selection and prediction code asks the family instead of
# testing the likelihood's name. A new likelihood is a new family file and
# a line of the registry below (and its statistics in the native core).
#
# A family is a list:
#   name, code        the likelihood's name and its code in the native run
#   classifies        TRUE for a response of classes (predict types "class"
#                     and "prob", class levels in the fit)
#   claims(y)         whether a response without a stated likelihood is this
#                     family's (the first family of the registry that claims
#                     it takes it)
#   prepare(y, from_character)
#                     the response as the native run wants it: list of
#                     likelihood, y, targets (N x K), levels, ...
#   setup(control, response, noise_std)
#                     the run's own settings (the noise level), checked
#   train(basis, targets, control, verbose, in_place)
#                     one native run on the basis, in the caller's units
#   broken_limit(targets, control)
#                     the largest |link| a sound run reaches
#   noise_std(runs)   the fit's noise level (NA without one)
#   degenerate(fit, control, kernel_fit, add, lambda_hint)
#                     the family's own degeneracy checks (`lambda_hint`:
#                     which lambda to try, by where the fit's stands)
#   fold_prediction(fit, newdata, levels)
#                     what a fold's fit keeps of its held-out cases
#   score(prediction, y, foldid, control)
#                     the held-out score of pooled out-of-fold predictions
#                     (lower is better), its standard error and accuracy
#   fold_scores(prediction, y, control)
#                     one fold's scores, named as in `score_names`
#   score_names, score_label
#   calibrate(oof, y, folds, levels, control)
#                     the calibration fitted on out-of-fold predictions
#   respond(object, link, variance, settings)
#                     predict()'s answer from the link and its variance
#   residuals(object, type), describe(object), summarise(object),
#   print_summary(x), print_lines(x)
#   df_extra          parameters the log-likelihood counts beyond the
#                     kept columns' precisions

family_registry <- c(bernoulli = "family_bernoulli", gaussian = "family_gaussian")

family_names <- function() names(family_registry)

velbrook_family <- function(name) {
  if (!(is.character(name) && length(name) == 1L && !is.na(name) && name %in% family_names()))
    stop(gettextf("'likelihood' must be %s",
                  paste(dQuote(family_names(), FALSE), collapse = " or ")), call. = FALSE)
  get(family_registry[[name]], mode = "function")()
}

# The family of a fit (or of a cross-validation result).
family_of <- function(object) velbrook_family(object$likelihood)

# The family that a response without a stated likelihood belongs to.
claiming_family <- function(y) {
  for (name in family_names()) {
    fam <- velbrook_family(name)
    if (fam$claims(y)) return(fam)
  }
  stop("'y' fits no likelihood of velbrook", call. = FALSE)
}

# The response as the native code wants it: an N x K matrix of targets (K = 1
# except for a one-against-the-rest fit of more than two classes), with the
# likelihood and the class levels. The checks common to every family come
# first; the family checks the rest.
prepare_response <- function(y, likelihood) {
  if (!is.null(likelihood) &&
      !(is.character(likelihood) && length(likelihood) == 1L &&
        likelihood %in% family_names()))
    stop(gettextf("'likelihood' must be %s",
                  paste(dQuote(family_names(), FALSE), collapse = " or ")), call. = FALSE)
  if (is.null(y))
    stop("'y' is missing: give the response, one value per case", call. = FALSE)
  if (!(is.factor(y) || (is.atomic(y) && is.null(dim(y)))))
    stop("'y' must be a vector or a factor", call. = FALSE)
  from_character <- is.character(y)
  if (is.character(y)) y <- factor(y)
  y <- plain_numbers(y)
  if (!(is.factor(y) || is.logical(y) || is.numeric(y)))
    stop("'y' must be a factor, logical or numeric", call. = FALSE)
  if (anyNA(y))
    stop("'y' has missing values (NA or NaN)", call. = FALSE)
  if (length(y) < 2L)
    stop(gettextf("at least two cases are needed; 'y' has %d", length(y)),
         call. = FALSE)
  family <- if (is.null(likelihood)) claiming_family(y) else velbrook_family(likelihood)
  family$prepare(y, from_character)
}
