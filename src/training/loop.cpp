// The main loop: one iteration scores, selects and applies, then ends with
// the noise update, the progress report and the termination and limit tests.
// Also the whole run and its summary.
#include <algorithm>
#include <cmath>
#include <exception>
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

// Re-estimates the noise precision from the residuals and the
// well-determinedness of the weights; a change that matters refreshes every
// statistic and withdraws a pending termination.
void update_noise(training_state& s, selection& sel, bool terminating) {
  const double b0 = s.beta.data[0];
  matrix fitted;
  mprod(s.phi, s.mu, fitted, 0, 1.0);
  double e = 0.0;
  for (int i = 0; i < s.n_cases; ++i) {
    const double r = s.targets.data[i] - fitted.data[i];
    e += r * r;
  }
  const double g = sum(s.gamma);
  const double n = static_cast<double>(s.n_cases);
  // Capped at a million times the inverse variance of the targets (+infinity
  // for equal targets, so the cap never binds then).
  const double b = std::min(1e6 / s.target_variance, (n - g) / e);
  // Equal targets leave the cap at +infinity, and once they are fitted
  // exactly (e = 0) the estimate is infinite too: every statistic refreshed
  // with it would be NaN, and so would the weights of a run that goes on to
  // "converge". The precision keeps its last value instead.
  if (std::isinf(b)) return;
  s.beta.data[0] = b;
  if (std::fabs(std::log(b) - std::log(b0)) > 1e-6) {
    s.status = refresh_statistics(s, 0, s.log_ml);
    s.update_count += 1;
    if (terminating) sel.action = ACTION_TERMINATION_WITHDRAWN;
  }
}

bool applies(int action) {
  return action == ACTION_REESTIMATE || action == ACTION_ADD ||
         action == ACTION_DELETE;
}

}  // namespace

bool end_iteration(training_state& s, selection& sel) {
  s.iteration += 1;
  const bool terminating = sel.action == ACTION_TERMINATE;
  if (s.gaussian && (terminating || s.iteration <= 10 || s.iteration % 5 == 0))
    update_noise(s, sel, terminating);

  const int m = static_cast<int>(s.used.size());
  const double L = s.log_ml / static_cast<double>(s.n_cases);
  const double gamma_sum = sum(s.gamma);

  if (sel.action == ACTION_TERMINATE) {
    // Two prints that make one console line.
    Rprintf("** Stopping at iteration %d (Max_delta_ml=%e) **", s.iteration,
            sel.max_delta_ml);
    Rprintf("'%4d> L = %.6f\t Gamma = %.2f (M = %d)\n", s.iteration, L,
            gamma_sum, m);
    return true;
  }
  if (s.iteration == 1 || s.iteration % 10 == 0) {
    if (s.gaussian) {
      double noise = 0.0;
      for (int k = 0; k < s.beta.rows; ++k) noise += std::sqrt(1.0 / s.beta.data[k]);
      Rprintf("%5d> L = %.6f\t Gamma = %.2f (M = %d)\t s=%.3f \n", s.iteration,
              L, gamma_sum, m, noise);
    } else {
      Rprintf("%5d> L = %.6f\t Gamma = %.2f (M = %d)\n", s.iteration, L,
              gamma_sum, m);
    }
  }
  if (s.status == 1) return true;
  return s.iteration == s.max_iterations;
}

int run_loop(training_state& s) {
  int action = ACTION_REESTIMATE;
  for (;;) {
    if (s.interrupted && s.interrupted()) {
      s.stopped_by_host = true;
      Rprintf("** Interrupted at iteration %d: no results written\n", s.iteration);
      return action;
    }
    selection sel;
    score_candidates(s, sel);
    select_action(s, sel);
    if (applies(sel.action)) apply_action(s, sel);
    const bool done = end_iteration(s, sel);
    action = sel.action;
    if (done) break;
  }
  if (action != ACTION_TERMINATE) {
    if (s.status == 1)
      Rprintf("** Warning Problem with Cholskey Decomposition\n");
    else
      Rprintf("** Iteration limit: algorithm did not converge\n");
  }
  return action;
}

void print_action_summary(const training_state& s) {
  const double total = static_cast<double>(s.add_count + s.delete_count +
                                           s.reestimate_count + s.defer_count);
  // No action at all makes every share 0/0, printed as the formatter prints
  // a NaN.
  auto share = [total](int count) { return (count * 100) / total; };
  Rprintf("Action Summary\n");
  Rprintf("==============\n");
  Rprintf("Added\t\t\t%6d (%.0f%%)\n", s.add_count, share(s.add_count));
  Rprintf("Deleted\t\t%6d (%.0f%%)\n", s.delete_count, share(s.delete_count));
  Rprintf("Reestimated\t%6d (%.0f%%)\n", s.reestimate_count,
          share(s.reestimate_count));
  if (s.defer_count != 0) {
    Rprintf("--------------\n");
    Rprintf("Deferred\t%6d (%.0f%%)\n", s.defer_count, share(s.defer_count));
  }
  Rprintf("==============\n");
  Rprintf("Total of %d likelihood updates\n", s.update_count);
}

