// Full recomputation of the model statistics, both likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "statistics.h"
#include "test_util.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every argument of one call. Outputs start with a wrong shape and NaN, so a
// statistic that is not written (or not reset) shows.
struct Model {
  int likelihood = velbrook::code_of(velbrook::likelihood::gaussian);
  matrix phi, basis, beta, mu, alpha, targets, basis_phi, basis_targets;
  std::vector<int> used;
  matrix sigma = filled(3, 2, kNaN), relevance = filled(3, 2, kNaN),
         small_s = filled(3, 2, kNaN), big_q = filled(3, 2, kNaN),
         big_s = filled(3, 2, kNaN), small_q = filled(3, 2, kNaN),
         basis_b_phi = filled(3, 2, kNaN), gamma = filled(3, 2, kNaN);
  double log_ml = kNaN;

  int run() {
    console::clear();
    return fullstatistics(likelihood, phi, basis, beta, sigma, mu,
                          alpha, log_ml, targets, used, relevance, small_s,
                          big_q, big_s, small_q, basis_b_phi, basis_phi,
                          basis_targets, gamma);
  }
};

void set(matrix& a, int rows, int cols, const std::vector<double>& v) {
  a.reset(rows, cols);
  for (std::size_t k = 0; k < a.size(); ++k) a.data[k] = v[k];
}

void set_filled(matrix& a, int rows, int cols, double value) {
  set(a, rows, cols, std::vector<double>(matrix::count(rows, cols), value));
}

void expect_matrix(const matrix& a, int rows, int cols,
                   const std::vector<double>& expected, double tolerance,
                   const char* what) {
  ASSERT_EQ(a.rows, rows) << what;
  ASSERT_EQ(a.cols, cols) << what;
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_NEAR(a.data[k], expected[k], tolerance) << what << "[" << k << "]";
}

// Column-major products of small dense arrays.
std::vector<double> cross(const std::vector<double>& a, const std::vector<double>& b,
                          int n, int p, int q) {  // a' b, a n x p, b n x q
  std::vector<double> c(p * q, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < q; ++j)
      for (int l = 0; l < n; ++l) c[i + p * j] += a[l + n * i] * b[l + n * j];
  return c;
}

// Inverse and log determinant by Gauss-Jordan elimination with pivoting.
std::vector<double> invert(std::vector<double> h, int m, double& log_det) {
  std::vector<double> inv(m * m, 0.0);
  for (int k = 0; k < m; ++k) inv[k + m * k] = 1.0;
  log_det = 0.0;
  for (int c = 0; c < m; ++c) {
    int piv = c;
    for (int r = c + 1; r < m; ++r)
      if (std::fabs(h[r + m * c]) > std::fabs(h[piv + m * c])) piv = r;
    for (int j = 0; j < m; ++j) {
      std::swap(h[c + m * j], h[piv + m * j]);
      std::swap(inv[c + m * j], inv[piv + m * j]);
    }
    const double d = h[c + m * c];
    log_det += std::log(std::fabs(d));
    for (int j = 0; j < m; ++j) {
      h[c + m * j] /= d;
      inv[c + m * j] /= d;
    }
    for (int r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = h[r + m * c];
      for (int j = 0; j < m; ++j) {
        h[r + m * j] -= f * h[c + m * j];
        inv[r + m * j] -= f * inv[c + m * j];
      }
    }
  }
  return inv;
}

// The statistics from their textbook definitions, through Sigma = H^-1 and
// explicit phi_i' B phi / phi_i' B phi_i, for comparison with the factor-based
// computation of the library. `curvature` is B's diagonal; `fitted` is
// Phi mu (Gaussian) or the logistic outputs at the mode (Bernoulli).
struct Reference {
  std::vector<double> sigma, gamma, big_s, big_q, small_s, small_q, relevance, basis_b_phi;
  double log_ml;
};

