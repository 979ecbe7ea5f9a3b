// Whole training runs and the end of an iteration: argument checks, storage
// exhaustion, the console trace, the Gaussian noise schedule and the
// withdrawal of a termination, the failure exits and the action summary.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_stub.h"
#include "problems.h"
#include "run_support.h"
#include "trace.h"
#include "training.h"
#include "velbrook.h"
#include "test_util.h"

using namespace training;

namespace {

std::string format(const char* fmt, double value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, fmt, value);
  return buffer;
}

using outputs = buffered_run;

void call_initial(const problem& p, outputs& out, int max_iterations, int likelihood,
                  double noise_std, double min_delta_log_alpha) {
  initial(p.basis.data(), p.targets.data(), &p.n, &p.m, out.used.data(),
          out.weights.data(), &max_iterations, &likelihood, &noise_std,
          &min_delta_log_alpha);
}

// ---------------------------------------------------------------------------
// Arguments and storage

TEST(Initial, ArgumentsOutsideTheContractAreRejected) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    int n, m, limit, likelihood;
    double noise;
    const char* message;
  };
  const row rows[] = {
      {3, 3, 10, 2, 1.0, "initial: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not 2"},
      {3, 3, 10, -1, 1.0, "initial: 'likelihood' must be 0 (Gaussian) or 1 (Bernoulli), not -1"},
      {1, 3, 10, 1, 1.0, "initial: 'n_cases' must be at least 2, not 1"},
      {3, 0, 10, 1, 1.0, "initial: 'n_basis' must be at least 1, not 0"},
      {3, 3, 0, 1, 1.0, "initial: 'max_iterations' must be at least 1, not 0"},
      {3, 3, -5, 0, 1.0, "initial: 'max_iterations' must be at least 1, not -5"},
      {3, 3, 10, 0, 0.0,
       "initial: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not 0"},
      {3, 3, 10, 0, inf,
       "initial: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not inf"},
      {3, 3, 10, 0, nan,
       "initial: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not nan"},
  };
  const std::vector<double> basis(9, 0.5), targets = {1, 0, 1};
  for (const row& r : rows) {
    outputs out(3);
    const double min_delta = 0.1;
    console::clear();
    try {
      initial(basis.data(), targets.data(), &r.n, &r.m, out.used.data(),
              out.weights.data(), &r.limit, &r.likelihood, &r.noise, &min_delta);
      ADD_FAILURE() << "no error for: " << r.message;
    } catch (const r_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
    EXPECT_TRUE(out.untouched()) << r.message;
    EXPECT_EQ(console::text(), "") << r.message;
  }
}

TEST(Initial, BernoulliIgnoresTheNoiseLevel) {
  const problem p = class_problem(20, 5);
  outputs out(p.m);
  console::clear();
  call_initial(p, out, 3, 1, 0.0, 0.1);
  EXPECT_NE(out.used[0], kSentinelIndex);
}

TEST(Initial, StorageExhaustionIsReportedAndWritesNothing) {
  // INT_MAX x INT_MAX doubles cannot even be counted in bytes: the copy of the
  // basis fails before anything reads the (small) caller arrays.
  problem p = class_problem(4, 1);
  p.n = p.m = INT_MAX;
  outputs out(4);
  console::clear();
  EXPECT_NO_THROW(call_initial(p, out, 10, 1, 1.0, 0.1));
  EXPECT_EQ(console::text(),
            "** Error: not enough memory for the training run; no results written\n");
  EXPECT_TRUE(out.untouched());

  console::clear();
  const buffered_run run = run_buffered(p.basis.data(), p.targets.data(), p.n, p.m, 10,
                                        1, 1.0, 0.1, nullptr, 4);
  EXPECT_FALSE(run.report.ok());
  EXPECT_EQ(run.report.reason, failure::memory);
  EXPECT_STREQ(run.report.message,
               "** Error: not enough memory for the training run; no results written");
  EXPECT_TRUE(run.untouched());
}

// ---------------------------------------------------------------------------
// Exact console output

