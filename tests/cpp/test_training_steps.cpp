// Single steps of the training driver: input preparation, the start of the
// model, candidate scoring and selection, the alignment deferral, and the
// closed-form Gaussian updates checked against a fresh recomputation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "problems.h"
#include "linalg.h"
#include "statistics.h"
#include "training.h"
#include "test_util.h"

using namespace training;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double at(const matrix& a, int i, int j) { return a.data[i + a.rows * j]; }

void setup(training_state& s, int likelihood, int n, int m, double noise_std) {
  s.kind = static_cast<training::likelihood>(likelihood);
  s.n_cases = n;
  s.n_basis = m;
  s.noise_std = noise_std;
  s.max_iterations = 1000;
  s.min_delta_log_alpha = 1e-3;
}

void start(training_state& s, const problem& p, int likelihood, double noise_std) {
  setup(s, likelihood, p.n, p.m, noise_std);
  prepare_inputs(s, p.basis.data(), p.targets.data());
  ASSERT_EQ(start_model(s), failure::none);
}

// ---------------------------------------------------------------------------
// Input preparation and start

TEST(PrepareInputs, NonSquareBasisScalesTargetsAndCallerArrays) {
  // 3 cases x 2 candidates: a column of length 5 and a zero column.
  const std::vector<double> basis = {3, 0, 4, 0, 0, 0};
  const std::vector<double> targets = {1, 0, 1};
  std::vector<double> basis_copy = basis, targets_copy = targets;
  training_state s;
  setup(s, 1, 3, 2, 1.0);
  console::clear();
  prepare_inputs(s, basis_copy.data(), targets_copy.data());
  EXPECT_EQ(console::text(), "Initialise\n");
  EXPECT_EQ(basis_copy, basis);
  EXPECT_EQ(targets_copy, targets);
  ASSERT_EQ(s.basis_scales.rows, 1);
  ASSERT_EQ(s.basis_scales.cols, 2);
  EXPECT_EQ(values(s.basis_scales), (std::vector<double>{5, 1}));
  EXPECT_EQ(values(s.basis), (std::vector<double>{0.6, 0, 0.8, 0, 0, 0}));
  ASSERT_EQ(s.targets.rows, 3);
  EXPECT_EQ(values(s.targets), targets);
  EXPECT_EQ(values(s.signed_targets), (std::vector<double>{1, -1, 1}));
  const double ln19 = std::log(19.0);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(s.start_targets.data[i], targets[i] == 1 ? ln19 : -ln19, 1e-14);
  EXPECT_EQ(s.beta.rows, 3);
}

TEST(PrepareInputs, TargetVariance) {
  struct row {
    std::vector<double> targets;
    double variance;
  };
  // The last two are equal targets: 0.1 makes the one-pass formula land a
  // rounding error below 0, which must not turn into a negative variance.
  const row rows[] = {{{0, 0, 1, 1}, 1.0 / 3.0},
                      {{2, 4, 6}, 4.0},
                      {{0.1, 0.1, 0.1}, 0.0},
                      {{7, 7}, 0.0}};
  for (const row& r : rows) {
    const int n = static_cast<int>(r.targets.size());
    std::vector<double> basis(n, 1.0);
    training_state s;
    setup(s, 0, n, 1, 1.0);
    prepare_inputs(s, basis.data(), r.targets.data());
    // One-pass formula: a few roundings of S2 / N - mean^2.
    EXPECT_NEAR(s.target_variance, r.variance, 1e-14 * std::max(1.0, r.variance))
        << r.targets[0];
    EXPECT_FALSE(std::signbit(s.target_variance)) << r.targets[0];
    EXPECT_EQ(values(s.signed_targets), r.targets);
  }
}

