// Candidate scoring and action selection: every candidate gets the one action
// open to it and the change of log_ml that action would bring; the best one
// is selected and passes the test of its kind.
#include <cmath>
#include <utility>
#include <vector>

#include "linalg.h"
#include "training.h"

namespace training {

namespace {

// (candidate index, model position) of a member.
using member = std::pair<int, int>;

}  // namespace

void score_candidates(const training_state& s, selection& sel) {
  const int m_candidates = s.n_basis;
  const double* theta = s.relevance.data;
  const double* big_s = s.big_s.data;
  const double* big_q = s.big_q.data;
  const double* small_s = s.small_s.data;
  const double* small_q = s.small_q.data;

  sel.delta_ml.reset(m_candidates, 1);
  sel.candidate_action.assign(static_cast<std::size_t>(m_candidates), action::reestimate);
  double* delta = sel.delta_ml.data;
  std::vector<action>& code = sel.candidate_action;

  // Eligibility. A NaN relevance is not above the floor.
  std::vector<char> addable(static_cast<std::size_t>(m_candidates));
  for (int i = 0; i < m_candidates; ++i) {
    delta[i] = 0.0;
    addable[i] = theta[i] > relevance_floor;
  }
  std::vector<member> reestimates, deletions;
  const int m = static_cast<int>(s.used.size());
  for (int k = 0; k < m; ++k) {
    const int i = s.used[k];
    addable[i] = 0;
    if (theta[i] > relevance_floor)
      reestimates.emplace_back(i, k);
    else
      deletions.emplace_back(i, k);
  }
  for (int d : s.deferred_candidates) addable[d] = 0;

  for (const member& r : reestimates) {
    const int i = r.first;
    const double a = s.alpha.data[r.second];
    const double new_alpha = small_s[i] * small_s[i] / theta[i];
    const double delta_inv = 1.0 / new_alpha - 1.0 / a;
    const double t = 1.0 + delta_inv * big_s[i];
    delta[i] = 0.5 * (big_q[i] * big_q[i] * delta_inv / t - std::log(t));
  }

  // The last basis function of the model is never deleted.
  sel.deletion_scored = !deletions.empty() && s.mu.rows > 1;
  if (sel.deletion_scored) {
    for (const member& d : deletions) {
      const int i = d.first;
      const double a = s.alpha.data[d.second];
      delta[i] = -(small_q[i] * small_q[i] / (small_s[i] + a) -
                   std::log(small_s[i] / a + 1.0)) * 0.5;
      code[i] = action::remove;
    }
  }

  for (int i = 0; i < m_candidates; ++i) {
    if (!addable[i]) continue;
    const double z = big_q[i] * big_q[i] / big_s[i];
    delta[i] = 0.5 * (z - 1.0 - std::log(z));
    code[i] = action::add;
  }

  // While any deletion is scored, only a deletion can be selected.
  if (sel.deletion_scored) {
    for (int i = 0; i < m_candidates; ++i)
      if (code[i] == action::reestimate || code[i] == action::add) delta[i] = 0.0;
  }
}

void select_action(training_state& s, selection& sel) {
  const int m_candidates = s.n_basis;
  const double* delta = sel.delta_ml.data;

  // Strictly greater: the first of equal gains wins, NaN is never taken.
  sel.max_delta_ml = 0.0;
  sel.selected = 0;
  sel.action = action::reestimate;
  for (int i = 0; i < m_candidates; ++i) {
    if (delta[i] > sel.max_delta_ml) {
      sel.max_delta_ml = delta[i];
      sel.selected = i;
      sel.action = sel.candidate_action[i];
    }
  }
  const bool any_gain = sel.max_delta_ml > 0.0;
  const int i = sel.selected;

  sel.selected_position = 0;
  if (sel.action == action::reestimate || sel.action == action::remove) {
    for (std::size_t k = 0; k < s.used.size(); ++k)
      if (s.used[k] == i) sel.selected_position = static_cast<int>(k);
  }
  sel.candidate_column.reset(0, 0);
  sel.candidate_column.AddColumn(s.basis, i);
  sel.new_alpha = s.small_s.data[i] * s.small_s.data[i] / s.relevance.data[i];

  if (!any_gain) {
    sel.action = action::terminate;
    return;
  }
  // The gain per case: a run whose best action has brought less than the
  // tolerance for a few iterations in a row has settled as far as the data
  // can tell, whatever N is (the weights' total for weighted cases). Not while a deletion is pending, as below.
  const double tolerance = s.options.min_gain_per_case;
  if (tolerance > 0.0) {
    if (sel.max_delta_ml / s.case_count() < tolerance)
      s.low_gain_iterations += 1;
    else
      s.low_gain_iterations = 0;
    if (s.low_gain_iterations >= s.options.gain_patience && !sel.deletion_scored) {
      sel.action = action::terminate;
      return;
    }
  }
  if (sel.action == action::reestimate) {
    // A re-estimation that barely moves its precision means the model has
    // settled; not while a deletion is pending. A NaN change does not stop.
    const double change = std::log(sel.new_alpha) -
                          std::log(s.alpha.data[sel.selected_position]);
    if (std::fabs(change) < s.min_delta_log_alpha && !sel.deletion_scored)
      sel.action = action::terminate;
  } else if (sel.action == action::add) {
    // Columns have unit length, so p[k] is the cosine between the candidate
    // and member k. Signed: an opposite column is no duplicate. The columns
    // of a weighted Laplace run have unit weighted length, and their cosine
    // weighs the cases too (a closed-form run's rows carry their weights).
    matrix p;
    if (s.weighting.weighted() && !s.ops().closed_form) {
      matrix weighted_column(sel.candidate_column.rows, 1);
      for (int n = 0; n < weighted_column.rows; ++n)
        weighted_column.data[n] = s.weights[n] * sel.candidate_column.data[n];
      product(weighted_column, s.phi, p, 1, s.options.products);
    } else {
      product(sel.candidate_column, s.phi, p, 1, s.options.products);
    }
    bool aligned = false;
    for (int k = 0; k < p.cols; ++k) {
      if (p.data[k] > alignment_threshold) {
        s.deferred_candidates.push_back(i);
        s.deferral_partners.push_back(s.used[k]);
        aligned = true;
      }
    }
    if (aligned) {
      s.counts.deferred += 1;
      sel.action = action::defer;
    }
  } else if (sel.action == action::remove) {
    // The deleted member no longer blocks the candidates deferred against it.
    for (std::size_t k = s.deferral_partners.size(); k-- > 0;) {
      if (s.deferral_partners[k] == i) {
        s.deferral_partners.erase(s.deferral_partners.begin() + k);
        s.deferred_candidates.erase(s.deferred_candidates.begin() + k);
      }
    }
  }
}

}  // namespace training