// Two cases, identity basis, targets (2, 0), noise 1. Worked by hand:
// column 1 aligns (2 vs 0); p = 1, q = 2 give alpha = 1/3; the first model
// has sigma 3/4, mu 3/2, gamma 3/4, and its member re-estimates to its own
// alpha while column 2 has Q = 0, so iteration 1 selects termination. The
// noise update gives beta = (2 - 3/4) / (1/2)^2 = 5, which withdraws it and
// refreshes: sigma 3/16, mu 15/8, gamma 15/16 and
// log_ml = ln 5 - 5/8 - 2 ln 2.
const std::vector<double> kTwoCaseBasis = {1, 0, 0, 1}, kTwoCaseTargets = {2, 0};

TEST(Initial, HandWorkedRunPrintsTheDocumentedTrace) {
  const problem p{2, 2, kTwoCaseBasis, kTwoCaseTargets};
  outputs out(2);
  console::clear();
  call_initial(p, out, 1, 0, 1.0, 0.1);
  const double L = (std::log(5.0) - 0.625 - 2.0 * std::log(2.0)) / 2.0;
  const std::string nan_share = format("%.0f%%", 0.0 / 0.0);
  const std::string expected =
      "Initialise\n"
      "Initialising with maximally aligned basis vector (1)\n"
      "Initial Alpha = 0.333333\n" +
      format("    1> L = %.6f", L) + "\t Gamma = " + format("%.2f", 15.0 / 16.0) +
      " (M = 1)\t s=" + format("%.3f", std::sqrt(0.2)) + " \n" +
      "** Iteration limit: algorithm did not converge\n"
      "Action Summary\n"
      "==============\n"
      "Added\t\t\t     0 (" + nan_share + ")\n"
      "Deleted\t\t     0 (" + nan_share + ")\n"
      "Reestimated\t     0 (" + nan_share + ")\n"
      "==============\n"
      "Total of 1 likelihood updates\n";
  EXPECT_EQ(console::text(), expected);
  EXPECT_EQ(out.used[0], 0);
  EXPECT_NEAR(out.weights[0], 15.0 / 8.0, 1e-14);
  EXPECT_EQ(out.used[1], kSentinelIndex);
  EXPECT_EQ(out.weights[1], kSentinelWeight);
}

TEST(Initial, FailedFirstStatisticsEndTheRunSilently) {
  // q^2 < p: alpha = 1 / (0.25 - 1) < 0, so the first factorisation fails.
  const problem p{2, 2, {1, 0, 0, 1}, {0.5, 0.2}};
  outputs out(2);
  console::clear();
  call_initial(p, out, 10, 0, 1.0, 0.1);
  EXPECT_EQ(console::text(),
            "Initialise\n"
            "Initialising with maximally aligned basis vector (1)\n"
            "Initial Alpha = -1.333333\n"
            "***Warning ** Ill conditioned Hessian (1.000000)\n");
  EXPECT_TRUE(out.untouched());
}

TEST(RunLoop, FailedRefreshEndsTheLoopWithTheWarning) {
  // The hand-worked model with its precision forced to -6 behind the
  // statistics' back: nothing gains, the termination's noise update moves
  // beta to 5 and its refresh meets H = 5 - 6 < 0.
  training_state s;
  s.kind = likelihood::gaussian;
  s.n_cases = s.n_basis = 2;
  s.max_iterations = 100;
  s.noise_std = 1.0;
  s.min_delta_log_alpha = 0.1;
  console::clear();
  prepare_inputs(s, kTwoCaseBasis.data(), kTwoCaseTargets.data());
  ASSERT_EQ(start_model(s), failure::none);
  s.alpha.data[0] = -6.0;
  const double log_ml = s.log_ml;
  console::clear();
  EXPECT_EQ(run_loop(s), action::termination_withdrawn);
  EXPECT_TRUE(s.factorisation_failed);
  EXPECT_EQ(s.iteration, 1);
  EXPECT_EQ(s.update_count, 1);
  EXPECT_EQ(s.log_ml, log_ml);
  EXPECT_EQ(console::text(),
            "***Warning ** Ill conditioned Hessian (1.000000)\n" +
                format("    1> L = %.6f", log_ml / 2.0) + "\t Gamma = 0.75 (M = 1)\t s=" +
                format("%.3f", std::sqrt(0.2)) + " \n" +
                "** Warning Problem with Cholskey Decomposition\n");
}