Reference reference(bool gaussian, const std::vector<double>& phi,
                    const std::vector<double>& basis, const std::vector<double>& t,
                    const std::vector<double>& alpha, const std::vector<int>& used,
                    const std::vector<double>& curvature, const std::vector<double>& mu,
                    const std::vector<double>& fitted, double data_likelihood) {
  const int n = static_cast<int>(t.size()), m = static_cast<int>(alpha.size());
  const int big_m = static_cast<int>(basis.size()) / n;
  std::vector<double> b_phi(phi);
  for (int k = 0; k < m; ++k)
    for (int i = 0; i < n; ++i) b_phi[i + n * k] *= curvature[i];
  std::vector<double> h = cross(phi, b_phi, n, m, m);
  for (int k = 0; k < m; ++k) h[k + m * k] += alpha[k];
  Reference r;
  double log_det;
  r.sigma = invert(h, m, log_det);
  r.basis_b_phi = cross(basis, b_phi, n, big_m, m);
  std::vector<double> residual(n);
  for (int i = 0; i < n; ++i) residual[i] = t[i] - fitted[i];
  for (int c = 0; c < big_m; ++c) {
    double own = 0.0, explained = 0.0, q = 0.0;
    for (int i = 0; i < n; ++i) {
      own += curvature[i] * basis[i + n * c] * basis[i + n * c];
      q += basis[i + n * c] * residual[i];
    }
    for (int k = 0; k < m; ++k)
      for (int l = 0; l < m; ++l)
        explained += r.basis_b_phi[c + big_m * k] * r.sigma[k + m * l] *
                     r.basis_b_phi[c + big_m * l];
    // The Gaussian statistics take every column's length as one.
    if (gaussian) own = curvature[0], q *= curvature[0];
    r.big_s.push_back(own - explained);
    r.big_q.push_back(q);
  }
  r.small_s = r.big_s;
  r.small_q = r.big_q;
  for (int k = 0; k < m; ++k) {
    const int i = used[k];
    const double a = alpha[k];
    r.small_s[i] = a * r.big_s[i] / (a - r.big_s[i]);
    r.small_q[i] = a * r.big_q[i] / (a - r.big_s[i]);
  }
  for (int c = 0; c < big_m; ++c)
    r.relevance.push_back(r.small_q[c] * r.small_q[c] - r.small_s[c]);
  double penalty = 0.0, log_alpha = 0.0;
  for (int k = 0; k < m; ++k) {
    r.gamma.push_back(1 - alpha[k] * r.sigma[k + m * k]);
    penalty += alpha[k] * mu[k] * mu[k];
    log_alpha += std::log(alpha[k]);
  }
  r.log_ml = data_likelihood - 0.5 * penalty + 0.5 * log_alpha - 0.5 * log_det;
  return r;
}

// Tolerance of the comparisons with the reference: well-conditioned problems
// (cond(H) < 100) of a few O(1) terms, so two orderings of the same sums
// agree to ~1e-14; 1e-12 leaves room without hiding a wrong term.
const double kTol = 1e-12;

void expect_reference(const Model& md, const Reference& r, int m, int big_m) {
  expect_matrix(md.sigma, m, m, r.sigma, kTol, "sigma");
  expect_matrix(md.gamma, m, 1, r.gamma, kTol, "gamma");
  expect_matrix(md.basis_b_phi, big_m, m, r.basis_b_phi, kTol, "basis_b_phi");
  expect_matrix(md.big_s, big_m, 1, r.big_s, kTol, "big_s");
  expect_matrix(md.big_q, big_m, 1, r.big_q, kTol, "big_q");
  expect_matrix(md.small_s, big_m, 1, r.small_s, kTol, "small_s");
  expect_matrix(md.small_q, big_m, 1, r.small_q, kTol, "small_q");
  expect_matrix(md.relevance, big_m, 1, r.relevance, kTol, "relevance");
  EXPECT_NEAR(md.log_ml, r.log_ml, kTol);
}

