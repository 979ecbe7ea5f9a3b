// A Laplace run that refreshes its posterior mode only every k actions
// (run_options::refresh_every): the rank-one actions in between against the
// statistics of the model linearised at the latest mode, computed here from
// scratch; whole runs that keep the run of every-action refreshes when asked
// for it; the end of a run on fresh statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "console_stub.h"
#include "linalg.h"
#include "problems.h"
#include "run_support.h"
#include "statistics.h"
#include "test_util.h"
#include "training.h"

using namespace training;

namespace {

void start(training_state& s, const problem& p, int likelihood, int refresh_every,
           int max_iterations = 1000) {
  s.kind = static_cast<training::likelihood>(likelihood);
  s.n_cases = p.n;
  s.n_basis = p.m;
  s.noise_std = likelihood == 1 ? 1.0 : 0.3;
  s.max_iterations = max_iterations;
  s.min_delta_log_alpha = 0.01;
  s.options.refresh_every = refresh_every;
  prepare_inputs(s, p.basis.data(), p.targets.data());
  ASSERT_EQ(start_model(s), failure::none);
}

double at(const matrix& a, int i, int j) { return a.data[i + matrix::count(a.rows, j)]; }

// A selection of `chosen` on candidate i, priced by the scoring (members
// other than i made to look relevant, i irrelevant for a deletion).
void forced(training_state& s, action chosen, int i, selection& sel) {
  const std::vector<double> theta = values(s.relevance);
  for (int c : s.used)
    if (c != i) s.relevance.data[c] = 1.0;
  if (chosen == action::remove) s.relevance.data[i] = -1.0;
  score_candidates(s, sel);
  std::copy(theta.begin(), theta.end(), s.relevance.data);
  sel.action = chosen;
  sel.selected = i;
  sel.max_delta_ml = sel.delta_ml.data[i];
  sel.selected_position = 0;
  for (std::size_t k = 0; k < s.used.size(); ++k)
    if (s.used[k] == i) sel.selected_position = static_cast<int>(k);
  sel.new_alpha = s.small_s.data[i] * s.small_s.data[i] / theta[i];
  sel.candidate_column.AddColumn(s.basis, i);
}

int best_addition(const training_state& s) {
  selection sel;
  score_candidates(s, sel);
  int best = -1;
  for (int i = 0; i < s.n_basis; ++i)
    if (sel.candidate_action[i] == action::add &&
        (best < 0 || sel.delta_ml.data[i] > sel.delta_ml.data[best]))
      best = i;
  return best;
}

// The model at the latest mode, linearised: its curvature B and the working
// vector z = B phi mu + (t - y), with which the fixed-B posterior of any
// model phi, A is Sigma = (phi' B phi + A)^-1, mu = Sigma phi' z, and
// S_i = basis_i' B basis_i - basis_i' B phi Sigma phi' B basis_i,
// Q_i = basis_i' (z - B phi mu).
struct linearised {
  std::vector<double> b, z;
};

linearised at_mode(const training_state& s) {
  linearised l;
  const int n = s.n_cases;
  l.b.assign(s.beta.data, s.beta.data + n);
  for (int r = 0; r < n; ++r) {
    double eta = 0.0;
    for (int k = 0; k < s.phi.cols; ++k) eta += at(s.phi, r, k) * s.mu.data[k];
    const double y = 1.0 / (1.0 + std::exp(-eta));
    l.z.push_back(l.b[r] * eta + (s.targets.data[r] - y));
  }
  return l;
}

struct fixed_curvature_posterior {
  matrix sigma, mu, big_s, big_q, basis_b_phi;
};

void posterior(const training_state& s, const linearised& l, fixed_curvature_posterior& f) {
  const int n = s.n_cases, m = s.phi.cols, w = s.n_basis;
  matrix h(m, m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double v = 0.0;
      for (int r = 0; r < n; ++r) v += at(s.phi, r, i) * l.b[r] * at(s.phi, r, j);
      h.data[i + matrix::count(m, j)] = v + (i == j ? s.alpha.data[i] : 0.0);
    }
  ASSERT_EQ(inverse(h, f.sigma), 0);
  std::vector<double> phi_z(m, 0.0);
  for (int k = 0; k < m; ++k)
    for (int r = 0; r < n; ++r) phi_z[k] += at(s.phi, r, k) * l.z[r];
  f.mu.reset(m, 1);
  for (int i = 0; i < m; ++i) {
    double v = 0.0;
    for (int k = 0; k < m; ++k) v += at(f.sigma, i, k) * phi_z[k];
    f.mu.data[i] = v;
  }
  f.basis_b_phi.reset(w, m);
  for (int k = 0; k < m; ++k)
    for (int c = 0; c < w; ++c) {
      double v = 0.0;
      for (int r = 0; r < n; ++r) v += at(s.basis, r, c) * l.b[r] * at(s.phi, r, k);
      f.basis_b_phi.data[c + matrix::count(w, k)] = v;
    }
  f.big_s.reset(w, 1);
  f.big_q.reset(w, 1);
  for (int c = 0; c < w; ++c) {
    double self = 0.0, with_z = 0.0;
    for (int r = 0; r < n; ++r) {
      self += at(s.basis, r, c) * l.b[r] * at(s.basis, r, c);
      with_z += at(s.basis, r, c) * l.z[r];
    }
    double explained = 0.0, fitted = 0.0;
    for (int i = 0; i < m; ++i) {
      fitted += at(f.basis_b_phi, c, i) * s.mu.data[i];
      for (int j = 0; j < m; ++j)
        explained += at(f.basis_b_phi, c, i) * at(f.sigma, i, j) * at(f.basis_b_phi, c, j);
    }
    f.big_s.data[c] = self - explained;
    // Q from the state's own weights: the updates keep Q_i = basis_i' (z -
    // B phi mu) for the weights they keep, whatever those are.
    f.big_q.data[c] = with_z - fitted;
  }
}

void expect_close(const matrix& got, const matrix& want, double tolerance, const char* name,
                  const std::string& step) {
  ASSERT_EQ(got.rows, want.rows) << name << " after " << step;
  ASSERT_EQ(got.cols, want.cols) << name << " after " << step;
  double scale = 1e-300;
  for (std::size_t k = 0; k < want.size(); ++k) scale = std::max(scale, std::fabs(want.data[k]));
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got.data[k], want.data[k], tolerance * scale)
        << name << "[" << k << "] after " << step;
}

