// Model statistics of the sparse Bayesian learner: the Bernoulli likelihood,
// the posterior-mode search and the full recomputation of every statistic of
// the current model.
#ifndef VELBROOK_STATISTICS_H
#define VELBROOK_STATISTICS_H

#include <vector>

#include "codes.h"
#include "matrix.h"

// The `likelihood` arguments below take the codes of velbrook::likelihood.

// Prints (and keeps, see console.h) the warning of a Hessian whose Cholesky
// factorisation failed with `status`.
void warn_ill_conditioned(int status);

// B phi with B = diag(beta) applied as a row scaling, so that no N x N matrix
// is formed: `out` is reset to N x (m + extra_columns) and its first m columns
// receive phi_nk * beta_n; the extra columns are left for the caller to fill.
void scale_rows(const matrix& phi, const matrix& beta, matrix& out,
                int extra_columns);

// outputs = 1 / (exp(-activations) + 1), element by element.
void Sigmoid(const matrix& activations, matrix& outputs);

// Negative log likelihood of the 0/1 targets under the logistic model
// (code 1; any other code returns 0 and leaves `outputs` alone). Leaves the
// model outputs of `activations` in `outputs`.
double DataError(int likelihood, const matrix& activations,
                 const matrix& targets, matrix& outputs);

// Damped Newton search for the posterior mode of the weights. Status 0, or 1
// when a Hessian could not be factorised.
int PosteriorMode(matrix& hessian_factor, const matrix& phi, matrix& beta,
                  const matrix& targets, const matrix& alpha, matrix& mu,
                  int iteration_limit, int likelihood, double& data_likelihood);

// Recomputes every statistic of the model from scratch. Status 0, or 1 when
// a Cholesky factorisation failed.
int fullstatistics(int likelihood, const matrix& phi, const matrix& basis,
                   matrix& beta, matrix& sigma,
                   matrix& mu, matrix& alpha, double& log_ml,
                   const matrix& targets, const std::vector<int>& used,
                   matrix& relevance, matrix& small_s, matrix& big_q,
                   matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                   matrix& basis_phi, matrix& basis_targets, matrix& gamma);

#endif