// Columns of `basis` named by `used`, as the driver builds phi.
std::vector<double> columns(const std::vector<double>& basis, int n,
                            const std::vector<int>& used) {
  std::vector<double> phi;
  for (int c : used) phi.insert(phi.end(), basis.begin() + n * c, basis.begin() + n * (c + 1));
  return phi;
}

// ---------------------------------------------------------------------------
// Gaussian likelihood

// The Gaussian branch must not read the basis (only its row count): it is
// NaN here, so any use would show in the results.
void gaussian_model(Model& md, const std::vector<double>& basis, int n,
                    const std::vector<double>& t, const std::vector<int>& used,
                    const std::vector<double>& alpha, double beta) {
  const int big_m = static_cast<int>(basis.size()) / n;
  const int m = static_cast<int>(used.size());
  const std::vector<double> phi = columns(basis, n, used);
  md.likelihood = velbrook::code_of(velbrook::likelihood::gaussian);
  set(md.phi, n, m, phi);
  set_filled(md.basis, n, big_m, kNaN);
  set(md.beta, 1, 1, {beta});
  set_filled(md.mu, 2, 3, kNaN);
  set(md.alpha, m, 1, alpha);
  set(md.targets, n, 1, t);
  set(md.basis_phi, big_m, m, cross(basis, phi, n, big_m, m));
  set(md.basis_targets, big_m, 1, cross(basis, t, n, big_m, 1));
  md.used = used;
}

TEST(FullStatisticsGaussian, WorkedExample) {
  // N = 2, member (1, 1)/sqrt 2, targets (1, 0), beta = alpha = 1; the second
  // row adds the candidate (1, 0) outside the model.
  const double r2 = std::sqrt(2.0);
  struct Case {
    const char* what;
    std::vector<double> basis;
    std::vector<double> basis_b_phi, big_s, big_q, small_s, small_q, relevance;
  };
  const Case cases[] = {
      {"one candidate", {1 / r2, 1 / r2}, {1}, {0.5}, {1 / (2 * r2)}, {1}, {1 / r2}, {-0.5}},
      {"second candidate outside",
       {1 / r2, 1 / r2, 1, 0},
       {1, 1 / r2},
       {0.5, 0.75},
       {1 / (2 * r2), 0.75},
       {1, 0.75},
       {1 / r2, 0.75},
       {-0.5, -3.0 / 16}},
  };
  for (const Case& c : cases) {
    Model md;
    gaussian_model(md, c.basis, 2, {1, 0}, {0}, {1.0}, 1.0);
    const int big_m = static_cast<int>(c.basis.size()) / 2;
    EXPECT_EQ(md.run(), 0) << c.what;
    EXPECT_EQ(console::text(), "") << c.what;
    expect_matrix(md.sigma, 1, 1, {0.5}, 1e-12, "sigma");
    expect_matrix(md.mu, 1, 1, {1 / (2 * r2)}, 1e-12, "mu");
    EXPECT_NEAR(md.log_ml, -3.0 / 8 - 0.5 * std::log(2.0), 1e-12) << c.what;
    expect_matrix(md.gamma, 1, 1, {0.5}, 1e-12, "gamma");
    expect_matrix(md.basis_b_phi, big_m, 1, c.basis_b_phi, 1e-12, "basis_b_phi");
    expect_matrix(md.big_s, big_m, 1, c.big_s, 1e-12, "big_s");
    expect_matrix(md.big_q, big_m, 1, c.big_q, 1e-12, "big_q");
    expect_matrix(md.small_s, big_m, 1, c.small_s, 1e-12, "small_s");
    expect_matrix(md.small_q, big_m, 1, c.small_q, 1e-12, "small_q");
    expect_matrix(md.relevance, big_m, 1, c.relevance, 1e-12, "relevance");
  }
}