TEST(StartModel, FirstBasisTieRules) {
  struct row {
    const char* name;
    std::vector<double> alignment;  // basis' signed_targets
    int expected;
  };
  const row rows[] = {{"largest absolute value", {0.1, -0.2, 0.7, 0.3}, 2},
                      {"anti-aligned wins", {0.5, -0.9, 0.2, 0.0}, 1},
                      {"tie goes to the lower index", {0.2, 0.6, -0.6, 0.6}, 1},
                      {"NaN never wins", {kNaN, 0.1, kNaN, 0.05}, 1},
                      {"nothing above 0", {0.0, 0.0, kNaN, -0.0}, 0}};
  for (const row& r : rows) {
    const int m = static_cast<int>(r.alignment.size());
    // A diagonal basis against targets of 1 gives each column its own
    // alignment (a NaN stays in its column).
    matrix basis(m, m), signed_targets(m, 1);
    for (int k = 0; k < m * m; ++k) basis.data[k] = 0.0;
    for (int j = 0; j < m; ++j) {
      basis.data[j * (m + 1)] = r.alignment[j];
      signed_targets.data[j] = 1.0;
    }
    EXPECT_EQ(first_basis(basis, signed_targets), r.expected) << r.name;
  }
}

TEST(StartModel, BernoulliStartClamp) {
  // A unit column (1, 0) fitted to log-odds (w, 0) has least-squares weight w.
  struct row {
    double w, alpha;
  };
  const row rows[] = {{0.01, 1000}, {-0.01, 1000}, {100, 0.001}, {-100, 0.001},
                      {0.5, 4},     {0.0, 1}};
  for (const row& r : rows) {
    const std::vector<double> column = {1, 0}, logit = {r.w, 0};
    const matrix phi(2, 1, column.data()), logit_targets(2, 1, logit.data());
    matrix mu, alpha;
    ASSERT_EQ(bernoulli_start(phi, logit_targets, mu, alpha), 0);
    ASSERT_EQ(mu.rows, 1);
    EXPECT_NEAR(mu.data[0], r.w, 1e-15 * std::fabs(r.w));
    ASSERT_EQ(alpha.rows, 1);
    EXPECT_NEAR(alpha.data[0], r.alpha, 1e-12 * r.alpha) << r.w;
  }
}

TEST(StartModel, GaussianStartWithUnitColumn) {
  // p = beta for a unit column, so alpha = beta^2 / (q^2 - beta), q = beta phi't.
  const std::vector<double> column = {0.6, 0.8}, t = {1.0, 2.0};
  const matrix phi(2, 1, column.data()), targets(2, 1, t.data());
  struct row {
    double noise_std;
  };
  for (const row& r : {row{1.0}, row{0.5}, row{-2.0}}) {
    matrix beta, alpha;
    gaussian_start(phi, targets, r.noise_std, beta, alpha);
    const double b = 1.0 / (r.noise_std * r.noise_std);
    const double q = b * 2.2;
    ASSERT_EQ(beta.rows, 1);
    EXPECT_DOUBLE_EQ(beta.data[0], b);
    EXPECT_NEAR(alpha.data[0], b * b / (q * q - b), 1e-14 * alpha.data[0]);
  }
  // q^2 < p: a negative precision, left unchecked.
  const std::vector<double> small = {0.1, 0.2};
  matrix beta, alpha;
  gaussian_start(phi, matrix(2, 1, small.data()), 1.0, beta, alpha);
  EXPECT_NEAR(alpha.data[0], 1.0 / (0.22 * 0.22 - 1.0), 1e-14);
}

