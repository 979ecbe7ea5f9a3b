// The training driver: sparse Bayesian learning by fast marginal-likelihood
// maximisation. A run prepares its inputs, starts a one-member model from the
// best-aligned basis function, and then, one iteration at a time, scores
// every candidate, applies one action (re-estimate, add or delete) and
// re-estimates the Gaussian noise, until no action gains enough or the
// iteration limit is reached.
//
// The whole run lives in one `training_state`; the steps below are separate
// functions so that the native tests can drive and inspect single steps.
#ifndef VELBROOK_TRAINING_H
#define VELBROOK_TRAINING_H

#include <cstddef>
#include <limits>
#include <vector>

#include "matrix.h"

// Action codes of one iteration.
const int ACTION_REESTIMATE = 0;
const int ACTION_ADD = 1;
const int ACTION_DELETE = -1;
const int ACTION_TERMINATE = 10;
const int ACTION_TERMINATION_WITHDRAWN = 11;
const int ACTION_DEFER = 12;

namespace training {

// θ must lie strictly above this for a re-estimation or an addition.
const double relevance_floor = 1e-12;
// A candidate whose cosine with a model member is strictly above this is
// deferred instead of added: the two columns are practically the same.
const double alignment_threshold = 0.999;

// Why a run produced no results.
const int FAILURE_NONE = 0;
const int FAILURE_CHOLESKY = 1;        // a statistics call failed its factorisation
const int FAILURE_RANK_DEFICIENT = 2;  // the Bernoulli start could not be fitted
const int FAILURE_MEMORY = 3;          // storage ran out
const int FAILURE_NON_FINITE = 4;      // the final weights are not finite
const int FAILURE_INTERRUPTED = 5;     // the host asked the run to stop

// Asked once per iteration; true stops the run without results. The R entry
// passes one that sees a pending user interrupt (Ctrl-C) without leaving the
// C++ frames by a long jump.
using interrupt_check = bool (*)();

// Everything one run owns: the prepared inputs, the model with its statistics
// (names as fullstatistics uses them) and the loop state.
struct training_state {
  // Arguments of the run.
  int likelihood = 0;
  bool gaussian = true;
  int n_cases = 0;  // N, rows of the basis
  int n_basis = 0;  // M, candidate basis functions
  int max_iterations = 1;
  double noise_std = 1.0;
  double min_delta_log_alpha = 0.0;

  // Prepared inputs, fixed once the model has started.
  matrix basis;         // N x M, every column scaled to unit length
  matrix basis_scales;  // 1 x M, the length each column was divided by
  matrix targets;       // N x 1
  double target_variance = 0.0;
  matrix signed_targets;  // N x 1, what the first basis function aligns with
  matrix logit_targets;   // N x 1, Bernoulli only
  matrix basis_targets;   // M x 1, basis' targets

  // The model and its statistics.
  matrix phi;
  std::vector<int> used;
  matrix alpha, mu, beta, sigma;
  double log_ml = 0.0;
  matrix gamma, big_s, big_q, small_s, small_q, relevance, basis_b_phi,
      basis_phi;
  int status = 0;  // of the latest fullstatistics call

  // Loop state.
  int iteration = 0;
  int update_count = 0;
  int add_count = 0, delete_count = 0, reestimate_count = 0, defer_count = 0;
  interrupt_check interrupted = nullptr;
  bool stopped_by_host = false;  // the loop ended on `interrupted`
  // Parallel lists: entry k of each is one deferral pair (the candidate
  // whose addition was deferred, the member it was found aligned with).
  std::vector<double> deferred_candidates, deferral_partners;
};

// What one iteration's scoring and selection hand to the rest of the
// iteration.
struct selection {
  matrix delta_ml;          // M x 1, gain of each candidate's action
  matrix candidate_action;  // M x 1, the action open to it (0, 1, -1)
  bool deletion_scored = false;
  int action = ACTION_REESTIMATE;
  double max_delta_ml = 0.0;
  int selected = 0;
  int selected_position = 0;
  double new_alpha = 0.0;
  matrix candidate_column;  // N x 1, column `selected` of the basis
};

// How a run ended.
enum class run_end {
  converged,
  iteration_limit,
  cholesky,
  rank_deficient,
  non_finite,
  interrupted
};

struct train_result {
  run_end end = run_end::cholesky;
  std::vector<int> used;        // 0-based basis columns, model order
  std::vector<double> weights;  // on the caller's unscaled columns
  std::vector<double> mu;       // on the scaled columns
  int iterations = 0;
  int add_count = 0, delete_count = 0, reestimate_count = 0, defer_count = 0;
  int update_count = 0;
  double log_ml = std::numeric_limits<double>::quiet_NaN();
  // Final noise precision; NaN for the Bernoulli likelihood.
  double beta = std::numeric_limits<double>::quiet_NaN();

