// The likelihoods' tables, the logistic likelihood and the posterior-mode
// search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "likelihood.h"
#include "statistics.h"
#include "test_util.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Independent evaluation of the logistic model, written differently from the
// library (tanh form, explicit loops), for checking the search's results.

struct Problem {
  int n, m;
  std::vector<double> phi;  // column-major n x m
  std::vector<double> targets, alpha, mu0;
};

double logistic(double x) { return 0.5 * (1.0 + std::tanh(0.5 * x)); }

std::vector<double> outputs_at(const Problem& p, const std::vector<double>& w) {
  std::vector<double> y(p.n);
  for (int i = 0; i < p.n; ++i) {
    double a = 0.0;
    for (int k = 0; k < p.m; ++k) a += p.phi[i + p.n * k] * w[k];
    y[i] = logistic(a);
  }
  return y;
}

double data_error_at(const Problem& p, const std::vector<double>& w) {
  const std::vector<double> y = outputs_at(p, w);
  double e = 0.0;
  for (int i = 0; i < p.n; ++i)
    e -= p.targets[i] == 1.0 ? std::log(y[i]) : std::log1p(-y[i]);
  return e;
}

std::vector<double> gradient_at(const Problem& p, const std::vector<double>& w) {
  const std::vector<double> y = outputs_at(p, w);
  std::vector<double> g(p.m);
  for (int k = 0; k < p.m; ++k) {
    g[k] = -p.alpha[k] * w[k];
    for (int i = 0; i < p.n; ++i) g[k] += p.phi[i + p.n * k] * (p.targets[i] - y[i]);
  }
  return g;
}

std::vector<double> hessian_at(const Problem& p, const std::vector<double>& w) {
  const std::vector<double> y = outputs_at(p, w);
  std::vector<double> h(p.m * p.m, 0.0);
  for (int k = 0; k < p.m; ++k)
    for (int l = 0; l < p.m; ++l) {
      for (int i = 0; i < p.n; ++i)
        h[k + p.m * l] += p.phi[i + p.n * k] * p.phi[i + p.n * l] * y[i] * (1 - y[i]);
      if (k == l) h[k + p.m * l] += p.alpha[k];
    }
  return h;
}