// Between refreshes every kind of action is the exact update of the model
// linearised at the latest mode: the posterior, basis' B phi and every
// candidate's S and Q as computed from scratch at that curvature (rounding
// apart), with no mode search (B stays), and the log marginal likelihood
// moved by the selected gain. The weights are the linearised model's up to
// the mode search's own stopping point: the search stops at a gradient of
// 1e-6, which the fixed-curvature weights then carry as Sigma times it.
TEST(RefreshEvery, RankOneActionsAreTheLinearisedModelsUpdates) {
  const problem p = class_problem(60, 4);
  training_state s;
  start(s, p, 1, 100);
  // Two members by full refreshes first, so that the curvature the actions
  // keep is that of a model of more than one column.
  s.options.refresh_every = 1;
  for (int k = 0; k < 2; ++k) {
    selection sel;
    forced(s, action::add, best_addition(s), sel);
    apply_action(s, sel);
    ASSERT_FALSE(s.factorisation_failed);
  }
  s.options.refresh_every = 100;
  const linearised l = at_mode(s);
  const std::vector<double> curvature = values(s.beta);

  struct step {
    const char* name;
    action kind;
    int position;  // model position of a deletion or re-estimation
  };
  const step steps[] = {{"addition", action::add, -1},
                        {"second addition", action::add, -1},
                        {"re-estimation", action::reestimate, 1},
                        {"deletion inside the model", action::remove, 1},
                        {"addition after a deletion", action::add, -1},
                        {"deletion of the last member", action::remove, 2}};
  int stale = 0;
  for (const step& st : steps) {
    const int i = st.kind == action::add ? best_addition(s) : s.used[st.position];
    ASSERT_GE(i, 0) << st.name;
    selection sel;
    forced(s, st.kind, i, sel);
    const double before = s.log_ml, gain = sel.max_delta_ml;
    apply_action(s, sel);
    ++stale;
    EXPECT_EQ(s.stale_actions, stale) << st.name;
    EXPECT_EQ(s.log_ml, before + gain) << st.name;
    EXPECT_EQ(values(s.beta), curvature) << st.name;
    ASSERT_EQ(s.mu.rows, s.phi.cols) << st.name;

    fixed_curvature_posterior f;
    posterior(s, l, f);
    expect_close(s.sigma, f.sigma, 1e-10, "sigma", st.name);
    expect_close(s.basis_b_phi, f.basis_b_phi, 1e-10, "basis_b_phi", st.name);
    expect_close(s.big_s, f.big_s, 1e-10, "big_s", st.name);
    expect_close(s.big_q, f.big_q, 1e-10, "big_q", st.name);
    expect_close(s.mu, f.mu, 1e-5, "mu", st.name);
    for (int k = 0; k < s.alpha.rows; ++k)
      EXPECT_NEAR(s.gamma.data[k], 1.0 - s.alpha.data[k] * at(s.sigma, k, k), 1e-12)
          << st.name;
  }
}