TEST(StartModel, MessagesAndOneMemberModel) {
  // Column 1 is the best aligned; it is printed 1-based.
  const std::vector<double> basis = {1, 0, 0, 0, 1, 1, 1, 1, 0};
  const std::vector<double> targets = {0, 1, 1};
  training_state s;
  setup(s, 1, 3, 3, 1.0);
  console::clear();
  prepare_inputs(s, basis.data(), targets.data());
  ASSERT_EQ(start_model(s), failure::none);
  const std::string text = console::text();
  char alpha_line[64];
  std::snprintf(alpha_line, sizeof alpha_line, "Initial Alpha = %f\n", s.alpha.data[0]);
  EXPECT_EQ(text, std::string("Initialise\n"
                              "Initialising with maximally aligned basis vector (2)\n") +
                      alpha_line);
  EXPECT_EQ(s.used, (std::vector<int>{1}));
  ASSERT_EQ(s.phi.cols, 1);
  const std::vector<double> phi = {0, M_SQRT1_2, M_SQRT1_2};
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(s.phi.data[i], phi[i]);
  ASSERT_EQ(s.basis_targets.rows, 3);
  EXPECT_DOUBLE_EQ(s.basis_targets.data[1], 2 * M_SQRT1_2);
  EXPECT_EQ(s.sigma.rows, 1);
  EXPECT_EQ(s.relevance.rows, 3);
  EXPECT_EQ(s.iteration, 0);
  EXPECT_EQ(s.update_count, 0);
  EXPECT_TRUE(s.deferred_candidates.empty());
}

// ---------------------------------------------------------------------------
// Scoring and selection

// One candidate's factors as scoring reads them.
struct factors {
  double S, Q, s, q, theta;
};

// A member with alpha = 1 whose re-estimate is its own alpha (s^2 / theta = 1),
// so it scores exactly 0 and never interferes.
const factors neutral = {0.5, 1.0, 1.0, std::sqrt(2.0), 1.0};

struct scoring_case {
  const char* name;
  std::vector<factors> candidates;
  std::vector<std::pair<int, double>> members;  // (candidate, alpha), model order
  double min_delta_log_alpha;
  std::vector<double> delta;
  std::vector<action> code;
  bool deletion_scored;
  action chosen;
  int selected, position;
};

// A state over an identity basis (no two columns aligned) with the factors
// set by hand.
void scoring_state(training_state& s, const scoring_case& c) {
  const int m = static_cast<int>(c.candidates.size());
  setup(s, 1, m, m, 1.0);
  s.min_delta_log_alpha = c.min_delta_log_alpha;
  s.basis.reset(m, m);
  for (int k = 0; k < m * m; ++k) s.basis.data[k] = (k % (m + 1) == 0) ? 1.0 : 0.0;
  for (matrix* v : {&s.big_s, &s.big_q, &s.small_s, &s.small_q, &s.relevance})
    v->reset(m, 1);
  for (int i = 0; i < m; ++i) {
    s.big_s.data[i] = c.candidates[i].S;
    s.big_q.data[i] = c.candidates[i].Q;
    s.small_s.data[i] = c.candidates[i].s;
    s.small_q.data[i] = c.candidates[i].q;
    s.relevance.data[i] = c.candidates[i].theta;
  }
  const int members = static_cast<int>(c.members.size());
  s.alpha.reset(members, 1);
  s.mu.reset(members, 1);
  for (int k = 0; k < members; ++k) {
    s.used.push_back(c.members[k].first);
    s.alpha.data[k] = c.members[k].second;
    s.mu.data[k] = 0.0;
    s.phi.AddColumn(s.basis, c.members[k].first);
  }
}

