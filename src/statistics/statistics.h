// Model statistics of the sparse Bayesian learner: the likelihoods' own
// routines, the posterior-mode search and the full recomputation of every
// statistic of the current model. What differs per likelihood is behind the
// tables of likelihood.h.
#ifndef VELBROOK_STATISTICS_H
#define VELBROOK_STATISTICS_H

#include <vector>

#include "case_weights.h"
#include "codes.h"
#include "linalg.h"
#include "matrix.h"

// The `likelihood` arguments below take the codes of velbrook::likelihood, the
// codes of the tables in likelihoods.cpp.

// Prints (and keeps, see console.h) the warning of a Hessian whose Cholesky
// factorisation failed with `status`.
void warn_ill_conditioned(int status);

// B phi with B = diag(beta) applied as a row scaling, so that no N x N matrix
// is formed: `out` is reset to N x (m + extra_columns) and its first m columns
// receive phi_nk * beta_n; the extra columns are left for the caller to fill.
// `threads` > 1 splits the columns over that many threads (the same values).
void scale_rows(const matrix& phi, const matrix& beta, matrix& out,
                int extra_columns, int threads = 1);

// outputs = 1 / (exp(-activations) + 1), element by element.
void Sigmoid(const matrix& activations, matrix& outputs);

// Negative log likelihood of the targets under the likelihood of the code, and
// the model outputs of `activations` in `outputs`: for the Bernoulli (code
// 1), of the 0/1 targets under the logistic model. A code without a data term
// (the Gaussian's, one that names no likelihood) returns 0 and leaves
// `outputs` alone. With `weights`, each case's term is multiplied by its
// weight (case_weights.h).
double DataError(int likelihood, const matrix& activations,
                 const matrix& targets, matrix& outputs,
                 const double* weights = nullptr);

// Damped Newton search for the posterior mode of the weights under the
// likelihood of the code, which must have a data term (status 1 otherwise,
// with nothing written). Status 0, or 1 when a Hessian could not be
// factorised. `options` says how the products are computed (linalg.h);
// `weights` weigh the cases' terms, curvatures and residuals.
int PosteriorMode(matrix& hessian_factor, const matrix& phi, matrix& beta,
                  const matrix& targets, const matrix& alpha, matrix& mu,
                  int iteration_limit, int likelihood, double& data_likelihood,
                  const product_options& options = product_options{},
                  const case_weights& weights = case_weights{});

// Recomputes every statistic of the model from scratch under the likelihood
// of the code. Status 0, or 1 when a Cholesky factorisation failed or the
// code names no likelihood.
int fullstatistics(int likelihood, const matrix& phi, const matrix& basis,
                   matrix& beta, matrix& sigma,
                   matrix& mu, matrix& alpha, double& log_ml,
                   const matrix& targets, const std::vector<int>& used,
                   matrix& relevance, matrix& small_s, matrix& big_q,
                   matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                   matrix& basis_phi, matrix& basis_targets, matrix& gamma,
                   const product_options& options = product_options{},
                   const case_weights& weights = case_weights{},
                   const matrix* candidate_gram = nullptr);

// The starts of the one-member model (the `start` of the likelihoods' tables).
// Gaussian: noise precision into `beta` (1 x 1) and the stationary precision
// of the one-column model into `alpha`.
void gaussian_start(const matrix& phi, const matrix& targets, double noise_std,
                    matrix& beta, matrix& alpha);
// Bernoulli: least-squares weight of `phi` for the log-odds into `mu` and the
// precision it implies into `alpha`. Returns the solver's status (> 0: rank
// deficient, nothing usable).
int bernoulli_start(const matrix& phi, const matrix& logit_targets, matrix& mu,
                    matrix& alpha);

#endif