// The action that makes k since the latest refresh refreshes again, with a
// mode search (B moves) and the gain recomputed.
TEST(RefreshEvery, TheKthActionRefreshes) {
  const problem p = class_problem(60, 4);
  training_state s;
  start(s, p, 1, 3);
  const std::vector<double> first_curvature = values(s.beta);
  for (int k = 1; k <= 4; ++k) {
    selection sel;
    forced(s, action::add, best_addition(s), sel);
    const double before = s.log_ml;
    apply_action(s, sel);
    ASSERT_FALSE(s.factorisation_failed);
    EXPECT_EQ(s.stale_actions, k % 3) << k;
    if (k % 3 != 0) continue;
    EXPECT_NE(values(s.beta), first_curvature) << k;
    // A fresh refresh from here finds the same statistics.
    double log_ml = 0.0;
    matrix beta(s.n_cases, 1), sigma, mu(s.mu.rows, 1, s.mu.data), gamma, big_s, big_q,
        small_s, small_q, relevance, basis_b_phi;
    ASSERT_EQ(fullstatistics(1, s.phi, s.basis, beta, sigma, mu, s.alpha, log_ml, s.targets,
                             s.used, relevance, small_s, big_q, big_s, small_q, basis_b_phi,
                             s.basis_phi, s.basis_targets, gamma),
              0);
    EXPECT_NEAR(s.log_ml, log_ml, 1e-8 * std::fabs(log_ml)) << k;
    EXPECT_NEAR(s.log_ml, before + sel.max_delta_ml, 1e-12 * std::fabs(log_ml)) << k;
  }
}

struct options_run {
  buffered_run run;
  std::string console;
};

options_run run_with(const problem& p, int likelihood, const run_options& options,
                     int max_iterations = 500) {
  options_run r{buffered_run(p.m), ""};
  model_buffers out;
  out.columns = r.run.used.data();
  out.weights = r.run.weights.data();
  console::clear();
  run_training(p.basis.data(), p.targets.data(), p.n, p.m, max_iterations,
               static_cast<training::likelihood>(likelihood), likelihood == 1 ? 1.0 : 0.3,
               0.01, r.run.report, fixed_buffers, &out, nullptr, nullptr, options);
  r.console = console::text();
  return r;
}