TEST(Selection, ScoringTable) {
  const double add_gain = 0.5 * (3.0 - std::log(4.0));          // Q = 2, S = 1
  const double reestimate_gain = 0.5 * (std::log(1.5) - 1.0 / 3.0);
  const double delete_gain = -(0.125 - std::log(2.0)) * 0.5;    // alpha 1, s 1, q .5
  const factors addable = {1.0, 2.0, 1.0, 2.0, 3.0};
  const factors reestimable = {2.0 / 3.0, 2.0 / 3.0, 2.0, 2.0, 2.0};  // alpha 1
  const factors irrelevant = {0.5, 0.25, 1.0, 0.5, -0.75};             // alpha 1
  const factors at_floor_member = {0.5, 0.25, 1.0, 0.5, 1e-12};
  const factors at_floor_outside = {1.0, 2.0, 1.0, 2.0, 1e-12};
  const factors nan_outside = {1.0, 2.0, 1.0, 2.0, kNaN};
  // theta set apart from q^2 - s to isolate the rule: a scored deletion that
  // would lose (-(4/2 - ln 2)/2 < 0).
  const factors losing_deletion = {0.5, 1.0, 1.0, 2.0, 0.0};
  const factors outside_nothing = {1.0, 0.0, 1.0, 0.0, -1.0};
  const action A = action::add, D = action::remove, R = action::reestimate;
  const action T = action::terminate;

  const scoring_case cases[] = {
      {"addition Q = 2, S = 1", {neutral, addable}, {{0, 1.0}}, 0.0,
       {0, add_gain}, {R, A}, false, A, 1, 0},
      {"re-estimation below min_delta_log_alpha terminates",
       {neutral, reestimable}, {{0, 1.0}, {1, 1.0}}, 1.0,
       {0, reestimate_gain}, {R, R}, false, T, 1, 1},
      {"re-estimation above min_delta_log_alpha stands",
       {neutral, reestimable}, {{0, 1.0}, {1, 1.0}}, 0.5,
       {0, reestimate_gain}, {R, R}, false, R, 1, 1},
      {"a change of exactly min_delta_log_alpha stands",
       {neutral, reestimable}, {{0, 1.0}, {1, 1.0}}, std::log(2.0),
       {0, reestimate_gain}, {R, R}, false, R, 1, 1},
      {"deletion has priority over additions",
       {irrelevant, neutral, addable}, {{1, 1.0}, {0, 1.0}}, 0.0,
       {delete_gain, 0, 0}, {D, R, A}, true, D, 0, 1},
      {"the last member is never deleted", {irrelevant, outside_nothing},
       {{0, 1.0}}, 0.0, {0, 0}, {R, R}, false, T, 0, 0},
      {"theta at the floor: member deletable, outsider not addable",
       {at_floor_member, neutral, at_floor_outside}, {{0, 1.0}, {1, 1.0}}, 0.0,
       {delete_gain, 0, 0}, {D, R, R}, true, D, 0, 0},
      {"NaN relevance is not addable", {neutral, nan_outside}, {{0, 1.0}}, 0.0,
       {0, 0}, {R, R}, false, T, 0, 0},
      {"equal gains go to the lower index", {neutral, addable, addable},
       {{0, 1.0}}, 0.0, {0, add_gain, add_gain}, {R, A, A}, false, A, 1, 0},
      {"only losing deletions: termination",
       {losing_deletion, neutral, addable}, {{0, 1.0}, {1, 1.0}}, 0.0,
       {-(2.0 - std::log(2.0)) * 0.5, 0, 0}, {D, R, A}, true, T, 0, 0},
  };
  for (const scoring_case& c : cases) {
    training_state s;
    scoring_state(s, c);
    selection sel;
    score_candidates(s, sel);
    const int m = static_cast<int>(c.candidates.size());
    ASSERT_EQ(sel.delta_ml.rows, m) << c.name;
    for (int i = 0; i < m; ++i) {
      EXPECT_NEAR(sel.delta_ml.data[i], c.delta[i], 1e-14) << c.name << ", candidate " << i;
      EXPECT_EQ(sel.candidate_action[i], c.code[i]) << c.name << ", candidate " << i;
    }
    EXPECT_EQ(sel.deletion_scored, c.deletion_scored) << c.name;
    select_action(s, sel);
    EXPECT_EQ(sel.action, c.chosen) << c.name;
    EXPECT_EQ(sel.selected, c.selected) << c.name;
    EXPECT_EQ(sel.selected_position, c.position) << c.name;
    const factors& f = c.candidates[c.selected];
    EXPECT_EQ(sel.new_alpha, f.s * f.s / f.theta) << c.name;
    EXPECT_EQ(values(sel.candidate_column),
              std::vector<double>(s.basis.data + m * c.selected,
                                  s.basis.data + m * (c.selected + 1)))
        << c.name;
    const double best = *std::max_element(c.delta.begin(), c.delta.end());
    EXPECT_NEAR(sel.max_delta_ml, std::max(best, 0.0), 1e-14) << c.name;
    EXPECT_TRUE(s.deferred_candidates.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Alignment deferral

// Unit columns in a plane (third coordinate 0), by their angle: members 0
// (angle 0) and 4 (angle 0.06, cosine 0.9982 with 0, so not aligned with it).
// Candidate 1 duplicates 0; 2 meets 0 at a cosine of exactly 0.999 (from the
// side away from 4); 3 points the opposite way of 0; 5 (angle 0.03) is within
// the threshold of both members.
void deferral_state(training_state& s) {
  const double e = std::sqrt(1.0 - 0.999 * 0.999);
  const std::vector<double> columns = {
      1, 0, 0,  1, 0, 0,  0.999, -e, 0,  -1, 0, 0,
      std::cos(0.06), std::sin(0.06), 0,  std::cos(0.03), std::sin(0.03), 0};
  setup(s, 1, 3, 6, 1.0);
  s.basis.reset(3, 6);
  std::copy(columns.begin(), columns.end(), s.basis.data);
  for (matrix* v : {&s.big_s, &s.big_q, &s.small_s, &s.small_q, &s.relevance}) {
    v->reset(6, 1);
    for (int i = 0; i < 6; ++i) v->data[i] = 1.0;
  }
  for (int i = 0; i < 6; ++i) s.relevance.data[i] = 3.0;  // everyone relevant
  s.alpha.reset(2, 1);
  s.mu.reset(2, 1);
  for (int k : {0, 4}) {
    s.used.push_back(k);
    s.phi.AddColumn(s.basis, k);
  }
  s.alpha.data[0] = s.alpha.data[1] = 1.0;
}

// Selects candidate i for `action` with a hand-set gain.
void choose(training_state& s, int i, action chosen, selection& sel) {
  sel.delta_ml.reset(s.n_basis, 1);
  sel.candidate_action.assign(static_cast<std::size_t>(s.n_basis), action::reestimate);
  for (int c = 0; c < s.n_basis; ++c) sel.delta_ml.data[c] = 0.0;
  sel.delta_ml.data[i] = 1.0;
  sel.candidate_action[i] = chosen;
  select_action(s, sel);
}

action chosen_action(training_state& s, int i, action chosen) {
  selection sel;
  choose(s, i, chosen, sel);
  return sel.action;
}

bool scored_for_addition(const training_state& s, int i) {
  selection sel;
  score_candidates(s, sel);
  return sel.candidate_action[i] == action::add;
}

TEST(Deferral, PairsRecordedAndReleased) {
  training_state s;
  deferral_state(s);
  ASSERT_TRUE(scored_for_addition(s, 1));

  struct row {
    int candidate;
    action expected;
    std::vector<int> candidates, partners;
    int deferred;
  };
  const row steps[] = {
      // Identical column: one pair, the model unchanged.
      {1, action::defer, {1}, {0}, 1},
      // Cosine exactly at the threshold, and the opposite direction: added.
      {2, action::add, {1}, {0}, 1},
      {3, action::add, {1}, {0}, 1},
      // Aligned with both members: two pairs, one deferral.
      {5, action::defer, {1, 5, 5}, {0, 0, 4}, 2},
  };
  for (const row& r : steps) {
    EXPECT_EQ(chosen_action(s, r.candidate, action::add), r.expected) << "candidate " << r.candidate;
    EXPECT_EQ(s.deferred_candidates, r.candidates) << "candidate " << r.candidate;
    EXPECT_EQ(s.deferral_partners, r.partners) << "candidate " << r.candidate;
    EXPECT_EQ(s.counts.deferred, r.deferred) << "candidate " << r.candidate;
  }
  EXPECT_EQ(s.used, (std::vector<int>{0, 4}));
  EXPECT_FALSE(scored_for_addition(s, 1));
  EXPECT_FALSE(scored_for_addition(s, 5));
  EXPECT_TRUE(scored_for_addition(s, 2));

  // Deleting member 0 releases every pair that names it and keeps the order
  // of the rest; 5 stays blocked by its pair with 4.
  EXPECT_EQ(chosen_action(s, 0, action::remove), action::remove);
  EXPECT_EQ(s.deferred_candidates, (std::vector<int>{5}));
  EXPECT_EQ(s.deferral_partners, (std::vector<int>{4}));
  EXPECT_TRUE(scored_for_addition(s, 1));
  EXPECT_FALSE(scored_for_addition(s, 5));
  EXPECT_EQ(chosen_action(s, 4, action::remove), action::remove);
  EXPECT_TRUE(s.deferred_candidates.empty());
  EXPECT_TRUE(s.deferral_partners.empty());
  EXPECT_TRUE(scored_for_addition(s, 5));
  EXPECT_EQ(s.counts.deferred, 2);
}

// ---------------------------------------------------------------------------
// Applying actions: Gaussian closed form against a fresh recomputation

struct recomputed {
  matrix sigma, mu, gamma, big_s, big_q, small_s, small_q, relevance, basis_b_phi;
  double log_ml = 0.0;
};

// fullstatistics of the state's model (columns, precisions, noise) built
// afresh from the basis, independently of what the updates maintained.
void recompute(const training_state& s, recomputed& r) {
  matrix phi;
  for (int c : s.used) phi.AddColumn(s.basis, c);
  matrix basis_phi;
  mprod(s.basis, phi, basis_phi, 1, 1.0);
  matrix beta(1, 1, s.beta.data), alpha(s.alpha.rows, 1, s.alpha.data);
  matrix basis_targets(s.basis_targets.rows, 1, s.basis_targets.data);
  ASSERT_EQ(fullstatistics(0, phi, s.basis, beta, r.sigma, r.mu, alpha,
                           r.log_ml, s.targets, s.used, r.relevance, r.small_s,
                           r.big_q, r.big_s, r.small_q, r.basis_b_phi, basis_phi,
                           basis_targets, r.gamma),
            0);
  // The model-ordered structures the updates keep must be the fresh ones.
  ASSERT_EQ(s.phi.cols, phi.cols);
  EXPECT_EQ(values(s.phi), values(phi));
  ASSERT_EQ(s.basis_phi.cols, basis_phi.cols);
  for (std::size_t k = 0; k < basis_phi.size(); ++k)
    EXPECT_NEAR(s.basis_phi.data[k], basis_phi.data[k], 1e-14);
}

// The updates are exact algebra; what separates them from a fresh
// factorisation is rounding, accumulated over a few rank-one steps. On this
// model the primary quantities agree to a few 1e-15 of their scale, so 1e-12
// leaves ample room; s, q and the relevance of members pass through
// alpha / (alpha - S), which amplifies the rounding of S (here by up to 1e3),
// hence 1e-10 for those. A wrong formula is off by far more than either.
const double kPrimary = 1e-12, kCorrected = 1e-10;

void expect_close(const matrix& got, const matrix& want, double tolerance,
                  const char* name, const std::string& step) {
  ASSERT_EQ(got.rows, want.rows) << name << " after " << step;
  ASSERT_EQ(got.cols, want.cols) << name << " after " << step;
  double scale = 1e-300;
  for (std::size_t k = 0; k < want.size(); ++k) scale = std::max(scale, std::fabs(want.data[k]));
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got.data[k], want.data[k], tolerance * scale)
        << name << "[" << k << "] after " << step;
}

// A selection for `action` on candidate i with the gain scoring gives it.
// Every other member is made to look relevant, so that no deletion elsewhere
// takes priority; for a deletion, member i is made to look irrelevant so that
// scoring prices its deletion (the gain formulas do not read the relevance).
void forced(training_state& s, action chosen, int i, selection& sel) {
  const std::vector<double> theta = values(s.relevance);
  for (int c : s.used)
    if (c != i) s.relevance.data[c] = 1.0;
  if (chosen == action::remove) s.relevance.data[i] = -1.0;
  score_candidates(s, sel);
  std::copy(theta.begin(), theta.end(), s.relevance.data);
  EXPECT_EQ(sel.candidate_action[i], chosen) << "candidate " << i;
  sel.action = chosen;
  sel.selected = i;
  sel.max_delta_ml = sel.delta_ml.data[i];
  sel.selected_position = 0;
  for (std::size_t k = 0; k < s.used.size(); ++k)
    if (s.used[k] == i) sel.selected_position = static_cast<int>(k);
  sel.new_alpha = s.small_s.data[i] * s.small_s.data[i] / theta[i];
  sel.candidate_column.AddColumn(s.basis, i);
}

// The outsider with the largest addition gain.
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

TEST(ApplyAction, GaussianUpdatesMatchRecomputation) {
  const problem p = sinc_problem(40, 2.0, 0.2, 7);
  training_state s;
  start(s, p, 0, 0.3);
  std::vector<int> expected_used = s.used;

  struct step {
    const char* name;
    action kind;
    // Model position (deletion); -1 for an addition, which takes the best
    // outsider, and for a re-estimation, which takes the first relevant member.
    int position;
  };
  const step steps[] = {
      {"addition to a one-member model", action::add, -1},
      {"second addition", action::add, -1},
      {"third addition", action::add, -1},
      {"re-estimation", action::reestimate, -1},
      {"deletion at position 0", action::remove, 0},
      {"addition after a deletion", action::add, -1},
      {"deletion at the last position", action::remove, 3},
      {"re-estimation after deletions", action::reestimate, -1},
  };
  int updates = 0, adds = 0, deletes = 0, reestimates = 0;
  for (const step& st : steps) {
    int i;
    if (st.kind == action::add) {
      i = best_addition(s);
      ASSERT_GE(i, 0) << st.name;
      expected_used.push_back(i);
      ++adds;
    } else if (st.kind == action::remove) {
      ASSERT_LT(st.position, static_cast<int>(s.used.size())) << st.name;
      i = s.used[st.position];
      expected_used.erase(expected_used.begin() + st.position);
      ++deletes;
    } else {
      auto relevant = std::find_if(s.used.begin(), s.used.end(), [&](int c) {
        return s.relevance.data[c] > relevance_floor;
      });
      ASSERT_NE(relevant, s.used.end()) << st.name;
      i = *relevant;
      ++reestimates;
    }
    selection sel;
    forced(s, st.kind, i, sel);
    const double before = s.log_ml;
    const double gain = sel.max_delta_ml;
    apply_action(s, sel);
    ++updates;
    EXPECT_EQ(s.used, expected_used) << st.name;
    EXPECT_EQ(s.alpha.rows, static_cast<int>(expected_used.size())) << st.name;
    EXPECT_EQ(s.mu.rows, s.alpha.rows) << st.name;
    EXPECT_EQ(s.update_count, updates) << st.name;
    EXPECT_EQ(s.counts.added, adds) << st.name;
    EXPECT_EQ(s.counts.deleted, deletes) << st.name;
    EXPECT_EQ(s.counts.reestimated, reestimates) << st.name;
    EXPECT_EQ(sel.max_delta_ml, gain) << st.name;
    EXPECT_EQ(s.log_ml, before + gain) << st.name;

    recomputed r;
    recompute(s, r);
    EXPECT_NEAR(s.log_ml, r.log_ml, kPrimary * std::fabs(r.log_ml)) << st.name;
    expect_close(s.sigma, r.sigma, kPrimary, "sigma", st.name);
    expect_close(s.mu, r.mu, kPrimary, "mu", st.name);
    expect_close(s.gamma, r.gamma, kPrimary, "gamma", st.name);
    expect_close(s.big_s, r.big_s, kPrimary, "big_s", st.name);
    expect_close(s.big_q, r.big_q, kPrimary, "big_q", st.name);
    expect_close(s.basis_b_phi, r.basis_b_phi, kPrimary, "basis_b_phi", st.name);
    expect_close(s.small_s, r.small_s, kCorrected, "small_s", st.name);
    expect_close(s.small_q, r.small_q, kCorrected, "small_q", st.name);
    expect_close(s.relevance, r.relevance, kCorrected, "relevance", st.name);
  }
}

TEST(ApplyAction, OneMemberReestimationWorkedExample) {
  // beta = 1, one unit column, alpha = 1: sigma = 1/2. Re-estimating to 2
  // gives kappa = 1 / (1/2 + 1) = 2/3, sigma = 1/2 - (2/3)(1/4) = 1/3 =
  // 1 / (beta + 2), and mu scaled by 1 - kappa sigma = 2/3.
  const std::vector<double> basis = {M_SQRT1_2, M_SQRT1_2}, targets = {1.0, 0.0};
  training_state s;
  setup(s, 0, 2, 1, 1.0);
  prepare_inputs(s, basis.data(), targets.data());
  s.beta.reset(1, 1);
  s.beta.data[0] = 1.0;
  s.phi.AddColumn(s.basis, 0);
  s.used = {0};
  s.alpha.reset(1, 1);
  s.alpha.data[0] = 1.0;
  vprod(s.basis, s.targets, s.basis_targets, 1);
  mprod(s.basis, s.phi, s.basis_phi, 1, 1.0);
  ASSERT_FALSE(refresh_statistics(s, likelihood::gaussian, s.log_ml));
  ASSERT_NEAR(s.sigma.data[0], 0.5, 1e-15);
  const double mu0 = s.mu.data[0];

  selection sel;
  sel.action = action::reestimate;
  sel.selected = 0;
  sel.selected_position = 0;
  sel.new_alpha = 2.0;
  sel.max_delta_ml = 0.0;
  sel.candidate_column.AddColumn(s.basis, 0);
  apply_action(s, sel);
  EXPECT_NEAR(s.sigma.data[0], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(s.mu.data[0], mu0 * 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(s.gamma.data[0], 1.0 / 3.0, 1e-15);
  EXPECT_EQ(s.alpha.data[0], 2.0);
}

TEST(ApplyAction, BernoulliRefreshesStatistics) {
  const problem p = class_problem(40, 3);
  training_state s;
  start(s, p, 1, 1.0);
  const int i = best_addition(s);
  ASSERT_GE(i, 0);
  selection sel;
  forced(s, action::add, i, sel);
  const double before = s.log_ml;
  apply_action(s, sel);
  ASSERT_FALSE(s.factorisation_failed);
  EXPECT_EQ(s.used.size(), 2u);
  EXPECT_EQ(s.sigma.rows, 2);
  EXPECT_EQ(s.relevance.rows, p.m);
  EXPECT_EQ(s.update_count, 1);
  EXPECT_EQ(s.counts.added, 1);
  // The applied change is the recomputed value minus the previous one.
  EXPECT_EQ(s.log_ml, before + sel.max_delta_ml);

  // The refresh left the mode: a second one from there gives the same model.
  matrix beta(s.n_cases, 1), sigma, mu(2, 1, s.mu.data), gamma, big_s, big_q, small_s,
      small_q, relevance, basis_b_phi;
  double log_ml = 0.0;
  ASSERT_EQ(fullstatistics(1, s.phi, s.basis, beta, sigma, mu, s.alpha, log_ml,
                           s.targets, s.used, relevance, small_s, big_q, big_s, small_q,
                           basis_b_phi, s.basis_phi, s.basis_targets, gamma),
            0);
  // The mode search stops at a gradient threshold, so a second search may
  // still move a little: agreement to 1e-8 of the scale.
  EXPECT_NEAR(log_ml, s.log_ml, 1e-8 * std::fabs(log_ml));
  expect_close(relevance, s.relevance, 1e-6, "relevance", "a second refresh");
}

}  // namespace