TEST(ActionSummary, Lines) {
  struct row {
    int add, del, reest, defer, updates;
    std::string expected;
  };
  // (A summary of no actions at all is what a real run prints in
  // Initial.HandWorkedRunPrintsTheDocumentedTrace.)
  const row rows[] = {
      // 7/13 = 53.8%, 2/13 = 15.4%, 4/13 = 30.8%.
      {7, 2, 4, 0, 15,
       "Action Summary\n==============\nAdded\t\t\t     7 (54%)\nDeleted\t\t     2 (15%)\n"
       "Reestimated\t     4 (31%)\n==============\nTotal of 15 likelihood updates\n"},
      // Deferrals count in the total: 3/8, 1/8, 2/8, 2/8.
      {3, 1, 2, 2, 6,
       "Action Summary\n==============\nAdded\t\t\t     3 (38%)\nDeleted\t\t     1 (12%)\n"
       "Reestimated\t     2 (25%)\n--------------\nDeferred\t     2 (25%)\n"
       "==============\nTotal of 6 likelihood updates\n"},
      {123456, 0, 0, 0, 123456,
       "Action Summary\n==============\nAdded\t\t\t123456 (100%)\nDeleted\t\t     0 (0%)\n"
       "Reestimated\t     0 (0%)\n==============\nTotal of 123456 likelihood updates\n"},
  };
  for (const row& r : rows) {
    training_state s;
    s.counts.added = r.add;
    s.counts.deleted = r.del;
    s.counts.reestimated = r.reest;
    s.counts.deferred = r.defer;
    s.update_count = r.updates;
    console::clear();
    print_action_summary(s);
    EXPECT_EQ(console::text(), r.expected);
  }
}

// ---------------------------------------------------------------------------
// Whole runs

TEST(Train, GaussianRunTerminatesWithTheDocumentedTrace) {
  const problem p = sinc_problem(60, 11);
  console::clear();
  const run_outcome r = train(p.basis.data(), p.targets.data(), p.n, p.m, 1000, likelihood::gaussian, 0.3, 1e-3);
  const std::string text = console::text();
  ASSERT_TRUE(r.report.ok()) << text;
  ASSERT_TRUE(r.report.converged);
  const trace t = parse_trace(text, true);
  ASSERT_EQ(t.head.size(), 3u);
  EXPECT_EQ(t.head[0], "Initialise");
  EXPECT_TRUE(std::regex_match(t.head[1],
                               std::regex(R"(Initialising with maximally aligned basis vector \(\d+\))")));
  EXPECT_TRUE(std::regex_match(t.head[2], std::regex(R"(Initial Alpha = \d+\.\d{6})")));
  // Progress at iteration 1 and every tenth, none for the stopping one.
  std::vector<int> expected_progress = {1};
  for (int i = 10; i < r.report.iterations; i += 10) expected_progress.push_back(i);
  EXPECT_EQ(t.progress, expected_progress) << text;
  // The stop text and the apostrophe line share one console line.
  char stop[64];
  std::snprintf(stop, sizeof stop, "** Stopping at iteration %d (Max_delta_ml=", r.report.iterations);
  EXPECT_EQ(t.end.rfind(stop, 0), 0u) << t.end;
  const std::string tail = format("%.6f", r.report.log_ml / p.n) + "\t Gamma = ";
  char apostrophe[64];
  std::snprintf(apostrophe, sizeof apostrophe, ") **'%4d> L = ", r.report.iterations);
  EXPECT_NE(t.end.find(std::string(apostrophe) + tail), std::string::npos) << t.end;
  char size[32];
  std::snprintf(size, sizeof size, " (M = %zu)", r.model.used.size());
  EXPECT_EQ(t.end.substr(t.end.size() - std::string(size).size()), size) << t.end;
  ASSERT_GE(t.summary.size(), 6u);
  EXPECT_EQ(t.summary.front(), "Action Summary");
  EXPECT_EQ(t.summary.back(),
            "Total of " + std::to_string(r.report.updates) + " likelihood updates");
  // The report's counts are the ones the summary prints.
  EXPECT_EQ(t.added, r.report.counts.added);
  EXPECT_EQ(t.deleted, r.report.counts.deleted);
  EXPECT_EQ(t.reestimated, r.report.counts.reestimated);
  EXPECT_EQ(t.deferred, r.report.counts.deferred);
  EXPECT_EQ(t.updates, r.report.updates);
  EXPECT_STREQ(r.report.message, "");
  // Gaussian: every applied action plus at least the first ten noise refreshes.
  EXPECT_GE(r.report.updates, r.report.counts.added + r.report.counts.deleted + r.report.counts.reestimated + 10);

  // Distinct columns in range; weights turn the unscaled basis into the
  // model's prediction on the scaled one.
  ASSERT_FALSE(r.model.used.empty());
  EXPECT_EQ(std::set<int>(r.model.used.begin(), r.model.used.end()).size(), r.model.used.size());
  for (std::size_t k = 0; k < r.model.used.size(); ++k) {
    ASSERT_GE(r.model.used[k], 0);
    ASSERT_LT(r.model.used[k], p.m);
  }
  for (int i = 0; i < p.n; ++i) {
    double unscaled = 0.0, scaled = 0.0;
    for (std::size_t k = 0; k < r.model.used.size(); ++k) {
      const int c = r.model.used[k];
      double length = 0.0;
      for (int j = 0; j < p.n; ++j) length += p.basis[j + p.n * c] * p.basis[j + p.n * c];
      unscaled += r.model.weights[k] * p.basis[i + p.n * c];
      scaled += r.model.mu[k] * p.basis[i + p.n * c] / std::sqrt(length);
    }
    EXPECT_NEAR(unscaled, scaled, 1e-12) << "case " << i;
  }
  // The fit explains the sinc: residuals near the added noise (sd 0.2/sqrt 12).
  double rss = 0.0;
  for (int i = 0; i < p.n; ++i) {
    double y = 0.0;
    for (std::size_t k = 0; k < r.model.used.size(); ++k)
      y += r.model.weights[k] * p.basis[i + p.n * r.model.used[k]];
    rss += (p.targets[i] - y) * (p.targets[i] - y);
  }
  EXPECT_LT(std::sqrt(rss / p.n), 0.1);
  EXPECT_NEAR(1.0 / std::sqrt(r.report.beta), 0.2 / std::sqrt(12.0), 0.03);
}

