// Applying the selected action. Under a likelihood whose posterior is in
// closed form (likelihood.h: the Gaussian) the posterior and every
// candidate's factors are corrected by rank-one formulas (no new
// factorisation); under a Laplace likelihood (the Bernoulli) only the model
// and its weights change here, and a full refresh recomputes the statistics
// from the mode search warm-started at the updated weights. A Laplace run
// asked to refresh only every k actions (run_options::refresh_every) takes
// the rank-one formulas in between, with B the curvature of its latest
// refresh: the exact update of the model linearised at that mode, whose
// working targets t_hat = phi mu + B^-1 (t - y) make Q_i = basis_i' B (t_hat
// - phi mu) the closed form's quality factor. basis' B phi is then kept
// column by column instead of from basis' phi.
#include <algorithm>
#include <utility>

#include "linalg.h"
#include "training.h"

namespace training {

namespace {

double at(const matrix& a, int i, int j) {
  return a.data[static_cast<std::size_t>(i) + matrix::count(a.rows, j)];
}

// Moves `from`'s storage into `to` (the old storage of `to` goes to `from`
// and dies with it): the same result as a copy, without the copy.
void take(matrix& to, matrix& from) {
  std::swap(to.rows, from.rows);
  std::swap(to.cols, from.cols);
  std::swap(to.data, from.data);
}

void copy_into(const matrix& from, matrix& to) {
  if (to.rows != from.rows || to.cols != from.cols) to.reset(from.rows, from.cols);
  std::copy(from.data, from.data + from.size(), to.data);
}

void reestimate(training_state& s, const selection& sel, matrix& new_sigma, bool rank_one) {
  const int j = sel.selected_position;
  const int m = s.alpha.rows;
  const double alpha_old = s.alpha.data[j];
  const double alpha_new = sel.new_alpha;
  s.alpha.data[j] = alpha_new;

  const matrix sigma_j(m, 1, s.sigma.data + matrix::count(m, j));
  const double sigma_jj = sigma_j.data[j];
  const double kappa = 1.0 / (sigma_jj + 1.0 / (alpha_new - alpha_old));

  matrix u(m, 1), w(m, 1);
  const double mu_j = s.mu.data[j];
  for (int k = 0; k < m; ++k) {
    u.data[k] = kappa * sigma_j.data[k];
    w.data[k] = -mu_j * u.data[k];
  }
  for (int k = 0; k < m; ++k) s.mu.data[k] += w.data[k];

  if (rank_one) {
    new_sigma.reset(m, m);
    for (int c = 0; c < m; ++c)
      for (int r = 0; r < m; ++r)
        new_sigma.data[r + matrix::count(m, c)] =
            at(s.sigma, r, c) - u.data[r] * sigma_j.data[c];

    const matrix& K = s.basis_b_phi;
    matrix a, b;
    product(K, sigma_j, a, 0, s.options.products);
    product(K, w, b, 0, s.options.products);
    for (int c = 0; c < s.n_basis; ++c) {
      s.big_s.data[c] += kappa * a.data[c] * a.data[c];
      s.big_q.data[c] -= b.data[c];
    }
  }
  s.counts.reestimated += 1;
}

void add_member(training_state& s, const selection& sel, matrix& new_sigma, bool rank_one) {
  const int i = sel.selected;
  const int m = s.phi.cols;
  const int n = s.n_cases;
  const matrix& column = sel.candidate_column;
  const bool closed = s.ops().closed_form;

  matrix b(n, 1), e0;
  if (closed) {
    matrix z;
    if (s.gram.rows > 0)
      z.AddColumn(s.gram, i);
    else
      product(s.basis, column, z, 1, s.options.products);
    s.basis_phi.AddColumn(z, 0);
    const double beta = s.beta.data[0];
    for (int r = 0; r < n; ++r) b.data[r] = beta * column.data[r];
    e0.reset(z.rows, 1);
    for (int c = 0; c < z.rows; ++c) e0.data[c] = beta * z.data[c];
  } else {
    for (int r = 0; r < n; ++r) b.data[r] = s.beta.data[r] * column.data[r];
    // basis' B phi_i: the new member's column of basis_b_phi.
    if (rank_one) product(s.basis, b, e0, 1, s.options.products);
  }

  // o = sigma phi' B phi_i, the coupling of the new column with the model.
  matrix y, o;
  product(b, s.phi, y, 1, s.options.products);
  mprod(y, s.sigma, o, 0, 1.0);
  o.rows = o.cols;
  o.cols = 1;

  s.alpha.resize(m + 1, 1);
  s.alpha.data[m] = sel.new_alpha;
  s.phi.AddColumn(column, 0);

  const double sigma_ii = 1.0 / (s.big_s.data[i] + sel.new_alpha);
  matrix c(m, 1);
  for (int k = 0; k < m; ++k) c.data[k] = -sigma_ii * o.data[k];

  if (rank_one) {
    // Old block plus sigma_ii o o', bordered by c and sigma_ii.
    new_sigma.reset(m + 1, m + 1);
    const int m1 = m + 1;
    for (int r = 0; r < m1; ++r) {
      for (int q = 0; q < m1; ++q) {
        double value;
        if (r < m && q < m)
          value = at(s.sigma, r, q) + -1.0 * (c.data[r] * o.data[q]);
        else if (r == m && q < m)
          value = c.data[q];
        else if (r < m && q == m)
          value = c.data[r];
        else
          value = sigma_ii;
        new_sigma.data[r + matrix::count(m1, q)] = value;
      }
    }
  }

  const double mu_i = s.big_q.data[i] * sigma_ii;
  s.mu.resize(m + 1, 1);
  s.mu.data[m] = 0.0;
  for (int k = 0; k < m; ++k) s.mu.data[k] += -mu_i * o.data[k];
  s.mu.data[m] += mu_i;

  if (rank_one) {
    matrix v;
    product(s.basis_b_phi, o, v, 0, s.options.products);  // still the old m columns
    for (int q = 0; q < s.n_basis; ++q) {
      const double e = e0.data[q] - v.data[q];
      s.big_s.data[q] -= sigma_ii * e * e;
      s.big_q.data[q] -= mu_i * e;
    }
    if (!closed) s.basis_b_phi.AddColumn(e0, 0);
  }
  s.used.push_back(i);
  s.counts.added += 1;
}

void delete_member(training_state& s, const selection& sel, matrix& new_sigma, bool rank_one) {
  const int j = sel.selected_position;
  const int m = s.alpha.rows;
  const bool closed = s.ops().closed_form;

  if (closed) s.basis_phi.RemoveColumn(j);
  s.phi.RemoveColumn(j);
  s.alpha.RemoveRow(j);

  const matrix sigma_j(m, 1, s.sigma.data + matrix::count(m, j));
  const double sigma_jj = sigma_j.data[j];
  matrix z(m, 1);
  for (int k = 0; k < m; ++k) z.data[k] = sigma_j.data[k] / sigma_jj;

  if (rank_one) {
    // sigma - z sigma_j', without row and column j.
    const int m1 = m - 1;
    new_sigma.reset(m1, m1);
    for (int q = 0, qo = 0; qo < m; ++qo) {
      if (qo == j) continue;
      for (int r = 0, ro = 0; ro < m; ++ro) {
        if (ro == j) continue;
        new_sigma.data[r + matrix::count(m1, q)] =
            at(s.sigma, ro, qo) - z.data[ro] * sigma_j.data[qo];
        ++r;
      }
      ++q;
    }
  }

  const double mu_j = s.mu.data[j];
  for (int k = 0; k < m; ++k) s.mu.data[k] += -mu_j * z.data[k];
  s.mu.RemoveRow(j);

  if (rank_one) {
    matrix x;
    product(s.basis_b_phi, sigma_j, x, 0, s.options.products);
    const double weight = mu_j / sigma_jj;
    for (int c = 0; c < s.n_basis; ++c) {
      s.big_s.data[c] += x.data[c] * x.data[c] / sigma_jj;
      s.big_q.data[c] += weight * x.data[c];
    }
    if (!closed) s.basis_b_phi.RemoveColumn(j);
  }
  s.used.erase(s.used.begin() + j);
  s.counts.deleted += 1;
}

// The statistics that follow from S, Q and the new covariance.
void finish_closed_form(training_state& s, matrix& new_sigma) {
  copy_into(s.big_s, s.small_s);
  copy_into(s.big_q, s.small_q);
  const int m = static_cast<int>(s.used.size());
  for (int k = 0; k < m; ++k) {
    const int c = s.used[k];
    const double a = s.alpha.data[k];
    const double f = a / (a - s.big_s.data[c]);
    s.small_s.data[c] = f * s.big_s.data[c];
    s.small_q.data[c] = f * s.big_q.data[c];
  }
  if (s.relevance.rows != s.small_s.rows || s.relevance.cols != 1)
    s.relevance.reset(s.small_s.rows, 1);
  for (int c = 0; c < s.small_s.rows; ++c)
    s.relevance.data[c] = s.small_q.data[c] * s.small_q.data[c] - s.small_s.data[c];

  take(s.sigma, new_sigma);
  s.gamma.reset(s.alpha.rows, 1);
  for (int k = 0; k < s.alpha.rows; ++k)
    s.gamma.data[k] = 1.0 - s.alpha.data[k] * at(s.sigma, k, k);

  // A Laplace run keeps basis' B phi itself (add_member, delete_member).
  if (!s.ops().closed_form) return;
  s.basis_b_phi.reset(s.basis_phi.rows, s.basis_phi.cols);
  const double beta = s.beta.data[0];
  const std::size_t count = s.basis_phi.size();
  for (std::size_t k = 0; k < count; ++k)
    s.basis_b_phi.data[k] = beta * s.basis_phi.data[k];
}

}  // namespace

void apply_action(training_state& s, selection& sel) {
  const bool closed = s.ops().closed_form;
  // A Laplace run by rank-one formulas until the action that makes
  // refresh_every of them since its latest refresh.
  const int every = s.options.refresh_every;
  const bool rank_one = closed || (every > 1 && s.stale_actions + 1 < every);
  matrix new_sigma;
  switch (sel.action) {
    case action::reestimate: reestimate(s, sel, new_sigma, rank_one); break;
    case action::add: add_member(s, sel, new_sigma, rank_one); break;
    case action::remove: delete_member(s, sel, new_sigma, rank_one); break;
    default: return;
  }
  if (rank_one) {
    // The selected gain is the change applied.
    finish_closed_form(s, new_sigma);
    if (!closed) s.stale_actions += 1;
  } else {
    double new_log_ml = 0.0;
    s.factorisation_failed = refresh_statistics(s, s.kind, new_log_ml);
    s.stale_actions = 0;
    sel.max_delta_ml = new_log_ml - s.log_ml;
  }
  s.update_count += 1;
  s.log_ml = s.log_ml + sel.max_delta_ml;
}

bool refresh_stale(training_state& s) {
  if (s.stale_actions == 0) return false;
  s.factorisation_failed = refresh_statistics(s, s.kind, s.log_ml);
  s.stale_actions = 0;
  s.update_count += 1;
  return s.factorisation_failed;
}

}  // namespace training