train_result train(const double* basis_values, const double* target_values,
                   int n_cases, int n_basis, int max_iterations, int likelihood,
                   double noise_std, double min_delta_log_alpha,
                   interrupt_check interrupted) {
  train_result result;
  training_state s;
  s.interrupted = interrupted;
  s.likelihood = likelihood;
  s.gaussian = likelihood == 0;
  s.n_cases = n_cases;
  s.n_basis = n_basis;
  s.max_iterations = max_iterations;
  s.noise_std = noise_std;
  s.min_delta_log_alpha = min_delta_log_alpha;

  prepare_inputs(s, basis_values, target_values);
  const int failure = start_model(s);
  if (failure != FAILURE_NONE) {
    result.end = failure == FAILURE_RANK_DEFICIENT ? run_end::rank_deficient
                                                   : run_end::cholesky;
    return result;
  }
  const int action = run_loop(s);
  if (s.stopped_by_host) {
    result.end = run_end::interrupted;
    return result;
  }

  result.iterations = s.iteration;
  result.add_count = s.add_count;
  result.delete_count = s.delete_count;
  result.reestimate_count = s.reestimate_count;
  result.defer_count = s.defer_count;
  result.update_count = s.update_count;
  result.log_ml = s.log_ml;
  result.beta = s.gaussian ? s.beta.data[0] : std::numeric_limits<double>::quiet_NaN();
  if (s.status != 0) {
    result.end = run_end::cholesky;
    return result;
  }
  const std::size_t m = s.used.size();
  std::vector<double> weights(m);
  bool finite = true;
  // mu weighs the scaled columns; the caller's columns are longer by their
  // scale.
  for (std::size_t k = 0; k < m; ++k) {
    weights[k] = s.mu.data[k] / s.basis_scales.data[s.used[k]];
    finite = finite && std::isfinite(weights[k]);
  }
  if (!finite) {
    // Degenerate data (equal targets, say) can carry NaN through statistics
    // whose factorisations all succeeded. Such weights predict nothing; the
    // run must not pass them off as a model.
    Rprintf("** Error: the weights of the model are not finite; no results written\n");
    result.end = run_end::non_finite;
    return result;
  }
  print_action_summary(s);
  result.end = action == ACTION_TERMINATE ? run_end::converged
                                          : run_end::iteration_limit;
  result.used = s.used;
  result.mu.assign(s.mu.data, s.mu.data + m);
  result.weights = std::move(weights);
  return result;
}

void run_training(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, int likelihood,
                  double noise_std, double min_delta_log_alpha, int* used_out,
                  double* weights_out, run_summary& summary,
                  interrupt_check interrupted) noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  summary = run_summary{false, FAILURE_MEMORY, 0, 0, false, 0, 0, 0, 0, 0, nan, nan};
  try {
    const train_result r =
        train(basis_values, target_values, n_cases, n_basis, max_iterations,
              likelihood, noise_std, min_delta_log_alpha, interrupted);
    summary.ok = r.ok();
    switch (r.end) {
      case run_end::converged:
      case run_end::iteration_limit: summary.failure = FAILURE_NONE; break;
      case run_end::cholesky: summary.failure = FAILURE_CHOLESKY; break;
      case run_end::rank_deficient: summary.failure = FAILURE_RANK_DEFICIENT; break;
      case run_end::non_finite: summary.failure = FAILURE_NON_FINITE; break;
      case run_end::interrupted: summary.failure = FAILURE_INTERRUPTED; break;
    }
    summary.model_size = static_cast<int>(r.used.size());
    summary.iterations = r.iterations;
    summary.converged = r.end == run_end::converged;
    summary.add_count = r.add_count;
    summary.delete_count = r.delete_count;
    summary.reestimate_count = r.reestimate_count;
    summary.defer_count = r.defer_count;
    summary.update_count = r.update_count;
    summary.log_ml = r.log_ml;
    summary.beta = r.beta;
    if (r.ok()) {
      std::copy(r.used.begin(), r.used.end(), used_out);
      std::copy(r.weights.begin(), r.weights.end(), weights_out);
    }
  } catch (const std::exception&) {
    // std::bad_alloc in practice: every matrix of the run has been released
    // on the way out, and nothing has been written.
    summary = run_summary{false, FAILURE_MEMORY, 0, 0, false, 0, 0, 0, 0, 0, nan, nan};
    Rprintf("** Error: not enough memory for the training run; no results written\n");
  }
}

}  // namespace training