// Solves the m x m system h x = b by Gaussian elimination with pivoting.
std::vector<double> solve(std::vector<double> h, std::vector<double> b, int m) {
  for (int c = 0; c < m; ++c) {
    int piv = c;
    for (int r = c + 1; r < m; ++r)
      if (std::fabs(h[r + m * c]) > std::fabs(h[piv + m * c])) piv = r;
    for (int j = 0; j < m; ++j) std::swap(h[c + m * j], h[piv + m * j]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < m; ++r) {
      const double f = h[r + m * c] / h[c + m * c];
      for (int j = c; j < m; ++j) h[r + m * j] -= f * h[c + m * j];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(m);
  for (int r = m - 1; r >= 0; --r) {
    double s = b[r];
    for (int j = r + 1; j < m; ++j) s -= h[r + m * j] * x[j];
    x[r] = s / h[r + m * r];
  }
  return x;
}

// U'U against an expected symmetric matrix, and exact zeros below the
// diagonal of U.
void expect_factor_of(const matrix& u, const std::vector<double>& h, int m) {
  ASSERT_EQ(u.rows, m);
  ASSERT_EQ(u.cols, m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      if (i > j) EXPECT_EQ(u.data[i + m * j], 0.0);
      double utu = 0.0;
      for (int k = 0; k < m; ++k) utu += u.data[k + m * i] * u.data[k + m * j];
      EXPECT_NEAR(utu, h[i + m * j], 1e-12 * (1 + std::fabs(h[i + m * j])));
    }
}

// beta_n = y_n (1 - y_n) at the given weights. The library's and the test's
// logistic forms differ by a few ulp, hence the tolerance.
void expect_curvature_at(const matrix& beta, const Problem& p,
                         const std::vector<double>& w) {
  const std::vector<double> y = outputs_at(p, w);
  ASSERT_EQ(beta.size(), static_cast<std::size_t>(p.n));
  for (int i = 0; i < p.n; ++i) EXPECT_NEAR(beta.data[i], y[i] * (1 - y[i]), 1e-15);
}

// ---------------------------------------------------------------------------

TEST(Sigmoid, ExactFormSaturationAndLayout) {
  // 2 x 3 so that a transposed or mis-strided loop would misplace values.
  const matrix a = make(2, 3, {0.0, 2.0, 36.7, 36.74, -709.0, -709.8});
  matrix y = make(1, 1, {99});
  Sigmoid(a, y);
  ASSERT_EQ(y.rows, 2);
  ASSERT_EQ(y.cols, 3);
  for (std::size_t k = 0; k < a.size(); ++k)
    EXPECT_EQ(y.data[k], 1.0 / (std::exp(-a.data[k]) + 1.0)) << "element " << k;
  EXPECT_EQ(y.data[0], 0.5);
  EXPECT_LT(y.data[2], 1.0);  // exp(-36.7) is still above 2^-53
  EXPECT_EQ(y.data[3], 1.0);
  EXPECT_GT(y.data[4], 0.0);  // exp(709) is still finite
  EXPECT_EQ(y.data[5], 0.0);

  const matrix empty(0, 3);
  Sigmoid(empty, y);
  EXPECT_EQ(y.rows, 0);
  EXPECT_EQ(y.cols, 3);
}

TEST(DataError, SaturationTable) {
  struct Case {
    const char* what;
    std::vector<double> activations, targets;
    double expected;  // NaN: expect NaN
  };
  const double ln2 = std::log(2.0);
  const Case cases[] = {
      {"saturated 1 against label 0", {40}, {0}, kInf},
      {"saturated 1 against label 1", {40}, {1}, 0.0},
      {"saturated 0 against label 1", {-800}, {1}, kInf},
      {"saturated 0 against label 0", {-800}, {0}, 0.0},
      {"saturated 1, label between", {40}, {0.5}, 0.0},
      {"saturated 0, label between", {-800}, {0.5}, 0.0},
      {"even odds, label 0", {0}, {0}, ln2},
      {"even odds, label 1", {0}, {1}, ln2},
      {"two cases", {0, 2}, {0, 1}, ln2 + std::log1p(std::exp(-2.0))},
      {"finite case then contradiction", {1, 40}, {1, 0}, kInf},
      // The early return drops the partial sum, NaN included.
      {"NaN case then contradiction", {kNaN, 40}, {0, 0}, kInf},
      {"NaN activation", {kNaN}, {0}, kNaN},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.targets.size());
    const matrix a = make(n, 1, c.activations);
    const matrix t = make(n, 1, c.targets);
    matrix y;
    const double e = DataError(velbrook::code_of(velbrook::likelihood::bernoulli), a, t, y);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(e)) << c.what;
    } else if (std::isinf(c.expected) || c.expected == 0.0) {
      EXPECT_EQ(e, c.expected) << c.what;
    } else {
      // Reference formed with log1p: a few ulp apart at most.
      EXPECT_NEAR(e, c.expected, 4e-16 * c.expected) << c.what;
    }
    ASSERT_EQ(y.rows, n) << c.what;
    for (int i = 0; i < n; ++i)
      if (!std::isnan(c.activations[i]))
        EXPECT_EQ(y.data[i], 1.0 / (std::exp(-c.activations[i]) + 1.0)) << c.what;
  }
}

TEST(DataError, OtherCodesAndEmptyTargets) {
  const matrix a = make(2, 1, {0.0, 2.0});
  const matrix t = make(2, 1, {0, 1});
  for (int code : {velbrook::code_of(velbrook::likelihood::gaussian), 2, -1}) {
    matrix y = make(1, 3, {7, 8, 9});
    EXPECT_EQ(DataError(code, a, t, y), 0.0) << "code " << code;
    EXPECT_EQ(y.rows, 1);
    EXPECT_EQ(y.cols, 3);
    EXPECT_EQ(values(y), (std::vector<double>{7, 8, 9}));
  }
  // No targets: nothing to sum, but the outputs are still computed.
  const matrix none(0, 1);
  matrix y;
  EXPECT_EQ(DataError(velbrook::code_of(velbrook::likelihood::bernoulli), a, none, y), 0.0);
  ASSERT_EQ(y.rows, 2);
  EXPECT_EQ(y.data[0], 0.5);
  EXPECT_EQ(y.data[1], 1.0 / (std::exp(-2.0) + 1.0));
}

// ---------------------------------------------------------------------------

struct ModeRun {
  matrix factor = filled(3, 1, 42.0);  // sentinel shape and value
  matrix beta;
  matrix mu;
  double data_likelihood = 123.0;
  int status = -1;
};

void run_mode(const Problem& p, int iteration_limit, ModeRun& r) {
  const matrix phi = make(p.n, p.m, p.phi);
  const matrix t = make(p.n, 1, p.targets);
  const matrix alpha = make(p.m, 1, p.alpha);
  r.beta.reset(p.n, 1);
  for (int i = 0; i < p.n; ++i) r.beta.data[i] = kNaN;
  r.mu.reset(p.m, 1);
  for (int k = 0; k < p.m; ++k) r.mu.data[k] = p.mu0[k];
  console::clear();
  r.status = PosteriorMode(r.factor, phi, r.beta, t, alpha, r.mu, iteration_limit,
                           velbrook::code_of(velbrook::likelihood::bernoulli), r.data_likelihood);
}

