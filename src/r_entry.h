// .Call entries of the R API (not part of the plain .C interface).
#ifndef VELBROOK_R_ENTRY_H
#define VELBROOK_R_ENTRY_H

#include <Rinternals.h>

extern "C" {
// Kernel matrix of the rows of x (y NULL) or of the rows of x against the rows
// of y, allocated once by R. `scaled` selects the underflow-free form.
SEXP vb_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled);
// m rows of the 0/1 matrix x spread over the data (1-based), NULL if x is not 0/1.
SEXP vb_spread(SEXP x, SEXP m);
SEXP vb_disagreements(SEXP x);
// crossprod(x[, cols]) of the 0/1 matrix x, counted on bits; NULL if not 0/1.
SEXP vb_cooccurrences(SEXP x, SEXP cols);
// The training basis: kernel columns, feature columns, constant, in one matrix.
SEXP vb_basis(SEXP x, SEXP y, SEXP lambda, SEXP scaled, SEXP cases, SEXP feature_index,
              SEXP bias, SEXP into);
// Positions of the first missing and the first other non-0/1 value (0: none).
SEXP vb_check_binary(SEXP x);
// kernel(x, vectors) %*% weights without the kernel matrix; NULL if x is not 0/1
// (`checked` FALSE: no test, for the benchmark only).
SEXP vb_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled, SEXP checked);
// phi' Sigma phi of each model for the new cases x, without the kernel matrix.
SEXP vb_variance(SEXP x, SEXP vectors, SEXP lambda, SEXP scaled, SEXP positions,
                 SEXP sigmas, SEXP features);
// One training run on the double matrix `basis` (N x M) and the N targets,
// as the .C routine `initial` runs it, returning a named list: ok, failure
// (a reason code, "" on success), message (its human text, "" on success),
// columns (1-based), weights, alpha (the kept weights' prior precisions),
// sigma (their m x m posterior covariance), iterations, converged, counts,
// updates, log_ml, noise_std. Weights, alpha and sigma refer to the caller's
// unscaled columns. A Ctrl-C ends the run with failure "interrupted".
SEXP vb_train(SEXP basis, SEXP targets, SEXP max_iterations, SEXP likelihood,
              SEXP noise_std, SEXP min_delta_log_alpha);
// The same run, scaling the columns of `basis` where they are instead of
// copying it (`basis` holds the scaled columns afterwards, whatever the
// outcome): only for a basis of the caller's own that nothing reads after.
SEXP vb_train_in_place(SEXP basis, SEXP targets, SEXP max_iterations, SEXP likelihood,
                       SEXP noise_std, SEXP min_delta_log_alpha);
}

#endif