TEST(Train, TerminationAndTheIterationLimit) {
  const problem p = sinc_problem(60, 11);
  console::clear();
  const run_outcome free_run = train(p.basis.data(), p.targets.data(), p.n, p.m, 1000, likelihood::gaussian, 0.3, 1e-3);
  ASSERT_TRUE(free_run.report.converged);
  const int n = free_run.report.iterations;
  ASSERT_GT(n, 2);

  // Stopping in the iteration that reaches the limit is a termination.
  console::clear();
  const run_outcome at_limit = train(p.basis.data(), p.targets.data(), p.n, p.m, n, likelihood::gaussian, 0.3, 1e-3);
  EXPECT_TRUE(at_limit.report.converged);
  EXPECT_EQ(console::text().find("Iteration limit"), std::string::npos);
  EXPECT_EQ(at_limit.model.used, free_run.model.used);

  // One short: the limit, the summary, and the results of the last model.
  console::clear();
  const run_outcome short_run = train(p.basis.data(), p.targets.data(), p.n, p.m, n - 1, likelihood::gaussian, 0.3, 1e-3);
  EXPECT_TRUE(short_run.report.ok());
  EXPECT_FALSE(short_run.report.converged);
  EXPECT_EQ(short_run.report.iterations, n - 1);
  const std::string text = console::text();
  const std::size_t limit = text.find("** Iteration limit: algorithm did not converge\nAction Summary\n");
  EXPECT_NE(limit, std::string::npos) << text;
  EXPECT_EQ(text.find("Stopping"), std::string::npos);
  EXPECT_FALSE(short_run.model.used.empty());
}

