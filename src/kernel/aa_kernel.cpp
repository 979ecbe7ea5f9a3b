#include "aa_kernel.h"

#include <cmath>
#include <cstddef>

#include "velbrook.h"

namespace aa {
namespace {

double distance(const double* a, std::size_t ra, const double* b,
                std::size_t rb, int p) {
  double d = 0.0;
  for (int k = 0; k < p; ++k) d += std::fabs(a[ra * k] - b[rb * k]);
  return d;
}

double value(double d, int p, double lambda, form f) {
  const double pd = static_cast<double>(p);
  if (f == form::raw) return std::pow(1.0 - lambda, d) * std::pow(lambda, pd - d);
  if (lambda >= 0.5) return std::pow((1.0 - lambda) / lambda, d);
  return std::pow(lambda / (1.0 - lambda), pd - d);
}

}  // namespace

void fill_symmetric(const double* cases, int n, int p, double lambda, form f,
                    double* kernel) {
  if (n <= 0) return;
  const std::size_t r = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = i; j < r; ++j) {
      const double v = value(distance(cases + i, r, cases + j, r, p), p, lambda, f);
      kernel[i + j * r] = v;
      kernel[j + i * r] = v;
    }
  }
}

void fill_cross(const double* a, int m, const double* b, int n, int p,
                double lambda, form f, double* kernel) {
  if (m <= 0 || n <= 0) return;
  const std::size_t ra = static_cast<std::size_t>(m);
  const std::size_t rb = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < ra; ++i)
    for (std::size_t j = 0; j < rb; ++j)
      kernel[i + j * ra] = value(distance(a + i, ra, b + j, rb, p), p, lambda, f);
}

}  // namespace aa

extern "C" void aakernel(const double* cases, const double* lambda,
                         double* kernel, const int* n_cases,
                         const int* n_features) {
  aa::fill_symmetric(cases, *n_cases, *n_features, *lambda, aa::form::raw, kernel);
}

extern "C" void aapredict(const double* new_cases, const double* cases,
                          const double* lambda, double* kernel, const int* n_new,
                          const int* n_features, const int* n_cases) {
  aa::fill_cross(new_cases, *n_new, cases, *n_cases, *n_features, *lambda,
                 aa::form::raw, kernel);
}
