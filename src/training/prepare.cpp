// Argument checks and the preparation of a run's inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "likelihood.h"
#include "training.h"

namespace training {

bool check_arguments(const char* caller, int n_cases, int n_basis,
                     int max_iterations, int likelihood_code, double noise_std,
                     char* message, std::size_t size) {
  const likelihood_ops* model = likelihood_of(likelihood_code);
  if (!model) {
    char codes[128];
    describe_likelihoods(codes, sizeof codes);
    std::snprintf(message, size, "%s: 'likelihood' must be %s, not %d", caller, codes,
                  likelihood_code);
    return false;
  }
  // The target variance divides by N - 1.
  if (n_cases < 2) {
    std::snprintf(message, size, "%s: 'n_cases' must be at least 2, not %d",
                  caller, n_cases);
    return false;
  }
  if (n_basis < 1) {
    std::snprintf(message, size, "%s: 'n_basis' must be at least 1, not %d",
                  caller, n_basis);
    return false;
  }
  // The limit test compares for equality, so a value below 1 would set no
  // limit at all.
  if (max_iterations < 1) {
    std::snprintf(message, size,
                  "%s: 'max_iterations' must be at least 1, not %d", caller,
                  max_iterations);
    return false;
  }
  if (has_noise(*model) && (noise_std == 0.0 || !std::isfinite(noise_std))) {
    std::snprintf(message, size,
                  "%s: 'noise_std' must be finite and not 0 for the %s likelihood, not %g",
                  caller, model->name, noise_std);
    return false;
  }
  return true;
}

double effective_noise_std(int likelihood_code, double noise_std) {
  const likelihood_ops* model = likelihood_of(likelihood_code);
  return model && has_noise(*model) ? noise_std : 1.0;
}

void prepare_inputs(training_state& s, const double* basis_values,
                    const double* target_values, double* writable) {
  const int n = s.n_cases, m = s.n_basis;
  if (writable) {
    s.basis.borrow(n, m, writable);
  } else {
    s.basis.reset(n, m);
    std::copy(basis_values, basis_values + s.basis.size(), s.basis.data);
  }
  s.targets.reset(n, 1);
  std::copy(target_values, target_values + n, s.targets.data);
  s.weighting = case_weights{};
  if (s.options.case_weights) {
    s.weights.assign(s.options.case_weights, s.options.case_weights + n);
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += s.weights[i];
    s.weighting.values = s.weights.data();
    s.weighting.total = total;
  }

  if (s.weighting.weighted()) {
    // The weighted variance, with the correction of N copies of the cases;
    // below two cases' worth of weight the correction is left out.
    const double total = s.case_count();
    double s1 = 0.0;
    for (int i = 0; i < n; ++i) s1 += s.weights[i] * s.targets.data[i];
    const double mean = s1 / total;
    double s2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double d = s.targets.data[i] - mean;
      s2 += s.weights[i] * d * d;
    }
    s.target_variance = s2 / (total > 2.0 ? total - 1.0 : total);
  } else {
    const double nd = static_cast<double>(n);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < n; ++i) {
      s1 += s.targets.data[i];
      s2 += s.targets.data[i] * s.targets.data[i];
    }
    const double mean = s1 / nd;
    s.target_variance = (s2 / nd - mean * mean) * (nd / (nd - 1.0));
  }
  // Equal targets have variance 0, but the one-pass formula can come out a
  // hair below (or at -0.0); the noise cap 1e6 / variance must then be
  // +infinity, not a huge negative precision.
  if (s.target_variance <= 0.0) s.target_variance = 0.0;
  Rprintf("Initialise\n");

  s.basis_scales.reset(1, m);
  s.beta.reset(n, 1);
  if (s.weighting.weighted()) {
    // Closed form: the rows and the targets scaled by the square roots of
    // the weights make every sum of the Gaussian weighted. Laplace: the
    // basis stays as it is (the activations are its rows) and only the
    // column lengths are weighted. A column that is nonzero on weight-0
    // cases only has no weighted length: it keeps the scale 1 and, carrying
    // no likelihood, never gains.
    const bool scale_rows = s.ops().closed_form;
    std::vector<double> roots(n);
    for (int i = 0; i < n; ++i) roots[i] = std::sqrt(s.weights[i]);
    if (scale_rows)
      for (int i = 0; i < n; ++i) s.targets.data[i] *= roots[i];
    for (int j = 0; j < m; ++j) {
      double* column = s.basis.data + matrix::count(n, j);
      if (scale_rows)
        for (int i = 0; i < n; ++i) column[i] *= roots[i];
      double sum = 0.0;
      for (int i = 0; i < n; ++i) {
        const double x = scale_rows ? column[i] : roots[i] * column[i];
        sum += x * x;
      }
      double scale = std::sqrt(sum);
      if (scale == 0.0) scale = 1.0;
      s.basis_scales.data[j] = scale;
      for (int i = 0; i < n; ++i) column[i] /= scale;
    }
  } else {
    for (int j = 0; j < m; ++j) {
      double* column = s.basis.data + matrix::count(n, j);
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += column[i] * column[i];
      double scale = std::sqrt(sum);
      // A zero column stays a zero column, and its weight is reported as is.
      if (scale == 0.0) scale = 1.0;
      s.basis_scales.data[j] = scale;
      for (int i = 0; i < n; ++i) column[i] /= scale;
    }
  }

  s.signed_targets.reset(n, 1);
  s.start_targets.reset(n, 1);
  s.ops().map_targets(s.targets, s.signed_targets, s.start_targets);
  // A weighted Laplace run starts from the column best aligned with the
  // weighted signs (a closed-form run's rows already carry their weights).
  if (s.weighting.weighted() && !s.ops().closed_form)
    for (int i = 0; i < n; ++i) s.signed_targets.data[i] *= s.weights[i];
}

}  // namespace training