  bool ok() const {
    return end == run_end::converged || end == run_end::iteration_limit;
  }
};

// Checks the arguments that the algorithm cannot work with. Returns true when
// they are fine; otherwise writes a message naming the argument, prefixed by
// `caller`, into `message` and returns false. Allocates nothing.
bool check_arguments(const char* caller, int n_cases, int n_basis,
                     int max_iterations, int likelihood, double noise_std,
                     char* message, std::size_t size);

// Copies the caller's arrays, computes the target statistics, scales the
// basis columns and maps the targets. Prints "Initialise".
void prepare_inputs(training_state& s, const double* basis_values,
                    const double* target_values);

// Index of the column with the largest absolute alignment with the targets,
// lowest index on ties, column 0 when nothing exceeds 0.
int first_basis(const matrix& basis, const matrix& signed_targets);

// Bernoulli start: least-squares weight of `phi` for the log-odds into `mu`
// and the precision it implies into `alpha`. Returns the solver's status
// (> 0: rank deficient, nothing usable).
int bernoulli_start(const matrix& phi, const matrix& logit_targets, matrix& mu,
                    matrix& alpha);

// Gaussian start: noise precision into `beta` (1 x 1) and the stationary
// precision of the one-column model into `alpha`.
void gaussian_start(const matrix& phi, const matrix& targets, double noise_std,
                    matrix& beta, matrix& alpha);

// Starts the one-member model, makes the first statistics call and resets
// the loop state. Returns FAILURE_NONE when the loop can begin, otherwise
// FAILURE_RANK_DEFICIENT or FAILURE_CHOLESKY.
int start_model(training_state& s);

// Runs fullstatistics on the state in its fixed argument order.
int refresh_statistics(training_state& s, int likelihood, double& log_ml);

// Eligibility and scoring: fills delta_ml, candidate_action and
// deletion_scored. Reads the state only.
void score_candidates(const training_state& s, selection& sel);

// Picks the best action and runs its checks: potential termination, the
// alignment deferral, release of deferrals on a deletion.
void select_action(training_state& s, selection& sel);

// Applies a re-estimation, addition or deletion and brings the statistics up
// to date (closed form for Gaussian, a refresh for Bernoulli).
void apply_action(training_state& s, selection& sel);

// The end of an iteration: counter, Gaussian noise update, progress report,
// termination and limit tests. Returns true when the loop ends.
bool end_iteration(training_state& s, selection& sel);

// The main loop from the first iteration to its end, with the end messages.
// Returns the action of the last iteration. When `s.interrupted` says so
// before an iteration, the loop ends at once with `s.stopped_by_host` set.
int run_loop(training_state& s);

void print_action_summary(const training_state& s);

// The whole run. May throw std::bad_alloc; everything it holds is released.
train_result train(const double* basis_values, const double* target_values,
                   int n_cases, int n_basis, int max_iterations, int likelihood,
                   double noise_std, double min_delta_log_alpha,
                   interrupt_check interrupted = nullptr);

// Outcome of a run for callers that cannot hold C++ objects: plain values.
struct run_summary {
  bool ok;
  int failure;  // FAILURE_NONE when ok
  int model_size;
  int iterations;
  bool converged;
  int add_count, delete_count, reestimate_count, defer_count;
  int update_count;
  double log_ml;
  double beta;
};

// Runs `train` and, on success, writes the first m entries of `used_out` and
// `weights_out`. Never throws: storage exhaustion prints one line and writes
// nothing. Everything C++ is gone when it returns.
void run_training(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, int likelihood,
                  double noise_std, double min_delta_log_alpha, int* used_out,
                  double* weights_out, run_summary& summary,
                  interrupt_check interrupted = nullptr) noexcept;

}  // namespace training

#endif