// Overlapping classes: the likelihood alone has a finite maximum.
const Problem kOneMember = {6, 1, {0.9, 0.1, 0.5, 0.8, 0.3, 0.6},
                            {1, 0, 0, 1, 1, 0}, {0.5}, {0.0}};
const Problem kTwoMembers = {
    6, 2, {0.9, 0.1, 0.5, 0.8, 0.3, 0.6, 0.2, 0.7, 0.4, 0.1, 0.9, 0.5},
    {1, 0, 0, 1, 1, 0}, {0.3, 1.5}, {0.1, -0.2}};
// Separable (label 1 exactly where the first column exceeds the second): only
// the prior keeps the weights finite, and the search has to walk far.
const Problem kSeparable = {
    5, 3, {0.9, 0.2, 0.7, 0.1, 0.6, 0.1, 0.8, 0.3, 0.9, 0.2, 0.5, 0.5, 0.5, 0.5, 0.5},
    {1, 0, 1, 0, 1}, {0.05, 0.05, 0.1}, {0.0, 0.0, 0.0}};

TEST(PosteriorMode, ConvergesToTheMode) {
  struct Case { const char* what; const Problem* p; };
  const Case cases[] = {{"one member (scalar step)", &kOneMember},
                        {"two members", &kTwoMembers},
                        {"three members, separable", &kSeparable}};
  for (const Case& c : cases) {
    const Problem& p = *c.p;
    ModeRun r;
  run_mode(p, 25, r);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(console::text(), "") << c.what;
    ASSERT_EQ(r.mu.rows, p.m);
    ASSERT_EQ(r.mu.cols, 1);
    const std::vector<double> w = values(r.mu);
    // The search stops on its own gradient; an independent evaluation agrees
    // to rounding (sums of a few O(1) terms).
    for (double gk : gradient_at(p, w)) EXPECT_LE(std::fabs(gk), 1e-6 + 1e-12) << c.what;
    // On convergence, factor and curvature belong to the returned weights.
    expect_factor_of(r.factor, hessian_at(p, w), p.m);
    expect_curvature_at(r.beta, p, w);
    EXPECT_NEAR(r.data_likelihood, -data_error_at(p, w), 1e-12) << c.what;
  }
}

TEST(PosteriorMode, StartAtTheModeTakesNoStep) {
  ModeRun first;
  run_mode(kTwoMembers, 25, first);
  ASSERT_EQ(first.status, 0);
  Problem again = kTwoMembers;
  again.mu0 = values(first.mu);
  ModeRun r;
  run_mode(again, 25, r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(values(r.mu), again.mu0);  // bit for bit
  expect_factor_of(r.factor, hessian_at(again, again.mu0), again.m);
  expect_curvature_at(r.beta, again, again.mu0);
  EXPECT_EQ(r.data_likelihood, first.data_likelihood);
}

TEST(PosteriorMode, IterationLimitZeroOnlyEvaluates) {
  ModeRun r;
  run_mode(kTwoMembers, 0, r);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.data_likelihood, -data_error_at(kTwoMembers, kTwoMembers.mu0), 1e-12);
  EXPECT_EQ(values(r.mu), kTwoMembers.mu0);
  EXPECT_EQ(r.factor.rows, 3);
  EXPECT_EQ(r.factor.cols, 1);
  EXPECT_EQ(values(r.factor), std::vector<double>(3, 42.0));
  for (double b : values(r.beta)) EXPECT_TRUE(std::isnan(b));
  EXPECT_EQ(console::text(), "");
}