TEST(FullStatisticsGaussian, AgreesWithDefinitions) {
  // Five cases, four unit-length candidates, the last one all zero; two
  // members in an order that is not the column order.
  const int n = 5;
  std::vector<double> basis = {0.3, 0.5, -0.2, 0.7, 0.1,  0.9, 0.1, 0.3, -0.2, 0.4,
                               -0.4, 0.6, 0.5, 0.2, 0.3, 0, 0, 0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    double len = 0.0;
    for (int i = 0; i < n; ++i) len += basis[i + n * c] * basis[i + n * c];
    for (int i = 0; i < n; ++i) basis[i + n * c] /= std::sqrt(len);
  }
  const std::vector<double> t = {1.2, -0.3, 0.8, 0.1, 0.5};
  const std::vector<int> used = {2, 0};
  const std::vector<double> alpha = {0.7, 1.3};
  const double beta = 2.5;
  Model md;
  gaussian_model(md, basis, n, t, used, alpha, beta);
  ASSERT_EQ(md.run(), 0);
  EXPECT_EQ(console::text(), "");

  // Posterior mean from its definition, beta Sigma Phi' t.
  const std::vector<double> phi = columns(basis, n, used);
  std::vector<double> h = cross(phi, phi, n, 2, 2);
  for (double& v : h) v *= beta;
  h[0] += alpha[0];
  h[3] += alpha[1];
  double log_det;
  const std::vector<double> sigma = invert(h, 2, log_det);
  const std::vector<double> pt = cross(phi, t, n, 2, 1);
  std::vector<double> mu(2), fitted(n, 0.0);
  double squared_error = 0.0;
  for (int k = 0; k < 2; ++k) mu[k] = beta * (sigma[k] * pt[0] + sigma[k + 2] * pt[1]);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) fitted[i] += phi[i + n * k] * mu[k];
    squared_error += (t[i] - fitted[i]) * (t[i] - fitted[i]);
  }
  expect_matrix(md.mu, 2, 1, mu, kTol, "mu");
  const double data_likelihood = 0.5 * (n * std::log(beta) - beta * squared_error);
  const Reference r = reference(true, phi, basis, t, alpha, used,
                                std::vector<double>(n, beta), mu, fitted, data_likelihood);
  expect_reference(md, r, 2, 4);

  // The zero candidate: S = beta, Q = 0, relevance = -beta, all exactly.
  EXPECT_EQ(md.big_s.data[3], beta);
  EXPECT_EQ(md.big_q.data[3], 0.0);
  EXPECT_EQ(md.relevance.data[3], -beta);
}

TEST(FullStatisticsGaussian, FailedFactorisationWritesNothing) {
  // A single unit column with alpha = -2 gives H = 1 - 2 = -1.
  const double r2 = std::sqrt(2.0);
  Model md;
  gaussian_model(md, {1 / r2, 1 / r2}, 2, {1, 0}, {0}, {-2.0}, 1.0);
  md.log_ml = 777.0;
  EXPECT_EQ(md.run(), 1);
  EXPECT_EQ(console::text(), "***Warning ** Ill conditioned Hessian (1.000000)\n");
  EXPECT_EQ(md.log_ml, 777.0);
  // Each output keeps the shape and NaN contents it came in with.
  struct Output { const char* name; const matrix* a; int rows, cols; };
  const Output outputs[] = {
      {"sigma", &md.sigma, 3, 2},         {"mu", &md.mu, 2, 3},
      {"relevance", &md.relevance, 3, 2}, {"small_s", &md.small_s, 3, 2},
      {"big_q", &md.big_q, 3, 2},         {"big_s", &md.big_s, 3, 2},
      {"small_q", &md.small_q, 3, 2},     {"basis_b_phi", &md.basis_b_phi, 3, 2},
      {"gamma", &md.gamma, 3, 2}};
  for (const Output& o : outputs) {
    EXPECT_EQ(o.a->rows, o.rows) << o.name;
    EXPECT_EQ(o.a->cols, o.cols) << o.name;
    for (double v : values(*o.a)) EXPECT_TRUE(std::isnan(v)) << o.name;
  }
  EXPECT_EQ(values(md.beta), std::vector<double>{1.0});
}

