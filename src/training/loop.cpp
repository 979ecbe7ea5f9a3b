// The main loop: one iteration scores, selects and applies, then ends with
// the noise update, the progress report and the termination and limit tests.
// Also the whole run and its summary.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <limits>
#include <utility>
#include <vector>

#include "linalg.h"
#include "training.h"

namespace training {

namespace {

double sum(const matrix& a) {
  double total = 0.0;
  const std::size_t count = a.size();
  for (std::size_t k = 0; k < count; ++k) total += a.data[k];
  return total;
}

// Re-estimates the noise precision (the likelihood's own formula); a change
// that matters refreshes every statistic and withdraws a pending termination.
void update_noise(training_state& s, selection& sel, bool terminating) {
  if (!s.ops().update_noise(s.phi, s.mu, s.targets, s.gamma, s.target_variance,
                            s.case_count(), s.beta))
    return;
  s.factorisation_failed = refresh_statistics(s, s.kind, s.log_ml);
  s.update_count += 1;
  if (terminating) sel.action = action::termination_withdrawn;
}

bool applies(action a) {
  return a == action::reestimate || a == action::add || a == action::remove;
}

}  // namespace

bool end_iteration(training_state& s, selection& sel) {
  s.iteration += 1;
  const bool terminating = sel.action == action::terminate;
  const bool with_noise = has_noise(s.ops());
  if (with_noise && (terminating || s.iteration <= 10 || s.iteration % 5 == 0))
    update_noise(s, sel, terminating);

  const int m = static_cast<int>(s.used.size());
  const double L = s.log_ml / static_cast<double>(s.n_cases);
  const double gamma_sum = sum(s.gamma);

  if (sel.action == action::terminate) {
    // Two prints that make one console line.
    Rprintf("** Stopping at iteration %d (Max_delta_ml=%e) **", s.iteration,
            sel.max_delta_ml);
    Rprintf("'%4d> L = %.6f\t Gamma = %.2f (M = %d)\n", s.iteration, L,
            gamma_sum, m);
    return true;
  }
  if (s.iteration == 1 || s.iteration % 10 == 0) {
    if (with_noise) {
      double noise = 0.0;
      for (int k = 0; k < s.beta.rows; ++k) noise += std::sqrt(1.0 / s.beta.data[k]);
      Rprintf("%5d> L = %.6f\t Gamma = %.2f (M = %d)\t s=%.3f \n", s.iteration,
              L, gamma_sum, m, noise);
    } else {
      Rprintf("%5d> L = %.6f\t Gamma = %.2f (M = %d)\n", s.iteration, L,
              gamma_sum, m);
    }
  }
  if (s.factorisation_failed) return true;
  return s.iteration == s.max_iterations;
}

action run_loop(training_state& s) {
  action last = action::reestimate;
  for (;;) {
    if (s.interrupted && s.interrupted()) {
      s.stopped_by_host = true;
      diagnostics::print("** Interrupted at iteration %d: no results written\n",
                         s.iteration);
      return last;
    }
    selection sel;
    const int low_gain = s.low_gain_iterations;
    score_candidates(s, sel);
    select_action(s, sel);
    // A stop found on statistics of rank-one actions is asked again on
    // fresh ones (the stopping tests are those of the full run); the gain's
    // count of this iteration is then made once, by the second selection.
    if (sel.action == action::terminate && s.stale_actions > 0) {
      s.low_gain_iterations = low_gain;
      if (refresh_stale(s)) {
        sel.action = action::termination_withdrawn;
      } else {
        // Both steps set every field of the selection afresh.
        score_candidates(s, sel);
        select_action(s, sel);
      }
    }
    if (applies(sel.action)) apply_action(s, sel);
    const bool done = end_iteration(s, sel);
    last = sel.action;
    if (done) break;
  }
  // The model a run reports is the one at its posterior mode.
  if (last != action::terminate && !s.factorisation_failed) refresh_stale(s);
  if (last != action::terminate) {
    if (s.factorisation_failed)
      diagnostics::print("** Warning Problem with Cholskey Decomposition\n");
    else
      diagnostics::print("** Iteration limit: algorithm did not converge\n");
  }
  return last;
}

void print_action_summary(const training_state& s) {
  const double total = static_cast<double>(s.counts.total());
  // No action at all makes every share 0/0, printed as the formatter prints
  // a NaN.
  auto share = [total](int count) { return (count * 100) / total; };
  Rprintf("Action Summary\n");
  Rprintf("==============\n");
  const action_counts& c = s.counts;
  Rprintf("Added\t\t\t%6d (%.0f%%)\n", c.added, share(c.added));
  Rprintf("Deleted\t\t%6d (%.0f%%)\n", c.deleted, share(c.deleted));
  Rprintf("Reestimated\t%6d (%.0f%%)\n", c.reestimated, share(c.reestimated));
  if (c.deferred != 0) {
    Rprintf("--------------\n");
    Rprintf("Deferred\t%6d (%.0f%%)\n", c.deferred, share(c.deferred));
  }
  Rprintf("==============\n");
  Rprintf("Total of %d likelihood updates\n", s.update_count);
}

namespace {

void keep_message(run_report& report) {
  std::snprintf(report.message, sizeof report.message, "%s", diagnostics::text());
}

}  // namespace

run_outcome train(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, likelihood kind,
                  double noise_std, double min_delta_log_alpha,
                  interrupt_check interrupted, double* writable,
                  const run_options& options) {
  diagnostics::clear();
  run_outcome result;
  run_report& report = result.report;
  training_state s;
  s.interrupted = interrupted;
  s.kind = kind;
  s.n_cases = n_cases;
  s.n_basis = n_basis;
  s.max_iterations = max_iterations;
  s.noise_std = noise_std;
  s.min_delta_log_alpha = min_delta_log_alpha;
  s.options = options;

  prepare_inputs(s, basis_values, target_values, writable);
  const failure start = start_model(s);
  if (start != failure::none) {
    report.reason = start;
    keep_message(report);
    return result;
  }
  const action last = run_loop(s);
  if (s.stopped_by_host) {
    report.reason = failure::interrupted;
    keep_message(report);
    return result;
  }

  report.iterations = s.iteration;
  report.counts = s.counts;
  report.updates = s.update_count;
  report.log_ml = s.log_ml;
  if (has_noise(s.ops())) report.beta = s.beta.data[0];
  if (s.factorisation_failed) {
    report.reason = failure::cholesky;
    keep_message(report);
    return result;
  }
  const std::size_t m = s.used.size();
  fitted_model& model = result.model;
  model.weights.resize(m);
  bool finite = true;
  // mu weighs the scaled columns; the caller's columns are longer by their
  // scale. The prior and the posterior scale with the weights: a weight
  // divided by c has its precision multiplied by c^2 and its covariances
  // divided by the two columns' scales.
  for (std::size_t k = 0; k < m; ++k) {
    model.weights[k] = s.mu.data[k] / s.basis_scales.data[s.used[k]];
    finite = finite && std::isfinite(model.weights[k]);
  }
  if (!finite) {
    // Degenerate data (equal targets, say) can carry NaN through statistics
    // whose factorisations all succeeded. Such weights predict nothing; the
    // run must not pass them off as a model.
    diagnostics::print(
        "** Error: the weights of the model are not finite; no results written\n");
    report.reason = failure::non_finite;
    keep_message(report);
    model = fitted_model{};
    return result;
  }
  print_action_summary(s);
  model.alpha.resize(m);
  model.sigma.resize(m * m);
  for (std::size_t k = 0; k < m; ++k) {
    const double scale_k = s.basis_scales.data[s.used[k]];
    model.alpha[k] = s.alpha.data[k] * scale_k * scale_k;
    for (std::size_t j = 0; j < m; ++j)
      model.sigma[j + k * m] = s.sigma.data[j + k * m] /
                               (s.basis_scales.data[s.used[j]] * scale_k);
  }
  report.reason = failure::none;
  report.converged = last == action::terminate;
  report.model_size = static_cast<int>(m);
  model.used = s.used;
  model.mu.assign(s.mu.data, s.mu.data + m);
  return result;
}

bool fixed_buffers(int, model_buffers& buffers, void* context) {
  buffers = *static_cast<const model_buffers*>(context);
  return true;
}

void run_training(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, likelihood kind,
                  double noise_std, double min_delta_log_alpha,
                  run_report& report, model_sink sink, void* context,
                  interrupt_check interrupted, double* writable,
                  const run_options& options) noexcept {
  report = run_report{};
  try {
    const run_outcome r =
        train(basis_values, target_values, n_cases, n_basis, max_iterations,
              kind, noise_std, min_delta_log_alpha, interrupted, writable, options);
    if (r.report.ok()) {
      model_buffers out;
      if (!sink(r.report.model_size, out, context)) throw std::bad_alloc();
      const fitted_model& model = r.model;
      if (out.columns) std::copy(model.used.begin(), model.used.end(), out.columns);
      if (out.weights) std::copy(model.weights.begin(), model.weights.end(), out.weights);
      if (out.alpha) std::copy(model.alpha.begin(), model.alpha.end(), out.alpha);
      if (out.sigma) std::copy(model.sigma.begin(), model.sigma.end(), out.sigma);
    }
    report = r.report;
  } catch (const std::exception&) {
    // std::bad_alloc in practice: every matrix of the run has been released
    // on the way out, and nothing has been written.
    report = run_report{};
    diagnostics::print(
        "** Error: not enough memory for the training run; no results written\n");
    keep_message(report);
  }
}

}  // namespace training