// 0 and 1 are the run of every-action refreshes to the bit, console
// included; a closed-form likelihood has no refreshes to space out, so any
// k leaves its run alone.
TEST(RefreshEvery, AskedForTheFullRuleTheRunIsTheSame) {
  struct row {
    int likelihood;
    int refresh_every;
  };
  const row rows[] = {{1, 0}, {1, 1}, {0, 1}, {0, 5}, {0, 50}};
  const problem classes = class_problem(90, 11);
  const problem sinc = sinc_problem(70, 5);
  for (const row& r : rows) {
    const problem& p = r.likelihood == 0 ? sinc : classes;
    const options_run plain = run_with(p, r.likelihood, run_options{});
    ASSERT_TRUE(plain.run.report.ok());
    run_options options;
    options.refresh_every = r.refresh_every;
    const options_run other = run_with(p, r.likelihood, options);
    const std::string info =
        std::to_string(r.likelihood) + " every " + std::to_string(r.refresh_every);
    ASSERT_TRUE(other.run.report.ok()) << info;
    EXPECT_EQ(other.console, plain.console) << info;
    EXPECT_EQ(other.run.used, plain.run.used) << info;
    EXPECT_EQ(other.run.weights, plain.run.weights) << info;
    EXPECT_EQ(other.run.report.iterations, plain.run.report.iterations) << info;
    EXPECT_EQ(other.run.report.log_ml, plain.run.report.log_ml) << info;
  }
}

// A run that ends, by its stopping test or at its limit, ends on fresh
// statistics: the model it reports is at its posterior mode, and a stop was
// confirmed on them (asked again, the test stops again). On these fixtures
// the model is the full rule's to within a hundredth of its log marginal
// likelihood per case, though its path differs.
TEST(RefreshEvery, RunsEndOnFreshStatistics) {
  struct row {
    int refresh_every;
    int max_iterations;
    bool converges;
  };
  const row rows[] = {{5, 1000, true}, {20, 1000, true}, {5, 8, false}, {4, 7, false}};
  const problem p = class_problem(120, 21);
  for (const row& r : rows) {
    const std::string info = "every " + std::to_string(r.refresh_every) + ", limit " +
                             std::to_string(r.max_iterations);
    training_state s;
    start(s, p, 1, r.refresh_every, r.max_iterations);
    const action last = run_loop(s);
    ASSERT_FALSE(s.factorisation_failed) << info;
    EXPECT_EQ(last == action::terminate, r.converges) << info;
    EXPECT_EQ(s.stale_actions, 0) << info;
    if (!r.converges) EXPECT_EQ(s.iteration, r.max_iterations) << info;

    double log_ml = 0.0;
    matrix beta(s.n_cases, 1), sigma, mu(s.mu.rows, 1, s.mu.data), gamma, big_s, big_q,
        small_s, small_q, relevance, basis_b_phi;
    ASSERT_EQ(fullstatistics(1, s.phi, s.basis, beta, sigma, mu, s.alpha, log_ml, s.targets,
                             s.used, relevance, small_s, big_q, big_s, small_q, basis_b_phi,
                             s.basis_phi, s.basis_targets, gamma),
              0)
        << info;
    EXPECT_NEAR(log_ml, s.log_ml, 1e-8 * std::fabs(log_ml)) << info;
    expect_close(mu, s.mu, 1e-6, "mu", info);
    if (r.converges) {
      selection sel;
      score_candidates(s, sel);
      select_action(s, sel);
      EXPECT_EQ(sel.action, action::terminate) << info;

      training_state full;
      start(full, p, 1, 1, r.max_iterations);
      ASSERT_EQ(run_loop(full), action::terminate);
      EXPECT_NEAR(s.log_ml / p.n, full.log_ml / p.n, 0.01) << info;
    }
  }
}

}  // namespace