// ---------------------------------------------------------------------------
// Bernoulli likelihood

const int kCases = 8;
const std::vector<double> kBasis = {
    0.9, 0.1, 0.5, 0.8, 0.3, 0.6, 0.2, 0.7,  0.2, 0.7, 0.4, 0.1, 0.9, 0.5, 0.6, 0.3,
    0.5, 0.5, 0.3, 0.9, 0.1, 0.2, 0.8, 0.4,  0.3, 0.8, 0.6, 0.2, 0.5, 0.9, 0.1, 0.7};
const std::vector<double> kLabels = {1, 0, 0, 1, 1, 0, 1, 0};  // not separable

// The driver's view of a Bernoulli model. basis_phi and basis_targets belong
// to the Gaussian path: NaN here shows they are not read.
void bernoulli_model(Model& md, const std::vector<int>& used,
                     const std::vector<double>& alpha, const std::vector<double>& mu0) {
  const int big_m = static_cast<int>(kBasis.size()) / kCases;
  const int m = static_cast<int>(used.size());
  md.likelihood = velbrook::code_of(velbrook::likelihood::bernoulli);
  set(md.phi, kCases, m, columns(kBasis, kCases, used));
  set(md.basis, kCases, big_m, kBasis);
  set_filled(md.beta, kCases, 1, kNaN);
  set(md.mu, m, 1, mu0);
  set(md.alpha, m, 1, alpha);
  set(md.targets, kCases, 1, kLabels);
  set_filled(md.basis_phi, big_m, m, kNaN);
  set_filled(md.basis_targets, big_m, 1, kNaN);
  md.used = used;
}

double logistic(double x) { return 0.5 * (1.0 + std::tanh(0.5 * x)); }

std::vector<double> outputs_at(const Model& md) {
  std::vector<double> y(kCases);
  for (int i = 0; i < kCases; ++i) {
    double a = 0.0;
    for (int k = 0; k < md.phi.cols; ++k) a += md.phi.data[i + kCases * k] * md.mu.data[k];
    y[i] = logistic(a);
  }
  return y;
}