TEST(Train, BernoulliRunThroughInitial) {
  const problem p = class_problem(80, 9);
  outputs out(p.m);
  console::clear();
  call_initial(p, out, 500, 1, 1.0, 0.01);
  const std::string text = console::text();
  const trace t = parse_trace(text, false);
  ASSERT_EQ(t.head.size(), 3u);
  ASSERT_FALSE(t.progress.empty());
  EXPECT_EQ(t.progress[0], 1);
  EXPECT_EQ(t.end.rfind("** Stopping at iteration ", 0), 0u) << text;
  EXPECT_NE(t.end.find(") **'"), std::string::npos);
  ASSERT_GE(t.summary.size(), 6u);
  EXPECT_EQ(t.summary[0], "Action Summary");
  // Bernoulli: one update per applied action, none from noise refreshes.
  const int counts[3] = {t.added, t.deleted, t.reestimated};
  EXPECT_EQ(t.updates, counts[0] + counts[1] + counts[2]);
  // The model: distinct valid columns, one more added than deleted.
  const int m = 1 + counts[0] - counts[1];
  std::set<int> columns;
  for (int k = 0; k < m; ++k) {
    EXPECT_GE(out.used[k], 0);
    EXPECT_LT(out.used[k], p.m);
    columns.insert(out.used[k]);
    EXPECT_NE(out.weights[k], kSentinelWeight);
  }
  EXPECT_EQ(static_cast<int>(columns.size()), m);
  for (int k = m; k < p.m; ++k) {
    EXPECT_EQ(out.used[k], kSentinelIndex);
    EXPECT_EQ(out.weights[k], kSentinelWeight);
  }
  // Training accuracy well above the majority rate (a tenth of labels flipped).
  int correct = 0;
  for (int i = 0; i < p.n; ++i) {
    double eta = 0.0;
    for (int k = 0; k < m; ++k) eta += out.weights[k] * p.basis[i + p.n * out.used[k]];
    correct += (eta > 0.0) == (p.targets[i] == 1.0);
  }
  EXPECT_GT(correct, 0.8 * p.n);
}

// A run that scales the caller's basis in place is the same run as one on a
// copy, bit for bit, and leaves the basis with its columns divided by their
// lengths, as the copying run scales its own.
TEST(Train, ScalingInPlaceIsTheSameRun) {
  for (int likelihood : {0, 1}) {
    const problem p = likelihood == 1 ? class_problem(80, 9) : sinc_problem(60, 7);
    const double noise = likelihood == 1 ? 1.0 : 0.3;
    std::vector<double> own(p.basis);
    console::clear();
    const buffered_run copied = run_buffered(p.basis.data(), p.targets.data(), p.n, p.m,
                                             500, likelihood, noise, 0.01);
    const std::string copied_text = console::text();
    buffered_run scaled(p.m);
    model_buffers out;
    out.columns = scaled.used.data();
    out.weights = scaled.weights.data();
    console::clear();
    run_training(own.data(), p.targets.data(), p.n, p.m, 500,
                 static_cast<training::likelihood>(likelihood), noise, 0.01, scaled.report,
                 fixed_buffers, &out, nullptr, own.data());
    ASSERT_TRUE(copied.report.ok());
    EXPECT_EQ(console::text(), copied_text);
    EXPECT_EQ(scaled.used, copied.used);
    EXPECT_EQ(scaled.weights, copied.weights);
    EXPECT_EQ(scaled.report.iterations, copied.report.iterations);
    EXPECT_EQ(scaled.report.log_ml, copied.report.log_ml);
    for (int j = 0; j < p.m; ++j) {
      double sum = 0.0;
      for (int i = 0; i < p.n; ++i) sum += p.basis[i + p.n * j] * p.basis[i + p.n * j];
      const double scale = sum == 0.0 ? 1.0 : std::sqrt(sum);
      for (int i = 0; i < p.n; ++i)
        ASSERT_EQ(own[i + p.n * j], p.basis[i + p.n * j] / scale) << j;
    }
  }
}

// ---------------------------------------------------------------------------
// The end of an iteration

void started(training_state& s, const problem& p, int likelihood) {
  s.kind = static_cast<training::likelihood>(likelihood);
  s.n_cases = p.n;
  s.n_basis = p.m;
  s.max_iterations = 1000;
  s.noise_std = 0.3;
  s.min_delta_log_alpha = 1e-3;
  prepare_inputs(s, p.basis.data(), p.targets.data());
  ASSERT_EQ(start_model(s), failure::none);
}

