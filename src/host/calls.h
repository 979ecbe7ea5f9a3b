// The .Call entries of the R API (not part of the plain .C interface), which
// src/init.cpp registers, and the little that their files share. Only the
// files of this folder and init.cpp include R's headers; the core below them
// sees plain pointers and sizes.
#ifndef VELBROOK_HOST_CALLS_H
#define VELBROOK_HOST_CALLS_H

#include <Rinternals.h>

#include "aa_kernel.h"
#include "sparse.h"

// The kernel's form for the R API's `scaled` flag: TRUE is the scaled form,
// anything else (FALSE, NA) the raw one.
inline aa::form kernel_form(SEXP scaled) {
  return Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
}

// ---- call_prediction.cpp: the posterior of the models of a variance pass
//
// The k models of `positions` (integer vectors) and `sigmas` (their s x s
// double matrices) as posterior parts, checked against the `limit` of their
// positions (the m vectors and q features); an R error names what is wrong.
// The array is R's memory (freed at the end of the call), so that an error
// or a failed allocation, which jumps out of the caller's frame, leaks
// nothing; its pointers read the arguments' own data.
aa::posterior_part* posterior_parts_of(SEXP positions, SEXP sigmas, int limit);

// ---- call_kernel.cpp: sparse cases
//
// The R API hands wide sparse 0/1 cases to the entries below as a Matrix
// CsparseMatrix whose stored entries are all ones (R/encode.R makes it so):
// only its slots i, p and Dim are read. The entries that take cases pass such
// an argument on to these functions.

// Whether x is such a matrix (an S4 object with the slots i, p and Dim).
bool is_sparse_cases(SEXP x);
// Its cases, checked (an R error naming `arg` when the slots are malformed).
aa::sparse_cases sparse_cases_of(SEXP x, const char* arg);
// vb_disagreements, vb_spread, vb_link and vb_variance of sparse cases (the
// vectors of the last two sparse as well).
SEXP sparse_disagreements(SEXP x);
SEXP sparse_spread(SEXP x, SEXP m);
SEXP sparse_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled);
SEXP sparse_variance(SEXP x, SEXP vectors, SEXP lambda, SEXP scaled, SEXP positions,
                     SEXP sigmas, SEXP features);

extern "C" {

// ---- call_kernel.cpp: kernel matrices and the training basis

// Kernel matrix of the rows of x (y NULL) or of the rows of x against the rows
// of y, allocated once by R. `scaled` selects the underflow-free form.
SEXP vb_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled);
// The training basis: kernel columns, feature columns, constant, in one matrix.
SEXP vb_basis(SEXP x, SEXP y, SEXP lambda, SEXP scaled, SEXP cases, SEXP feature_index,
              SEXP bias, SEXP into);

// ---- call_summaries.cpp: checks and summaries of 0/1 data

// Positions of the first missing and the first other non-0/1 value (0: none).
SEXP vb_check_binary(SEXP x);
// m rows of the 0/1 matrix x spread over the data (1-based), NULL if x is not 0/1.
SEXP vb_spread(SEXP x, SEXP m);
// How many pairs of rows of the 0/1 matrix x disagree on 0, 1, ..., p
// features; NULL if x is not 0/1.
SEXP vb_disagreements(SEXP x);
// crossprod(x[, cols]) of the 0/1 matrix x, counted on bits; NULL if not 0/1.
SEXP vb_cooccurrences(SEXP x, SEXP cols);

// ---- call_prediction.cpp: predictions for new cases

// kernel(x, vectors) %*% weights without the kernel matrix; NULL if x is not 0/1
// (`checked` FALSE: no test, for the benchmark only).
SEXP vb_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled, SEXP checked);
// phi' Sigma phi of each model for the new cases x, without the kernel matrix.
SEXP vb_variance(SEXP x, SEXP vectors, SEXP lambda, SEXP scaled, SEXP positions,
                 SEXP sigmas, SEXP features);

// ---- call_training.cpp: training runs

// One training run on the double matrix `basis` (N x M) and the N targets,
// as the .C routine `initial` runs it, returning a named list: ok, failure
// (a reason code, "" on success), message (its human text, "" on success),
// columns (1-based), weights, alpha (the kept weights' prior precisions),
// sigma (their m x m posterior covariance), iterations, converged, counts,
// updates, log_ml, noise_std. Weights, alpha and sigma refer to the caller's
// unscaled columns. A Ctrl-C ends the run with failure "interrupted".
// Malformed arguments are R errors; values the run cannot train faithfully
// on (NaN or Inf in the basis or the targets, a basis column whose length
// cannot be scaled in double precision, Bernoulli targets other than 0 and
// 1, a negative noise_std, a negative or non-finite min_delta_log_alpha)
// are refused without a run, with failure "invalid_input" and a message
// naming the value.
SEXP vb_train(SEXP basis, SEXP targets, SEXP max_iterations, SEXP likelihood,
              SEXP noise_std, SEXP min_delta_log_alpha);
// The same run, scaling the columns of `basis` where they are instead of
// copying it (`basis` holds the scaled columns afterwards, whatever the
// outcome of the run; a refused input is left as it is): only for a basis of
// the caller's own that nothing reads after.
SEXP vb_train_in_place(SEXP basis, SEXP targets, SEXP max_iterations, SEXP likelihood,
                       SEXP noise_std, SEXP min_delta_log_alpha);
}

#endif