TEST(FullStatisticsBernoulli, AgreesWithDefinitionsAtTheMode) {
  struct Case {
    const char* what;
    std::vector<int> used;
    std::vector<double> alpha, mu0;
  };
  const Case cases[] = {{"one member", {1}, {0.8}, {0.0}},
                        {"two members out of column order", {3, 0}, {0.5, 2.0}, {0.0, 0.0}},
                        {"three members", {2, 0, 3}, {0.4, 1.1, 0.9}, {0.3, -0.1, 0.2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model md;
    bernoulli_model(md, c.used, c.alpha, c.mu0);
    const int m = static_cast<int>(c.used.size());
    ASSERT_EQ(md.run(), 0);
    EXPECT_EQ(console::text(), "");
    ASSERT_EQ(md.mu.rows, m);

    const std::vector<double> y = outputs_at(md);
    std::vector<double> curvature(kCases);
    double data_likelihood = 0.0;
    for (int i = 0; i < kCases; ++i) {
      curvature[i] = y[i] * (1 - y[i]);
      data_likelihood += kLabels[i] == 1 ? std::log(y[i]) : std::log1p(-y[i]);
    }
    // mu is the mode: the gradient Phi'(t - y) - alpha mu vanishes.
    for (int k = 0; k < m; ++k) {
      double g = -c.alpha[k] * md.mu.data[k];
      for (int i = 0; i < kCases; ++i) g += md.phi.data[i + kCases * k] * (kLabels[i] - y[i]);
      EXPECT_LE(std::fabs(g), 1e-6 + 1e-12);
    }
    // beta holds the curvature weights at that mode (logistic forms differ
    // by a few ulp).
    expect_matrix(md.beta, kCases, 1, curvature, 1e-15, "beta");
    const Reference r = reference(false, values(md.phi), kBasis, kLabels, c.alpha, c.used,
                                  curvature, values(md.mu), y, data_likelihood);
    expect_reference(md, r, m, 4);
  }
}

TEST(FullStatisticsBernoulli, FailedModeSearchStillWritesEverything) {
  // alpha = -5 makes the Hessian negative at the first step of the search.
  Model md;
  bernoulli_model(md, {0}, {-5.0}, {0.4});
  md.log_ml = 777.0;
  EXPECT_EQ(md.run(), 1);
  // The search's own warning, and nothing more from the statistics.
  EXPECT_EQ(console::text(), "***Warning ** Ill conditioned Hessian (1.000000)\n");
  EXPECT_EQ(values(md.mu), std::vector<double>{0.4});

  // Quantities that do not depend on the failed factor, from definitions at
  // the unchanged weights.
  const std::vector<double> y = outputs_at(md);
  std::vector<double> curvature(kCases), b_phi(kCases), residual(kCases);
  for (int i = 0; i < kCases; ++i) {
    curvature[i] = y[i] * (1 - y[i]);
    b_phi[i] = kBasis[i] * curvature[i];
    residual[i] = kLabels[i] - y[i];
  }
  expect_matrix(md.beta, kCases, 1, curvature, 1e-15, "beta");
  expect_matrix(md.basis_b_phi, 4, 1, cross(kBasis, b_phi, kCases, 4, 1), kTol, "basis_b_phi");
  expect_matrix(md.big_q, 4, 1, cross(kBasis, residual, kCases, 4, 1), kTol, "big_q");

  // The rest is written on whatever factor the search left; whatever it is,
  // the statistics are consistent with the sigma that came out.
  ASSERT_EQ(md.sigma.rows, 1);
  ASSERT_EQ(md.sigma.cols, 1);
  const double sigma = md.sigma.data[0];
  ASSERT_TRUE(std::isfinite(sigma));
  expect_matrix(md.gamma, 1, 1, {1 + 5.0 * sigma}, kTol, "gamma");
  ASSERT_EQ(md.big_s.rows, 4);
  ASSERT_EQ(md.small_s.rows, 4);
  ASSERT_EQ(md.small_q.rows, 4);
  ASSERT_EQ(md.relevance.rows, 4);
  for (int c = 0; c < 4; ++c) {
    double own = 0.0;
    for (int i = 0; i < kCases; ++i)
      own += curvature[i] * kBasis[i + kCases * c] * kBasis[i + kCases * c];
    const double bbp = md.basis_b_phi.data[c];
    EXPECT_NEAR(md.big_s.data[c], own - bbp * bbp * sigma, kTol) << c;
    const double s = md.big_s.data[c], q = md.big_q.data[c];
    const double expect_s = c == 0 ? -5.0 * s / (-5.0 - s) : s;
    const double expect_q = c == 0 ? -5.0 * q / (-5.0 - s) : q;
    EXPECT_NEAR(md.small_s.data[c], expect_s, kTol) << c;
    EXPECT_NEAR(md.small_q.data[c], expect_q, kTol) << c;
    EXPECT_NEAR(md.relevance.data[c], expect_q * expect_q - expect_s, kTol) << c;
  }
  // A failed search has no log likelihood, so neither has the model.
  EXPECT_TRUE(std::isnan(md.log_ml));
}

TEST(FullStatistics, OtherLikelihoodCodesAreRefused) {
  // Nothing defines outputs for them; the call writes nothing.
  Model md;
  bernoulli_model(md, {0}, {1.0}, {0.4});
  md.likelihood = 2;
  md.log_ml = 777.0;
  EXPECT_EQ(md.run(), 1);
  EXPECT_EQ(md.log_ml, 777.0);
  EXPECT_EQ(values(md.mu), std::vector<double>{0.4});
  for (const matrix* a : {&md.beta, &md.sigma, &md.relevance, &md.big_s, &md.gamma})
    for (double v : values(*a)) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
