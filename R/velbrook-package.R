#' velbrook: sparse Bayesian kernel classification of binary features
#'
#' The native routines are registered with R: \code{.C("aakernel", ...)},
#' \code{.C("aapredict", ...)} and \code{.C("initial", ...)} with
#' \code{PACKAGE = "velbrook"}.
#' @keywords internal
"_PACKAGE"
