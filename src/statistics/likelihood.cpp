// Bernoulli observation model with a logistic link.
#include <cmath>
#include <limits>

#include "statistics.h"

void scale_rows(const matrix& phi, const matrix& beta, matrix& out,
                int extra_columns) {
  const int n_cases = phi.rows, m = phi.cols;
  out.reset(n_cases, m + extra_columns);
  for (int k = 0; k < m; ++k) {
    const std::size_t column = matrix::count(n_cases, k);
    for (int n = 0; n < n_cases; ++n)
      out.data[n + column] = phi.data[n + column] * beta.data[n];
  }
}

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

double DataError(int likelihood, const matrix& activations,
                 const matrix& targets, matrix& outputs) {
  if (likelihood != velbrook::code_of(velbrook::likelihood::bernoulli)) return 0.0;
  Sigmoid(activations, outputs);
  double error = 0.0;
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

void warn_ill_conditioned(int status) {
  diagnostics::print("***Warning ** Ill conditioned Hessian (%f)\n",
                     static_cast<double>(status));
}
