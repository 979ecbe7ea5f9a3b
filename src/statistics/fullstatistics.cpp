// Full recomputation of the statistics of the current model: posterior over
// the members' weights, log marginal likelihood, well-determinedness factors
// and, for every candidate, the sparsity and quality factors and relevance.
//
// Cost: apart from the mode search, the Bernoulli branch is dominated by the
// single M x N x (m + 1) product basis' [B phi, residuals]; the only other
// pass over the basis sums its squares weighted by B. B only ever scales rows
// of phi and weights those column sums, and the diagonal of Sigma and the
// second term of every S_i come from row sums of squares of U^-1 and of
// basis_b_phi U^-1, so no N x N matrix is formed and Sigma is never multiplied
// into an M x m matrix. The Gaussian branch works from the driver's basis_phi
// and basis_targets and never reads the basis itself.
#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg.h"
#include "statistics.h"

namespace {

// U^-1 of the upper Cholesky factor. A one-member model needs no LAPACK call.
void invert_factor(const matrix& factor, matrix& factor_inverse) {
  if (factor.rows == 1 && factor.cols == 1) {
    factor_inverse.reset(1, 1);
    factor_inverse.data[0] = 1.0 / factor.data[0];
  } else {
    // A zero on the factor's diagonal leaves whatever dgetri produced; the
    // numbers that follow then carry the damage as NaN or infinity.
    inverse(factor, factor_inverse);
  }
}

// sums[i] = sum over j of a(i, j)^2, each row's sum from 0.0 in increasing j.
// Walking the columns in the outer loop keeps the access contiguous without
// changing the order of any row's additions.
void row_sums_of_squares(const matrix& a, matrix& sums) {
  sums.reset(a.rows, 1);
  for (int i = 0; i < a.rows; ++i) sums.data[i] = 0.0;
  for (int j = 0; j < a.cols; ++j) {
    const double* column = a.data + matrix::count(a.rows, j);
    for (int i = 0; i < a.rows; ++i)
      sums.data[i] = sums.data[i] + column[i] * column[i];
  }
}

// sums[i] = sum over n of beta_n basis_ni^2, each column's sum from 0.0 in
// increasing n, each square rounded before it is weighted: the sums a
// product of beta with a matrix of the squared basis would add, without
// holding that N x M matrix. Four columns at a time, each with its own
// accumulator, so that the additions of different columns overlap while
// every column keeps its order.
void weighted_column_squares(const matrix& basis, const matrix& beta, matrix& sums) {
  const int n = basis.rows, m = basis.cols;
  sums.reset(m, 1);
  const double* b = beta.data;
  int j = 0;
  for (; j + 4 <= m; j += 4) {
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
  for (; j < m; ++j) {
    const double* c = basis.data + matrix::count(n, j);
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      const double q = c[i] * c[i];
      s = s + b[i] * q;
    }
    sums.data[j] = s;
  }
}

// ((data_likelihood - 0.5 P) + 0.5 L_alpha) - L_U with P = mu' A mu,
// L_alpha = sum ln alpha_k and L_U = sum ln U_kk (half of ln |H|).
double log_marginal(double data_likelihood, const matrix& mu,
                    const matrix& alpha, const matrix& factor) {
  matrix mu_sq(mu.rows, mu.cols);
  for (std::size_t k = 0; k < mu.size(); ++k) mu_sq.data[k] = mu.data[k] * mu.data[k];
  matrix penalty;
  mprod(mu_sq, alpha, penalty, 1, 1.0);

  double log_alpha = 0.0;
  for (int k = 0; k < alpha.rows; ++k) log_alpha = log_alpha + std::log(alpha.data[k]);
  double log_factor = 0.0;
  for (int k = 0; k < factor.rows; ++k)
    log_factor = log_factor + std::log(factor.data[matrix::count(factor.cols + 1, k)]);

  return ((data_likelihood - 0.5 * penalty.data[0]) + 0.5 * log_alpha) - log_factor;
}

// gamma_k = 1 - alpha_k Sigma_kk, with Sigma_kk the squared length of row k
// of U^-1.
void well_determinedness(const matrix& factor_inverse, const matrix& alpha,
                         matrix& gamma) {
  row_sums_of_squares(factor_inverse, gamma);
  for (int k = 0; k < gamma.rows; ++k) gamma.data[k] = 1 - alpha.data[k] * gamma.data[k];
}

// Members see themselves through their own precision: s_i = a S_i / (a - S_i)
// and q_i = a Q_i / (a - S_i). Then relevance_i = q_i^2 - s_i for everyone.
void member_correction_and_relevance(const std::vector<int>& used,
                                     const matrix& alpha, const matrix& big_s,
                                     const matrix& big_q, matrix& small_s,
                                     matrix& small_q, matrix& relevance) {
  for (std::size_t k = 0; k < used.size(); ++k) {
    const int i = used[k];
    const double a = alpha.data[k];
    const double s = big_s.data[i];
    const double q = big_q.data[i];
    small_s.data[i] = a * s / (a - s);
    small_q.data[i] = a * q / (a - s);
  }
  relevance.reset(small_s.rows, 1);
  for (int i = 0; i < small_s.rows; ++i)
    relevance.data[i] = small_q.data[i] * small_q.data[i] - small_s.data[i];
}

int gaussian_statistics(const matrix& phi, const matrix& basis,
                        const matrix& beta_matrix, matrix& sigma, matrix& mu,
                        const matrix& alpha, double& log_ml,
                        const matrix& targets, const std::vector<int>& used,
                        matrix& relevance, matrix& small_s, matrix& big_q,
                        matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                        const matrix& basis_phi, const matrix& basis_targets,
                        matrix& gamma) {
  const double beta = beta_matrix.data[0];

  matrix hessian;
  mprod(phi, phi, hessian, 1, 1.0);
  for (std::size_t k = 0; k < hessian.size(); ++k) hessian.data[k] = hessian.data[k] * beta;
  for (int k = 0; k < alpha.rows; ++k)
    hessian.data[k + matrix::count(hessian.rows, k)] += alpha.data[k];

  matrix factor;
  const int status = chol(hessian, factor);
  if (status != 0) {
    warn_ill_conditioned(status);
    return 1;  // nothing of the caller's has been written
  }

  matrix factor_inverse;
  invert_factor(factor, factor_inverse);
  mprod(factor_inverse, factor_inverse, sigma, 2, 1.0);

  // mu = (Sigma (phi' t)) beta, the last factor a 1 x 1 matrix product.
  {
    matrix phi_targets, sigma_phi_targets;
    mprod(phi, targets, phi_targets, 1, 1.0);
    mprod(sigma, phi_targets, sigma_phi_targets, 0, 1.0);
    mprod(sigma_phi_targets, beta_matrix, mu, 0, 1.0);
  }

  double squared_error = 0.0;
  {
    matrix fitted;
    mprod(phi, mu, fitted, 0, 1.0);
    for (int n = 0; n < fitted.rows; ++n) {
      const double e = targets.data[n] - fitted.data[n];
      squared_error = squared_error + e * e;
    }
  }
  const double n_cases = static_cast<double>(basis.rows);
  const double data_likelihood = (std::log(beta) * n_cases - beta * squared_error) * 0.5;

  log_ml = log_marginal(data_likelihood, mu, alpha, factor);
  well_determinedness(factor_inverse, alpha, gamma);

  basis_b_phi.reset(basis_phi.rows, basis_phi.cols);
  for (std::size_t k = 0; k < basis_phi.size(); ++k)
    basis_b_phi.data[k] = beta * basis_phi.data[k];

  // S_i = beta - |row i of basis_b_phi U^-1|^2: phi_i' B phi_i is beta for
  // the unit-length columns the driver passes.
  {
    matrix projected, explained;
    mprod(basis_b_phi, factor_inverse, projected, 0, 1.0);
    row_sums_of_squares(projected, explained);
    big_s.reset(projected.rows, 1);
    small_s.reset(projected.rows, 1);
    for (int i = 0; i < projected.rows; ++i) {
      const double s = beta - explained.data[i];
      big_s.data[i] = s;
      small_s.data[i] = s;
    }
  }

  {
    matrix fitted_projection;
    mprod(basis_phi, mu, fitted_projection, 0, 1.0);
    big_q.reset(basis_targets.rows, basis_targets.cols);
    small_q.reset(basis_targets.rows, basis_targets.cols);
    for (std::size_t i = 0; i < basis_targets.size(); ++i) {
      const double q = (basis_targets.data[i] - fitted_projection.data[i]) * beta;
      big_q.data[i] = q;
      small_q.data[i] = q;
    }
  }

  member_correction_and_relevance(used, alpha, big_s, big_q, small_s, small_q,
                                  relevance);
  return 0;
}

int bernoulli_statistics(int likelihood, const matrix& phi,
                         const matrix& basis, matrix& beta, matrix& sigma, matrix& mu,
                         const matrix& alpha, double& log_ml,
                         const matrix& targets, const std::vector<int>& used,
                         matrix& relevance, matrix& small_s, matrix& big_q,
                         matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                         matrix& gamma) {
  matrix factor;
  // A failed search gives no log likelihood; NaN makes the log_ml of such a
  // call visibly undefined instead of reading an unset double.
  double data_likelihood = std::numeric_limits<double>::quiet_NaN();
  const int status = PosteriorMode(factor, phi, beta, targets, alpha, mu, 25,
                                   likelihood, data_likelihood);
  // On a failed search everything below still runs, on whatever factor it
  // left: the driver keeps these statistics and stops on the status.

  matrix factor_inverse;
  invert_factor(factor, factor_inverse);
  mprod(factor_inverse, factor_inverse, sigma, 2, 1.0);

  matrix residuals;
  {
    matrix activations, outputs;
    mprod(phi, mu, activations, 0, 1.0);
    Sigmoid(activations, outputs);
    residuals.reset(outputs.rows, 1);
    for (int n = 0; n < outputs.rows; ++n)
      residuals.data[n] = targets.data[n] - outputs.data[n];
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
    scale_rows(phi, beta, operands, 1);
    const std::size_t last = matrix::count(n_cases, m);
    for (int n = 0; n < n_cases; ++n) operands.data[n + last] = residuals.data[n];
    matrix both;
    mprod(basis, operands, both, 1, 1.0);
    const std::size_t split = matrix::count(both.rows, m);
    basis_b_phi.reset(both.rows, m);
    std::copy(both.data, both.data + split, basis_b_phi.data);
    big_q.reset(both.rows, 1);
    std::copy(both.data + split, both.data + split + both.rows, big_q.data);
  }

  // S_i = sum_n beta_n phi_ni^2 - |row i of basis_b_phi U^-1|^2.
  {
    matrix projected, explained;
    mprod(basis_b_phi, factor_inverse, projected, 0, 1.0);
    row_sums_of_squares(projected, explained);
    weighted_column_squares(basis, beta, big_s);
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

}  // namespace

int fullstatistics(int likelihood, const matrix& phi, const matrix& basis,
                   matrix& beta, matrix& sigma,
                   matrix& mu, matrix& alpha, double& log_ml,
                   const matrix& targets, const std::vector<int>& used,
                   matrix& relevance, matrix& small_s, matrix& big_q,
                   matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                   matrix& basis_phi, matrix& basis_targets, matrix& gamma) {
  if (likelihood == velbrook::code_of(velbrook::likelihood::gaussian))
    return gaussian_statistics(phi, basis, beta, sigma, mu, alpha, log_ml,
                               targets, used, relevance, small_s, big_q, big_s,
                               small_q, basis_b_phi, basis_phi, basis_targets,
                               gamma);
  // No other observation model has outputs to build the statistics on;
  // refuse it before anything is written.
  if (likelihood != velbrook::code_of(velbrook::likelihood::bernoulli)) return 1;
  return bernoulli_statistics(likelihood, phi, basis, beta, sigma, mu,
                              alpha, log_ml, targets, used, relevance, small_s,
                              big_q, big_s, small_q, basis_b_phi, gamma);
}
