// The Bernoulli likelihood with a logistic link: classification of 0/1
// targets, its posterior approximated at the mode (Laplace).
#include <cmath>
#include <limits>

#include "codes.h"
#include "likelihood.h"
#include "linalg.h"
#include "statistics.h"

void Sigmoid(const matrix& activations, matrix& outputs) {
  outputs.reset(activations.rows, activations.cols);
  const int rows = activations.rows;
  // This exact form saturates cleanly: exp(-x) <= 2^-53 gives exactly 1.0 and
  // an overflowing exp(-x) gives exactly 0.0. DataError relies on both.
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < activations.cols; ++j) {
      const std::size_t index = i + matrix::count(rows, j);
      outputs.data[index] = 1.0 / (std::exp(-activations.data[index]) + 1.0);
    }
}

namespace {

double bernoulli_error(const matrix& activations, const matrix& targets,
                       const double* weights, matrix& outputs) {
  Sigmoid(activations, outputs);
  double error = 0.0;
  if (weights) {
    for (int i = 0; i < targets.rows; ++i) {
      const double w = weights[i];
      // A case of weight 0 is not in the likelihood at all, not even as a
      // contradiction of a saturated output.
      if (w == 0.0) continue;
      const double y = outputs.data[i];
      const double t = targets.data[i];
      if ((y == 1.0 && t == 0.0) || (y == 0.0 && t == 1.0))
        return std::numeric_limits<double>::infinity();
      if (y != 0.0) error = error - w * (t * std::log(y));
      if (y != 1.0) error = error - w * ((1 - t) * std::log(1 - y));
    }
    return error;
  }
  for (int i = 0; i < targets.rows; ++i) {
    const double y = outputs.data[i];
    const double t = targets.data[i];
    // A saturated output that contradicts its label has zero probability.
    // Returning at once keeps a NaN from an earlier case from masking it.
    if ((y == 1.0 && t == 0.0) || (y == 0.0 && t == 1.0))
      return std::numeric_limits<double>::infinity();
    // The logarithm that would be of zero belongs to a term whose weight is
    // zero for a 0/1 label, so it is left out rather than turned into NaN.
    if (y != 0.0) error = error - t * std::log(y);
    if (y != 1.0) error = error - (1 - t) * std::log(1 - y);
  }
  return error;
}

// The curvature of the negative log likelihood in each activation.
void bernoulli_curvature(const matrix& outputs, matrix& beta) {
  for (int n = 0; n < outputs.rows; ++n) {
    const double y = outputs.data[n];
    beta.data[n] = (1 - y) * y;
  }
}

// The first basis function is aligned with the labels as -1/+1, and its
// weight is fitted to their log-odds.
void bernoulli_targets(const matrix& targets, matrix& signed_targets,
                       matrix& start_targets) {
  for (int i = 0; i < targets.rows; ++i) {
    const double t = targets.data[i];
    const double u = 2.0 * t - 1.0;
    signed_targets.data[i] = u;
    // The 0.9 pulls the labels towards one half so that the log-odds the
    // first weight is fitted to stay finite (+-ln 19).
    const double p = (u * 0.9 + 1.0) * 0.5;
    start_targets.data[i] = std::log(p / (1.0 - p));
  }
}

int start_bernoulli(const matrix& phi, const matrix&, const matrix& start_targets,
                    double, matrix&, matrix& mu, matrix& alpha) {
  return bernoulli_start(phi, start_targets, mu, alpha);
}

}  // namespace

int bernoulli_start(const matrix& phi, const matrix& logit_targets, matrix& mu,
                    matrix& alpha) {
  const int rank_status = linalg(phi, logit_targets, mu, 0);
  if (rank_status != 0) return rank_status;
  const double w = mu.data[0];
  double a = 1.0;
  if (w != 0.0) {
    a = 1.0 / (w * w);
    if (a < 0.001) a = 0.001;
    if (a > 1000.0) a = 1000.0;
  }
  alpha.reset(1, 1);
  alpha.data[0] = a;
  return 0;
}

extern const likelihood_ops bernoulli_likelihood = {
    velbrook::code_of(velbrook::likelihood::bernoulli),
    "Bernoulli",
    false,  // closed_form
    bernoulli_targets,
    start_bernoulli,
    laplace_statistics,
    Sigmoid,
    bernoulli_error,
    bernoulli_curvature,
    nullptr,  // update_noise
};
