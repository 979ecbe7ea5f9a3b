// Small training problems shared by the native tests: RBF bases of points on
// a line, for the Gaussian path (a noisy sinc) and the Bernoulli path (two
// overlapping classes). Deterministic on every platform.
#ifndef VELBROOK_PROBLEMS_H
#define VELBROOK_PROBLEMS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "test_util.h"

namespace {

struct problem {
  int n, m;
  std::vector<double> basis;  // column-major n x m
  std::vector<double> targets;
};

// n equally spaced points on [-10, 10], basis exp(-d^2 / width^2), targets
// sinc(x) plus uniform noise of range `noise`.
inline problem sinc_problem(int n, double width, double noise, std::uint64_t seed) {
  problem p{n, n, std::vector<double>(static_cast<std::size_t>(n) * n), {}};
  lcg random{seed};
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = -10.0 + 20.0 * i / (n - 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      p.basis[i + n * j] = std::exp(-(x[i] - x[j]) * (x[i] - x[j]) / (width * width));
  for (int i = 0; i < n; ++i) {
    const double sinc = x[i] == 0.0 ? 1.0 : std::sin(x[i]) / x[i];
    p.targets.push_back(sinc + noise * (random.next() - 0.5));
  }
  return p;
}

inline problem sinc_problem(int n, std::uint64_t seed) {
  return sinc_problem(n, 2.0, 0.2, seed);
}

// n random points on [-3, 3], basis exp(-d^2), labels of sin(2x) > 0 with
// a tenth of them flipped.
inline problem class_problem(int n, std::uint64_t seed) {
  problem p{n, n, std::vector<double>(static_cast<std::size_t>(n) * n), {}};
  lcg random{seed};
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 6.0 * random.next() - 3.0;
    const bool flip = random.next() < 0.1;
    p.targets.push_back((std::sin(2.0 * x[i]) > 0.0) != flip ? 1.0 : 0.0);
  }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      p.basis[i + n * j] = std::exp(-(x[i] - x[j]) * (x[i] - x[j]));
  return p;
}

}  // namespace

#endif
