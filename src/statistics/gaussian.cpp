// The Gaussian likelihood: regression with a noise precision beta that the
// run re-estimates. Its posterior is Gaussian in closed form, so its
// statistics need no mode search, and the driver updates them by rank-one
// formulas between the full recomputations (closed_form). The statistics
// work from the driver's basis_phi and basis_targets and never read the basis
// itself.
#include <algorithm>
#include <cmath>

#include "codes.h"
#include "likelihood.h"
#include "linalg.h"
#include "posterior_terms.h"
#include "statistics.h"

namespace {

int gaussian_statistics(int, const matrix& phi, const matrix& basis,
                        matrix& beta_matrix, matrix& sigma, matrix& mu,
                        matrix& alpha, double& log_ml,
                        const matrix& targets, const std::vector<int>& used,
                        matrix& relevance, matrix& small_s, matrix& big_q,
                        matrix& big_s, matrix& small_q, matrix& basis_b_phi,
                        matrix& basis_phi, matrix& basis_targets,
                        matrix& gamma, const product_options& options,
                        const case_weights& weights, const matrix* candidate_gram) {
  const double beta = beta_matrix.data[0];

  // phi' phi: the members' block of the candidates' Gram when the run keeps
  // one (the same sums, added in another order), which reads no N.
  matrix hessian;
  if (candidate_gram) {
    const int m = phi.cols;
    hessian.reset(m, m);
    for (int c = 0; c < m; ++c)
      for (int r = 0; r < m; ++r)
        hessian.data[r + matrix::count(m, c)] =
            candidate_gram->data[static_cast<std::size_t>(used[r]) +
                                 matrix::count(candidate_gram->rows, used[c])];
  } else {
    product(phi, phi, hessian, 1, options);
  }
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
  // Weighted cases arrive with their rows of phi and their targets scaled by
  // the square roots of their weights (training/prepare.cpp), so that the
  // sums above are already weighted; only the count is the weights' total.
  const double n_cases = weights.weighted() ? weights.total : static_cast<double>(basis.rows);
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
    product(basis_b_phi, factor_inverse, projected, 0, options);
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
    product(basis_phi, mu, fitted_projection, 0, options);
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

// The targets are aligned with as they are; the start reads no targets of
// its own.
void gaussian_targets(const matrix& targets, matrix& signed_targets, matrix&) {
  for (int i = 0; i < targets.rows; ++i) signed_targets.data[i] = targets.data[i];
}

int start_gaussian(const matrix& phi, const matrix& targets, const matrix&,
                   double noise_std, matrix& beta, matrix&, matrix& alpha) {
  gaussian_start(phi, targets, noise_std, beta, alpha);
  return 0;
}

// (N - sum gamma) / |t - phi mu|^2 (N: `case_count`), capped at a million times the inverse
// variance of the targets (+infinity for equal targets, so the cap never
// binds then).
bool update_gaussian_noise(const matrix& phi, const matrix& mu, const matrix& targets,
                           const matrix& gamma, double target_variance, double case_count,
                           matrix& beta) {
  const double b0 = beta.data[0];
  matrix fitted;
  mprod(phi, mu, fitted, 0, 1.0);
  double e = 0.0;
  for (int i = 0; i < targets.rows; ++i) {
    const double r = targets.data[i] - fitted.data[i];
    e += r * r;
  }
  double g = 0.0;
  for (std::size_t k = 0; k < gamma.size(); ++k) g += gamma.data[k];
  const double n = case_count;
  const double b = std::min(1e6 / target_variance, (n - g) / e);
  // Equal targets leave the cap at +infinity, and once they are fitted
  // exactly (e = 0) the estimate is infinite too: every statistic refreshed
  // with it would be NaN, and so would the weights of a run that goes on to
  // "converge". The precision keeps its last value instead.
  if (std::isinf(b)) return false;
  beta.data[0] = b;
  return std::fabs(std::log(b) - std::log(b0)) > 1e-6;
}

}  // namespace

void gaussian_start(const matrix& phi, const matrix& targets, double noise_std,
                    matrix& beta, matrix& alpha) {
  beta.reset(1, 1);
  beta.data[0] = 1.0 / (noise_std * noise_std);
  matrix phi_phi, phi_targets;
  mprod(phi, phi, phi_phi, 1, 1.0);
  mprod(phi, targets, phi_targets, 1, 1.0);
  // Sparsity and quality factor of the column against an empty model; the
  // precision below makes the one-column marginal likelihood stationary. A
  // negative value (q^2 < p) is left for the first statistics call to reject.
  const double p = beta.data[0] * phi_phi.data[0];
  const double q = beta.data[0] * phi_targets.data[0];
  alpha.reset(1, 1);
  alpha.data[0] = p * p / (q * q - p);
}

extern const likelihood_ops gaussian_likelihood = {
    velbrook::code_of(velbrook::likelihood::gaussian),
    "Gaussian",
    true,  // closed_form
    gaussian_targets,
    start_gaussian,
    gaussian_statistics,
    nullptr,  // outputs
    nullptr,  // data_error
    nullptr,  // curvature
    update_gaussian_noise,
};
