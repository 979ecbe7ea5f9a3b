// Full recomputation of the statistics of the current model: posterior over
// the members' weights, log marginal likelihood, well-determinedness factors
// and, for every candidate, the sparsity and quality factors and relevance.
// fullstatistics hands the call to the likelihood's own statistics
// (likelihood.h); the Laplace statistics, which every likelihood approximated
// at its posterior mode shares, are here, and the closed-form Gaussian ones
// in gaussian.cpp.
//
// Cost: apart from the mode search, the Laplace statistics are dominated by
// the single M x N x (m + 1) product basis' [B phi, residuals]; the only other
// pass over the basis sums its squares weighted by B. B only ever scales rows
// of phi and weights those column sums, and the diagonal of Sigma and the
// second term of every S_i come from row sums of squares of U^-1 and of
// basis_b_phi U^-1, so no N x N matrix is formed and Sigma is never multiplied
// into an M x m matrix.
#include <algorithm>
#include <cmath>
#include <limits>

#include "likelihood.h"
#include "linalg.h"
#include "posterior_terms.h"
#include "statistics.h"

namespace {

// sums[i] = sum over n of beta_n basis_ni^2, each column's sum from 0.0 in
// increasing n, each square rounded before it is weighted: the sums a
// product of beta with a matrix of the squared basis would add, without
// holding that N x M matrix. Four columns at a time, each with its own
// accumulator, so that the additions of different columns overlap while
// every column keeps its order. `threads` > 1 shares the groups of columns
// out: every sum is still one thread's, in the same order.
void weighted_column_squares(const matrix& basis, const matrix& beta, matrix& sums,
                             int threads) {
  const int n = basis.rows, m = basis.cols;
  sums.reset(m, 1);
  const double* b = beta.data;
  const int groups = m / 4;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int g = 0; g < groups; ++g) {
    const int j = 4 * g;
    const double* c0 = basis.data + matrix::count(n, j);
    const double* c1 = c0 + n;
    const double* c2 = c1 + n;
    const double* c3 = c2 + n;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double q0 = c0[i] * c0[i], q1 = c1[i] * c1[i];
      const double q2 = c2[i] * c2[i], q3 = c3[i] * c3[i];
      s0 = s0 + b[i] * q0;
      s1 = s1 + b[i] * q1;
      s2 = s2 + b[i] * q2;
      s3 = s3 + b[i] * q3;
    }
    sums.data[j] = s0;
    sums.data[j + 1] = s1;
    sums.data[j + 2] = s2;
    sums.data[j + 3] = s3;
  }
  for (int j = 4 * groups; j < m; ++j) {
    const double* c = basis.data + matrix::count(n, j);
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      const double q = c[i] * c[i];
      s = s + b[i] * q;
    }
    sums.data[j] = s;
  }
}

}  // namespace

int laplace_statistics(int likelihood, const matrix& phi, const matrix& basis,
                       matrix& beta, matrix& sigma, matrix& mu, matrix& alpha,
                       double& log_ml, const matrix& targets, const std::vector<int>& used,
                       matrix& relevance, matrix& small_s, matrix& big_q, matrix& big_s,
                       matrix& small_q, matrix& basis_b_phi, matrix&, matrix&,
                       matrix& gamma, const product_options& options,
                       const case_weights& weights, const matrix*) {
  const likelihood_ops& model = *likelihood_of(likelihood);
  matrix factor;
  // A failed search gives no log likelihood; NaN makes the log_ml of such a
  // call visibly undefined instead of reading an unset double.
  double data_likelihood = std::numeric_limits<double>::quiet_NaN();
  const int status = PosteriorMode(factor, phi, beta, targets, alpha, mu, 25,
                                   likelihood, data_likelihood, options, weights);
  // On a failed search everything below still runs, on whatever factor it
  // left: the driver keeps these statistics and stops on the status.

  matrix factor_inverse;
  invert_factor(factor, factor_inverse);
  mprod(factor_inverse, factor_inverse, sigma, 2, 1.0);

  matrix residuals;
  {
    matrix activations, outputs;
    product(phi, mu, activations, 0, options);
    model.outputs(activations, outputs);
    residuals.reset(outputs.rows, 1);
    for (int n = 0; n < outputs.rows; ++n)
      residuals.data[n] = targets.data[n] - outputs.data[n];
    // The gradient of a weighted log likelihood: each residual times its
    // case's weight (the curvature in beta is weighted by PosteriorMode).
    if (weights.weighted())
      for (int n = 0; n < outputs.rows; ++n) residuals.data[n] *= weights.values[n];
  }

  log_ml = log_marginal(data_likelihood, mu, alpha, factor);
  well_determinedness(factor_inverse, alpha, gamma);

  // basis' [B phi, r]: B scales the rows of phi, and the residuals ride along
  // as one more column of the one M x N x (m + 1) product, which then reads
  // the basis once for both (a product of its own with one column would
  // make an optimised BLAS pack the whole N x M basis again for one vector).
  // Every column of a product is its own sum over the cases, so the columns
  // come out as they would from separate products.
  {
    const int m = phi.cols;
    const int n_cases = beta.rows;
    matrix operands;
    scale_rows(phi, beta, operands, 1, pass_threads(options, phi.size()));
    const std::size_t last = matrix::count(n_cases, m);
    for (int n = 0; n < n_cases; ++n) operands.data[n + last] = residuals.data[n];
    matrix both;
    product(basis, operands, both, 1, options);
    const std::size_t split = matrix::count(both.rows, m);
    basis_b_phi.reset(both.rows, m);
    std::copy(both.data, both.data + split, basis_b_phi.data);
    big_q.reset(both.rows, 1);
    std::copy(both.data + split, both.data + split + both.rows, big_q.data);
  }

  // S_i = sum_n beta_n phi_ni^2 - |row i of basis_b_phi U^-1|^2.
  {
    matrix projected, explained;
    product(basis_b_phi, factor_inverse, projected, 0, options);
    row_sums_of_squares(projected, explained);
    weighted_column_squares(basis, beta, big_s, pass_threads(options, basis.size()));
    small_s.reset(big_s.rows, 1);
    for (int i = 0; i < big_s.rows; ++i) {
      const double s = big_s.data[i] - explained.data[i];
      big_s.data[i] = s;
      small_s.data[i] = s;
    }
  }

  small_q.reset(big_q.rows, big_q.cols);
  for (std::size_t i = 0; i < big_q.size(); ++i) small_q.data[i] = big_q.data[i];

  member_correction_and_relevance(used, alpha, big_s, big_q, small_s, small_q,
                                  relevance);
  return status;
}

int fullstatistics(int likelihood, const matrix& phi, const matrix& basis,
                   matrix& beta, matrix& sigma,
                   matrix& mu, matrix& alpha, double& log_ml,
                   const matrix& targets, const std::vector<int>& used,
                   matrix& relevance, matrix& small_s, matrix& big_q,
                   matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                   matrix& basis_phi, matrix& basis_targets, matrix& gamma,
                   const product_options& options, const case_weights& weights,
                   const matrix* candidate_gram) {
  const likelihood_ops* model = likelihood_of(likelihood);
  // A code that names no likelihood has no statistics; it is refused before
  // anything is written.
  if (!model) return 1;
  return model->statistics(likelihood, phi, basis, beta, sigma, mu, alpha, log_ml,
                           targets, used, relevance, small_s, big_q, big_s, small_q,
                           basis_b_phi, basis_phi, basis_targets, gamma, options,
                           weights, candidate_gram);
}
