// Case weights of the training run (case_weights.h, run_options): a case of
// weight k must count as k copies of it. Each test sets a weighted run or
// statistic against the same one on rows repeated k times (weight 0: the row
// left out, its column kept), on the same columns, and checks that the
// weighted arithmetic leaves the unweighted one alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "statistics.h"
#include "test_util.h"
#include "training.h"

using namespace training;

namespace {

const int kBernoulli = velbrook::code_of(velbrook::likelihood::bernoulli);

// A small basis with some structure: a Gaussian kernel of N points on a line
// against M centres (N x M, column-major), and its targets, 0/1 labels of a
// noisy threshold or a noisy smooth curve.
struct problem {
  int n, m;
  std::vector<double> basis, targets;
};

problem make_problem(int n, bool labels, std::uint64_t seed) {
  lcg g{seed};
  std::vector<double> points(n);
  for (double& p : points) p = 4.0 * g.next();
  problem p{n, n, std::vector<double>(static_cast<std::size_t>(n) * n), std::vector<double>(n)};
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double d = points[i] - points[j];
      p.basis[i + static_cast<std::size_t>(n) * j] = std::exp(-d * d);
    }
  for (int i = 0; i < n; ++i) {
    const double noise = g.next() - 0.5;
    p.targets[i] = labels ? (points[i] + 1.5 * noise > 2.0 ? 1.0 : 0.0)
                          : std::sin(1.5 * points[i]) + 0.3 * noise;
  }
  return p;
}

// The problem's rows repeated weights[i] times (whole weights), every column
// kept.
problem expand(const problem& p, const std::vector<double>& weights) {
  std::vector<int> rows;
  for (int i = 0; i < p.n; ++i)
    for (int k = 0; k < static_cast<int>(weights[i]); ++k) rows.push_back(i);
  problem e{static_cast<int>(rows.size()), p.m, {}, {}};
  e.basis.resize(static_cast<std::size_t>(e.n) * p.m);
  for (int j = 0; j < p.m; ++j)
    for (int r = 0; r < e.n; ++r)
      e.basis[r + static_cast<std::size_t>(e.n) * j] =
          p.basis[rows[r] + static_cast<std::size_t>(p.n) * j];
  for (int r = 0; r < e.n; ++r) e.targets.push_back(p.targets[rows[r]]);
  return e;
}

run_outcome run(const problem& p, likelihood kind, const std::vector<double>* weights) {
  run_options options;
  options.products.vector_products = true;  // as the .Call entry runs
  if (weights) options.case_weights = weights->data();
  return train(p.basis.data(), p.targets.data(), p.n, p.m, 200, kind, 0.3, 0.01, nullptr,
               nullptr, options);
}

void expect_same_model(const run_outcome& a, const run_outcome& b, bool noise,
                       const std::string& what) {
  ASSERT_TRUE(a.report.ok()) << what << ": " << a.report.message;
  ASSERT_TRUE(b.report.ok()) << what << ": " << b.report.message;
  ASSERT_EQ(a.model.used, b.model.used) << what;
  for (std::size_t k = 0; k < a.model.weights.size(); ++k) {
    const double scale = std::fabs(b.model.weights[k]) + 1.0;
    EXPECT_NEAR(a.model.weights[k], b.model.weights[k], 1e-7 * scale) << what << ", weight " << k;
    EXPECT_NEAR(a.model.alpha[k] / b.model.alpha[k], 1.0, 1e-6) << what << ", alpha " << k;
  }
  EXPECT_NEAR(a.report.log_ml, b.report.log_ml, 1e-7 * (std::fabs(b.report.log_ml) + 1.0))
      << what;
  if (noise) EXPECT_NEAR(a.report.beta / b.report.beta, 1.0, 1e-7) << what;
}

}  // namespace

TEST(CaseWeights, WholeWeightsTrainAsRepeatedRows) {
  struct row {
    const char* what;
    bool labels;
    std::vector<double> (*weights)(int n);
  };
  const row rows[] = {
      {"Gaussian, every case twice", false,
       [](int n) { return std::vector<double>(n, 2.0); }},
      {"Bernoulli, every case twice", true,
       [](int n) { return std::vector<double>(n, 2.0); }},
      // Weights 0 to 3: cases left out, once, or repeated, in one run.
      {"Gaussian, weights 0 to 3", false,
       [](int n) {
         std::vector<double> w(n);
         for (int i = 0; i < n; ++i) w[i] = (i * 7) % 4;
         return w;
       }},
      {"Bernoulli, weights 0 to 3", true,
       [](int n) {
         std::vector<double> w(n);
         for (int i = 0; i < n; ++i) w[i] = (i * 5) % 4;
         return w;
       }},
  };
  for (const row& r : rows) {
    const problem p = make_problem(30, r.labels, 17);
    const std::vector<double> w = r.weights(p.n);
    const likelihood kind = r.labels ? likelihood::bernoulli : likelihood::gaussian;
    const run_outcome weighted = run(p, kind, &w);
    const run_outcome repeated = run(expand(p, w), kind, nullptr);
    expect_same_model(weighted, repeated, !r.labels, r.what);
  }
}

