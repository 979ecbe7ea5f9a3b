// Damped Newton search for the mode of the weight posterior under a Laplace
// likelihood (likelihood.h: the Bernoulli) and the Gaussian prior with
// precisions alpha.
#include <cmath>

#include "likelihood.h"
#include "linalg.h"
#include "statistics.h"

namespace {

// Negative log prior without constants: sum of ((w_k * w_k) * alpha_k) * 0.5.
double prior_penalty(const matrix& weights, const matrix& alpha) {
  double sum = 0.0;
  for (int k = 0; k < weights.rows; ++k)
    sum = sum + ((weights.data[k] * weights.data[k]) * alpha.data[k]) * 0.5;
  return sum;
}

}  // namespace

int PosteriorMode(matrix& hessian_factor, const matrix& phi, matrix& beta,
                  const matrix& targets, const matrix& alpha, matrix& mu,
                  int iteration_limit, int likelihood, double& data_likelihood,
                  const product_options& options, const case_weights& weights) {
  // Only a Laplace likelihood has a data term to search over; any other code
  // would leave the outputs unset and feed empty operands to BLAS.
  const likelihood_ops* model = likelihood_of(likelihood);
  if (!model || !model->data_error) return 1;

  matrix activations;
  matrix outputs;
  product(phi, mu, activations, 0, options);
  double error = DataError(likelihood, activations, targets, outputs, weights.values);
  // Objective of the current weights, the value every trial must beat.
  double reference = prior_penalty(mu, alpha) + error;

  if (iteration_limit <= 0) {
    data_likelihood = -error;
    return 0;
  }

  for (int iteration = 0;; ++iteration) {
    // Residuals and curvature weights at the current (accepted) weights.
    matrix residuals(outputs.rows, 1);
    for (int n = 0; n < outputs.rows; ++n)
      residuals.data[n] = targets.data[n] - outputs.data[n];
    model->curvature(outputs, beta);
    // A case of weight k is k copies of it: k times its residual in the
    // gradient and k times its curvature in the Hessian.
    if (weights.weighted())
      for (int n = 0; n < outputs.rows; ++n) {
        residuals.data[n] *= weights.values[n];
        beta.data[n] *= weights.values[n];
      }

    // Gradient of the log posterior: phi' (t - y) - alpha .* mu.
    matrix gradient;
    product(phi, residuals, gradient, 1, options);
    for (int k = 0; k < gradient.rows; ++k)
      gradient.data[k] = gradient.data[k] - alpha.data[k] * mu.data[k];

    // Hessian phi' B phi + diag(alpha), with B applied as a row scaling of
    // phi so that no N x N matrix is ever formed. chol reads its upper
    // triangle only.
    matrix hessian;
    if (options.syrk_gram) {
      // The curvature weights are not negative, so B^1/2 exists.
      matrix root_beta(beta.rows, 1), root_b_phi;
      for (int n = 0; n < beta.rows; ++n) root_beta.data[n] = std::sqrt(beta.data[n]);
      scale_rows(phi, root_beta, root_b_phi, 0, pass_threads(options, phi.size()));
      syrk_product(root_b_phi, hessian);
    } else {
      matrix b_phi;
      scale_rows(phi, beta, b_phi, 0, pass_threads(options, phi.size()));
      gram(b_phi, phi, hessian, options);
    }
    for (int k = 0; k < alpha.rows; ++k)
      hessian.data[k + matrix::count(hessian.rows, k)] += alpha.data[k];

    const int status = chol(hessian, hessian_factor);
    if (status != 0) {
      warn_ill_conditioned(status);
      return 1;
    }

    // Converged when no gradient element is large; a NaN never compares
    // greater, so it does not keep the search going.
    bool large = false;
    for (int k = 0; k < gradient.rows; ++k)
      if (std::fabs(gradient.data[k]) > 1e-6) large = true;
    if (!large) {
      data_likelihood = -error;
      return 0;
    }

    // Newton step H^-1 g through H = U'U.
    matrix step;
    const double* u = hessian_factor.data;
    if (hessian_factor.rows == 1 && hessian_factor.cols == 1 &&
        gradient.rows == 1 && gradient.cols == 1) {
      step.reset(1, 1);
      step.data[0] = (gradient.data[0] / u[0]) / u[0];
    } else {
      // The factor has just been accepted by chol, so these solves are not
      // expected to fail; if LAPACK reports one anyway (it has printed why),
      // the search cannot go on and ends like a failed factorisation.
      matrix half_step;
      if (linalg(hessian_factor, gradient, half_step, 1) != 0) return 1;
      if (linalg(hessian_factor, half_step, step, 0) != 0) return 1;
    }

    // Back-off: the first step length of 1, 1/2, ..., 1/128 that lowers the
    // objective strictly is taken.
    bool accepted = false;
    for (double step_length = 1.0;;) {
      matrix trial(mu.rows, 1);
      for (int k = 0; k < mu.rows; ++k)
        trial.data[k] = step_length * step.data[k] + mu.data[k];
      product(phi, trial, activations, 0, options);
      error = DataError(likelihood, activations, targets, outputs, weights.values);
      const double objective = prior_penalty(trial, alpha) + error;
      // Written as a rejection test so that an unordered (NaN) comparison
      // accepts, as it always has.
      if (objective >= reference) {
        step_length = step_length * 0.5;
        if (step_length > 0.00390625) continue;
        break;
      }
      for (int k = 0; k < mu.rows; ++k) mu.data[k] = trial.data[k];
      reference = objective;
      accepted = true;
      break;
    }

    if (!accepted) {
      Rprintf("PM stopping due to back-off limit\n");
      data_likelihood = -error;
      return 0;
    }
    if (iteration + 1 >= iteration_limit) {
      data_likelihood = -error;
      return 0;
    }
  }
}