TEST(PosteriorMode, IterationLimitOneTakesOneFullNewtonStep) {
  // Scalar step and the two triangular solves.
  for (const Problem* problem : {&kOneMember, &kTwoMembers}) {
    const Problem& p = *problem;
    SCOPED_TRACE(p.m);
    ModeRun r;
    run_mode(p, 1, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(console::text(), "");
    // From these starts the full step lowers the objective, so lambda = 1.
    const std::vector<double> step = solve(hessian_at(p, p.mu0), gradient_at(p, p.mu0), p.m);
    std::vector<double> expected(p.m);
    for (int k = 0; k < p.m; ++k) {
      expected[k] = p.mu0[k] + step[k];
      EXPECT_NEAR(r.mu.data[k], expected[k], 1e-12);
    }
    // The step was not converged: one more would still move the weights.
    double largest = 0.0;
    for (double gk : gradient_at(p, expected)) largest = std::max(largest, std::fabs(gk));
    EXPECT_GT(largest, 1e-6);
    // The log likelihood is that of the new weights; factor and curvature
    // are still those of the start, formed before the step.
    EXPECT_NEAR(r.data_likelihood, -data_error_at(p, expected), 1e-12);
    expect_factor_of(r.factor, hessian_at(p, p.mu0), p.m);
    expect_curvature_at(r.beta, p, p.mu0);
  }
}

TEST(PosteriorMode, ObjectiveFallsWithEveryIteration) {
  // Far on the wrong side of a non-separable pair, the Newton steps overshoot
  // back and forth (-100, 10, -6.9, 1.1, ...). Each accepted point must beat
  // the previous accepted point, not merely the start, so the objective after
  // k iterations falls strictly with k until the search converges.
  const Problem p = {2, 1, {1.0, 0.7}, {1, 0}, {0.1}, {-100.0}};
  double previous = std::numeric_limits<double>::infinity();
  for (int limit = 1; limit <= 6; ++limit) {
    ModeRun r;
    run_mode(p, limit, r);
    ASSERT_EQ(r.status, 0) << limit;
    EXPECT_EQ(console::text(), "") << limit;
    const double w = r.mu.data[0];
    const double objective = data_error_at(p, {w}) + 0.5 * p.alpha[0] * w * w;
    EXPECT_LT(objective, previous) << "after " << limit << " iterations";
    previous = objective;
  }
}

TEST(PosteriorMode, BackOffLimit) {
  // The first case sits far on the wrong side (activation 30, label 0) with a
  // tiny prior precision, so the Hessian is tiny and the Newton step of
  // about -1e7 overshoots: even at 1/128 of it the prior penalty (~290)
  // exceeds the start's objective (~31). The small second column keeps the
  // data error of the trials finite and different for every lambda.
  const Problem p = {2, 1, {1.0, 1e-4}, {0, 0}, {1e-7}, {30.0}};
  ModeRun r;
  run_mode(p, 25, r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console::text(), "PM stopping due to back-off limit\n");
  EXPECT_EQ(r.mu.data[0], 30.0);

  const double s = gradient_at(p, p.mu0)[0] / hessian_at(p, p.mu0)[0];
  const double last = -data_error_at(p, {30.0 + s / 128});
  const double before = -data_error_at(p, {30.0 + s / 64});
  // The two candidates differ by three orders of magnitude. The tolerance
  // covers the curvature of the saturated case, y (1 - y) with 1 - y ~ 1e-13,
  // which either logistic form knows only to ~1e-3 relative: that moves H,
  // and so the trial's activation, by ~1e-9 relative, and its error by ~1e-8.
  EXPECT_NEAR(r.data_likelihood, last, 1e-6 * std::fabs(last));
  EXPECT_GT(std::fabs(last - before), 1e-3 * std::fabs(last));
  expect_factor_of(r.factor, hessian_at(p, p.mu0), 1);
  expect_curvature_at(r.beta, p, p.mu0);
}

TEST(PosteriorMode, GradientThresholdIsInclusive) {
  // One case, label 1, start at 0: y = 0.5 exactly and g = phi / 2, so a
  // column of 2e-6 gives |g| = 1e-6 to the last bit.
  struct Case { double phi; bool converged; };
  const Case cases[] = {{2e-6, true}, {2.00000002e-6, false}};
  for (const Case& c : cases) {
    const Problem p = {1, 1, {c.phi}, {1}, {1.0}, {0.0}};
    ModeRun r;
    run_mode(p, 25, r);
    EXPECT_EQ(r.status, 0) << c.phi;
    if (c.converged)
      EXPECT_EQ(r.mu.data[0], 0.0) << c.phi;
    else
      EXPECT_GT(r.mu.data[0], 0.0) << c.phi;
  }
}

TEST(PosteriorMode, TrialThatTiesTheObjectiveIsRejected) {
  // A huge prior precision makes every step (about 1e-300) too small to
  // change the output or the penalty: each trial's objective equals the
  // start's bit for bit, and a tie is no improvement.
  const Problem p = {3, 1, {0.5, 0.3, 0.8}, {1, 0, 1}, {1e300}, {0.0}};
  ModeRun r;
  run_mode(p, 25, r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console::text(), "PM stopping due to back-off limit\n");
  EXPECT_EQ(r.mu.data[0], 0.0);
  EXPECT_EQ(r.data_likelihood, -3 * std::log(2.0));
}

TEST(PosteriorMode, HessianFailureReportsOrderOfMinor) {
  struct Case { const char* what; Problem p; const char* message; };
  const Case cases[] = {
      {"first minor", {4, 1, {0.5, 0.5, 0.5, 0.5}, {1, 0, 1, 0}, {-5.0}, {0.2}},
       "***Warning ** Ill conditioned Hessian (1.000000)\n"},
      {"second minor",
       {4, 2, {0.5, 0.5, 0.5, 0.5, 0.1, 0.9, 0.3, 0.2}, {1, 0, 1, 0}, {1.0, -5.0}, {0.2, 0.1}},
       "***Warning ** Ill conditioned Hessian (2.000000)\n"},
  };
  for (const Case& c : cases) {
    ModeRun r;
  run_mode(c.p, 25, r);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(console::text(), c.message) << c.what;
    EXPECT_EQ(r.data_likelihood, 123.0) << c.what;  // not written
    EXPECT_EQ(values(r.mu), c.p.mu0) << c.what;
    expect_curvature_at(r.beta, c.p, c.p.mu0);  // written before the factorisation
    EXPECT_EQ(r.factor.rows, c.p.m) << c.what;
  }
}

TEST(PosteriorMode, OtherLikelihoodCodesAreRefused) {
  // No data term exists for them; nothing is written.
  const Problem& p = kTwoMembers;
  const matrix phi = make(p.n, p.m, p.phi);
  const matrix t = make(p.n, 1, p.targets);
  const matrix alpha = make(p.m, 1, p.alpha);
  for (int code : {velbrook::code_of(velbrook::likelihood::gaussian), 2}) {
    matrix factor = filled(3, 1, 42.0);
    matrix beta = filled(p.n, 1, 7.0);
    matrix mu = make(p.m, 1, p.mu0);
    double data_likelihood = 123.0;
    EXPECT_EQ(PosteriorMode(factor, phi, beta, t, alpha, mu, 25, code, data_likelihood), 1);
    EXPECT_EQ(values(factor), std::vector<double>(3, 42.0));
    EXPECT_EQ(values(beta), std::vector<double>(p.n, 7.0));
    EXPECT_EQ(values(mu), p.mu0);
    EXPECT_EQ(data_likelihood, 123.0);
  }
}

// ---------------------------------------------------------------------------
// The tables: whatever the training driver and the statistics call through a
// table must be there for its kind of posterior, since they call it without
// a test (a table that misses one fails at its first run, not here).

TEST(Likelihoods, EveryTableHasWhatItsKindIsCalledFor) {
  int found = 0;
  for (int code = -4; code <= 32; ++code) {
    const likelihood_ops* l = likelihood_of(code);
    if (!l) continue;
    ++found;
    SCOPED_TRACE(l->name);
    EXPECT_EQ(l->code, code);
    EXPECT_TRUE(l->map_targets && l->start && l->statistics);
    if (l->closed_form) {
      // The rank-one updates read a 1 x 1 noise precision that the run
      // re-estimates.
      EXPECT_TRUE(has_noise(*l));
    } else {
      // fullstatistics goes through the mode search.
      EXPECT_TRUE(l->outputs && l->data_error && l->curvature);
    }
  }
  EXPECT_GE(found, 2);
  ASSERT_NE(likelihood_of(velbrook::code_of(velbrook::likelihood::gaussian)), nullptr);
  ASSERT_NE(likelihood_of(velbrook::code_of(velbrook::likelihood::bernoulli)), nullptr);
  EXPECT_STREQ(likelihood_of(velbrook::code_of(velbrook::likelihood::gaussian))->name,
               "Gaussian");
  EXPECT_STREQ(likelihood_of(velbrook::code_of(velbrook::likelihood::bernoulli))->name,
               "Bernoulli");
}

// The list that the entry points' message on a bad code shows, and its cut at
// a short buffer (always terminated, nothing written past it).
TEST(Likelihoods, DescriptionAndItsCut) {
  struct Row {
    std::size_t size;
    const char* expected;
  } rows[] = {{64, "0 (Gaussian) or 1 (Bernoulli)"},
              {30, "0 (Gaussian) or 1 (Bernoulli)"},
              {29, "0 (Gaussian) or 1 (Bernoulli"},
              {14, "0 (Gaussian) "},
              {8, "0 (Gaus"},
              {1, ""}};
  for (const Row& r : rows) {
    char text[66];
    std::memset(text, 'x', sizeof text);
    describe_likelihoods(text + 1, r.size);
    EXPECT_STREQ(text + 1, r.expected) << "size " << r.size;
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(text[1 + r.size], 'x') << "size " << r.size;
  }
}

}  // namespace