TEST(CaseWeights, UnitWeightsTrainTheUnweightedModel) {
  // Weight 1 everywhere multiplies by 1 and sums the same terms; only the
  // Gaussian's target variance is formed another way, and it caps the noise
  // precision only far from here.
  for (bool labels : {false, true}) {
    const problem p = make_problem(25, labels, 3);
    const std::vector<double> ones(p.n, 1.0);
    const likelihood kind = labels ? likelihood::bernoulli : likelihood::gaussian;
    const run_outcome weighted = run(p, kind, &ones);
    const run_outcome plain = run(p, kind, nullptr);
    expect_same_model(weighted, plain, !labels, labels ? "Bernoulli" : "Gaussian");
    if (labels) {
      EXPECT_EQ(weighted.model.weights, plain.model.weights);
      EXPECT_EQ(weighted.report.log_ml, plain.report.log_ml);
    }
  }
}

TEST(CaseWeights, ScaledWeightsAreMoreData) {
  // Doubling every weight is not a change of units: it doubles the evidence
  // of the data against the prior, so the fit differs from the unweighted
  // one, as a fit on twice the cases does.
  const problem p = make_problem(30, true, 17);
  const std::vector<double> twos(p.n, 2.0);
  const run_outcome doubled = run(p, likelihood::bernoulli, &twos);
  const run_outcome plain = run(p, likelihood::bernoulli, nullptr);
  ASSERT_TRUE(doubled.report.ok());
  ASSERT_TRUE(plain.report.ok());
  EXPECT_GT(std::fabs(doubled.report.log_ml - plain.report.log_ml), 1.0);
}

TEST(CaseWeights, DataErrorWeighsEachTerm) {
  const matrix a = make(4, 1, {0.3, -1.2, 2.0, 50.0});
  const matrix t = make(4, 1, {1, 0, 0, 0});
  matrix y;
  // Case 4 contradicts an output saturated at 1: infinite unweighted, left
  // out entirely at weight 0.
  EXPECT_EQ(DataError(kBernoulli, a, t, y), std::numeric_limits<double>::infinity());
  const std::vector<double> w = {2.0, 0.5, 3.0, 0.0};
  const double e = DataError(kBernoulli, a, t, y, w.data());
  const double expected = -2.0 * std::log(1.0 / (1.0 + std::exp(-0.3))) -
                          0.5 * std::log(1.0 - 1.0 / (1.0 + std::exp(1.2))) -
                          3.0 * std::log(1.0 - 1.0 / (1.0 + std::exp(-2.0)));
  EXPECT_NEAR(e, expected, 1e-14);
  // A weighted case that contradicts its saturated output still has zero
  // probability.
  const std::vector<double> small = {1.0, 1.0, 1.0, 1e-3};
  EXPECT_EQ(DataError(kBernoulli, a, t, y, small.data()),
            std::numeric_limits<double>::infinity());
}

TEST(CaseWeights, PosteriorModeOfWeightsIsThatOfRepeatedRows) {
  // Two members on six cases; weights 1, 2, 0, 3, 1, 2 against the rows
  // repeated so: the same mode, curvature sums and log likelihood.
  const std::vector<double> w = {1, 2, 0, 3, 1, 2};
  const std::vector<double> phi_values = {0.2, -0.5, 0.9, 0.1, -0.3, 0.6,
                                          1.0, 0.4, -0.2, -0.7, 0.5, 0.3};
  const std::vector<double> labels = {1, 0, 1, 1, 0, 1};
  problem p{6, 2, phi_values, labels};
  const problem e = expand(p, w);
  const matrix phi = make(6, 2, phi_values), t = make(6, 1, labels);
  const matrix phi_e = make(e.n, 2, e.basis), t_e = make(e.n, 1, e.targets);
  const matrix alpha = make(2, 1, {0.5, 2.0});
  case_weights weights;
  weights.values = w.data();
  weights.total = 9.0;
  matrix factor, factor_e, beta(6, 1), beta_e(e.n, 1);
  matrix mu = make(2, 1, {0, 0}), mu_e = make(2, 1, {0, 0});
  double data_likelihood = 0.0, data_likelihood_e = 0.0;
  ASSERT_EQ(PosteriorMode(factor, phi, beta, t, alpha, mu, 25, kBernoulli, data_likelihood,
                          product_options{}, weights),
            0);
  ASSERT_EQ(PosteriorMode(factor_e, phi_e, beta_e, t_e, alpha, mu_e, 25, kBernoulli,
                          data_likelihood_e),
            0);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(mu.data[k], mu_e.data[k], 1e-10) << k;
  EXPECT_NEAR(data_likelihood, data_likelihood_e, 1e-12);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(factor.data[k], factor_e.data[k], 1e-10) << k;
  // The weight-0 case carries no curvature.
  EXPECT_EQ(beta.data[2], 0.0);
}

TEST(CaseWeights, ColumnsOfWeightZeroCasesOnlyNeverEnter) {
  // Column 0 is nonzero on the weight-0 case alone and aligns perfectly
  // with its label; weighted, it has no data behind it and is never chosen.
  const int n = 8, m = 3;
  std::vector<double> basis(n * m, 0.0);
  basis[0] = 1.0;  // column 0: case 0 only
  for (int i = 0; i < n; ++i) {
    basis[i + n] = i % 2 ? 1.0 : 0.2;
    basis[i + 2 * n] = 0.1 * (i + 1);
  }
  const std::vector<double> targets = {1, 1, 0, 1, 0, 1, 0, 1};
  std::vector<double> w(n, 1.0);
  w[0] = 0.0;
  problem p{n, m, basis, targets};
  const run_outcome weighted = run(p, likelihood::bernoulli, &w);
  ASSERT_TRUE(weighted.report.ok()) << weighted.report.message;
  for (int used : weighted.model.used) EXPECT_NE(used, 0);
}