TEST(EndIteration, NoiseScheduleAndProgressLines) {
  // Iterations that apply nothing (deferrals), with the noise precision reset
  // to a far-off value before each: the iterations that re-estimate it are
  // the ones where it moves, and each such move refreshes the statistics.
  const problem p = sinc_problem(30, 3);
  training_state s;
  started(s, p, 0);
  std::vector<int> updated, printed;
  for (int i = 1; i <= 31; ++i) {
    selection sel;
    sel.action = i == 13 ? action::terminate : action::defer;
    s.beta.data[0] = 1e-3;
    const int updates = s.update_count;
    console::clear();
    const bool done = end_iteration(s, sel);
    ASSERT_FALSE(done) << "iteration " << i;
    if (s.beta.data[0] != 1e-3) {
      updated.push_back(i);
      EXPECT_EQ(s.update_count, updates + 1);
    } else {
      EXPECT_EQ(s.update_count, updates);
    }
    if (i == 13) EXPECT_EQ(sel.action, action::termination_withdrawn);
    if (!console::text().empty()) printed.push_back(i);
  }
  EXPECT_EQ(updated, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 15, 20, 25, 30}));
  EXPECT_EQ(printed, (std::vector<int>{1, 10, 20, 30}));
}

TEST(EndIteration, NoisePrecisionCap) {
  // The cap 1e6 / variance binds for a huge variance and never for equal
  // targets (variance 0, cap +infinity).
  const problem p = sinc_problem(30, 3);
  for (double variance : {1e12, 0.0}) {
    training_state s;
    started(s, p, 0);
    s.target_variance = variance;
    selection sel;
    sel.action = action::defer;
    end_iteration(s, sel);
    if (variance > 0.0)
      EXPECT_EQ(s.beta.data[0], 1e6 / variance);
    else
      EXPECT_TRUE(std::isfinite(s.beta.data[0]) && s.beta.data[0] > 1.0) << s.beta.data[0];
  }
}

TEST(EndIteration, BernoulliNeverTouchesTheNoise) {
  const problem p = class_problem(30, 4);
  training_state s;
  started(s, p, 1);
  const std::vector<double> beta(s.beta.data, s.beta.data + s.beta.size());
  for (int i = 1; i <= 12; ++i) {
    selection sel;
    sel.action = action::defer;
    ASSERT_FALSE(end_iteration(s, sel));
  }
  EXPECT_EQ(std::vector<double>(s.beta.data, s.beta.data + s.beta.size()), beta);
  EXPECT_EQ(s.update_count, 0);
}

TEST(EndIteration, WithdrawnTerminationsLetTheRunContinue) {
  // Drive a Gaussian run step by step: every termination whose noise update
  // moves beta is withdrawn and the run goes on; the one that ends the run
  // moved it by at most 1e-6 in the logarithm.
  const problem p = sinc_problem(60, 11);
  training_state s;
  started(s, p, 0);
  int withdrawn = 0;
  action last = action::reestimate;
  bool done = false;
  while (!done) {
    selection sel;
    score_candidates(s, sel);
    select_action(s, sel);
    const action selected = sel.action;
    if (selected == action::reestimate || selected == action::add || selected == action::remove)
      apply_action(s, sel);
    const double before = s.beta.data[0];
    const int updates = s.update_count;
    done = end_iteration(s, sel);
    if (selected == action::terminate) {
      const double moved = std::fabs(std::log(s.beta.data[0]) - std::log(before));
      if (sel.action == action::termination_withdrawn) {
        ++withdrawn;
        EXPECT_GT(moved, 1e-6);
        EXPECT_EQ(s.update_count, updates + 1);
        EXPECT_FALSE(done);
      } else {
        EXPECT_EQ(sel.action, action::terminate);
        EXPECT_LE(moved, 1e-6);
        EXPECT_TRUE(done);
      }
    }
    last = sel.action;
    ASSERT_LT(s.iteration, 1000);
  }
  EXPECT_EQ(last, action::terminate);
  EXPECT_GE(withdrawn, 1);
}

}  // namespace
