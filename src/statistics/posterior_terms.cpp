// The terms of the statistics shared by the likelihoods (posterior_terms.h),
// the row scaling by B and the warning of a failed factorisation.
#include <cmath>

#include "linalg.h"
#include "posterior_terms.h"
#include "statistics.h"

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

void scale_rows(const matrix& phi, const matrix& beta, matrix& out,
                int extra_columns, int threads) {
  const int n_cases = phi.rows, m = phi.cols;
  out.reset(n_cases, m + extra_columns);
  // Each element is one product, whichever thread forms it.
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int k = 0; k < m; ++k) {
    const std::size_t column = matrix::count(n_cases, k);
    for (int n = 0; n < n_cases; ++n)
      out.data[n + column] = phi.data[n + column] * beta.data[n];
  }
}

void warn_ill_conditioned(int status) {
  diagnostics::print("***Warning ** Ill conditioned Hessian (%f)\n",
                     static_cast<double>(status));
}
