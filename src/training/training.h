// The training driver: sparse Bayesian learning by fast marginal-likelihood
// maximisation. A run prepares its inputs, starts a one-member model from the
// best-aligned basis function, and then, one iteration at a time, scores
// every candidate, applies one action (re-estimate, add or delete) and
// re-estimates the noise of a likelihood that has one, until no action gains
// enough or the iteration limit is reached. What differs per likelihood the
// run asks of its table (likelihood.h).
//
// The whole run lives in one `training_state`; the steps below are separate
// functions so that the native tests can drive and inspect single steps. How
// a run ended is one `run_report` (plain values) and, on success, one
// `fitted_model`; the hosts map these to their own forms.
#ifndef VELBROOK_TRAINING_H
#define VELBROOK_TRAINING_H

#include <cstddef>
#include <limits>
#include <vector>

#include "codes.h"
#include "likelihood.h"
#include "linalg.h"
#include "matrix.h"

namespace training {

using velbrook::action;
using velbrook::failure;
using velbrook::likelihood;

// θ must lie strictly above this for a re-estimation or an addition.
const double relevance_floor = 1e-12;
// A candidate whose cosine with a model member is strictly above this is
// deferred instead of added: the two columns are practically the same.
const double alignment_threshold = 0.999;

// Asked once per iteration; true stops the run without results. The R entry
// passes one that sees a pending user interrupt (Ctrl-C) without leaving the
// C++ frames by a long jump.
using interrupt_check = bool (*)();

// What a run may be asked beyond the arguments of the .C routine `initial`.
// Default-constructed: exactly that routine's run and arithmetic, whose
// results stay bit-identical; the .Call entry asks for faster products
// (linalg.h says what each choice changes) and may add a stopping test.
struct run_options {
  product_options products;
  // The run also stops once the best action's gain in log marginal
  // likelihood, divided by the number of cases, has stayed below this for
  // `gain_patience` iterations in a row (not while a deletion is pending).
  // The change of ln alpha that `min_delta_log_alpha` bounds does not grow
  // with N, while the evidence a further basis function brings does, so
  // that test alone lets the model grow with the data; a gain per case does
  // not. 0 never stops on the gain.
  double min_gain_per_case = 0.0;
  int gain_patience = 3;
  // A Laplace run (the Bernoulli) refreshes its posterior mode and every
  // statistic after each action when this is 0 or 1, the run of the .C
  // routine. k > 1: between refreshes an action updates the posterior and
  // every candidate's factors by the closed form's rank-one formulas at the
  // curvature of the latest refresh (the model linearised there), and every
  // k-th action refreshes; so does a run about to stop, whose test is then
  // asked again on fresh statistics, and a run that reaches its limit. A
  // refresh costs an N x M x (m + 1) product, a rank-one action one N x M
  // product with a vector. No effect on a closed-form likelihood.
  int refresh_every = 0;
  // A closed-form run (the Gaussian) forms the Gram basis' basis of the
  // candidates once (M x M, an N x M x M product) and reads from it what its
  // additions and refreshes would otherwise sum over the N cases: an added
  // column's basis' phi_i and the members' phi' phi. The same sums in
  // another order: the run agrees with the run without it to rounding. No
  // effect on a Laplace likelihood, whose sums weigh the cases by B.
  bool candidate_gram = false;
  // N weights of the cases (case_weights.h), finite, none negative, not all
  // zero; null: every case once, the run of the .C routine. The run copies
  // them.
  const double* case_weights = nullptr;
};

// How often each kind of action was taken.
struct action_counts {
  int added = 0, deleted = 0, reestimated = 0, deferred = 0;
  int total() const { return added + deleted + reestimated + deferred; }
};

// Everything one run owns: the prepared inputs, the model with its statistics
// (names as fullstatistics uses them) and the loop state.
struct training_state {
  // Arguments of the run.
  likelihood kind = likelihood::gaussian;
  int n_cases = 0;  // N, rows of the basis
  int n_basis = 0;  // M, candidate basis functions
  int max_iterations = 1;
  double noise_std = 1.0;
  double min_delta_log_alpha = 0.0;
  run_options options;

  // The table of `kind`, which must name a likelihood (check_arguments
  // refuses any other code before a run begins).
  const likelihood_ops& ops() const { return *likelihood_of(velbrook::code_of(kind)); }

  // Prepared inputs, fixed once the model has started.
  matrix basis;         // N x M, every column scaled to unit length
  matrix basis_scales;  // 1 x M, the length each column was divided by
  matrix targets;       // N x 1
  double target_variance = 0.0;
  matrix signed_targets;  // N x 1, what the first basis function aligns with
  matrix start_targets;   // N x 1, what the start fits (Bernoulli: log-odds)
  matrix basis_targets;   // M x 1, basis' targets
  // The cases' weights (empty: none) and the view the statistics get of
  // them. A closed-form likelihood (the Gaussian) trains on rows of the basis
  // and targets scaled by the weights' square roots, which weighs its sums
  // exactly; a Laplace one weighs its terms, curvatures and residuals. Either
  // way the columns are scaled to unit weighted length.
  std::vector<double> weights;
  case_weights weighting;
  // N, or the weights' total: the effective number of cases.
  double case_count() const {
    return weighting.weighted() ? weighting.total : static_cast<double>(n_cases);
  }

  // The model and its statistics.
  matrix phi;
  std::vector<int> used;
  matrix alpha, mu, beta, sigma;
  double log_ml = 0.0;
  matrix gamma, big_s, big_q, small_s, small_q, relevance, basis_b_phi,
      basis_phi;
  // basis' basis (M x M) when options.candidate_gram asks for it; empty
  // otherwise.
  matrix gram;
  bool factorisation_failed = false;  // in the latest fullstatistics call

  // Loop state.
  int iteration = 0;
  int update_count = 0;
  action_counts counts;
  interrupt_check interrupted = nullptr;
  bool stopped_by_host = false;  // the loop ended on `interrupted`
  // Iterations in a row whose best gain per case fell below
  // options.min_gain_per_case.
  int low_gain_iterations = 0;
  // Actions applied by rank-one formulas since the latest full refresh of a
  // Laplace run's statistics (options.refresh_every).
  int stale_actions = 0;
  // Parallel lists: entry k of each is one deferral pair (the candidate
  // whose addition was deferred, the member it was found aligned with).
  std::vector<int> deferred_candidates, deferral_partners;
};

// What one iteration's scoring and selection hand to the rest of the
// iteration.
struct selection {
  matrix delta_ml;  // M x 1, gain of each candidate's action
  std::vector<velbrook::action> candidate_action;  // M, the action open to it
  bool deletion_scored = false;
  velbrook::action action = velbrook::action::reestimate;
  double max_delta_ml = 0.0;
  int selected = 0;
  int selected_position = 0;
  double new_alpha = 0.0;
  matrix candidate_column;  // N x 1, column `selected` of the basis
};

// How a run ended, in plain values that own no storage: what every host
// reports, whether or not the run produced a model.
struct run_report {
  failure reason = failure::memory;
  bool converged = false;  // ended by its own test, not by the limit
  int model_size = 0;
  int iterations = 0;
  action_counts counts;
  int updates = 0;  // likelihood updates
  double log_ml = std::numeric_limits<double>::quiet_NaN();
  // Final noise precision; NaN for a likelihood without noise (the Bernoulli)
  // and for a run that ended before it had one.
  double beta = std::numeric_limits<double>::quiet_NaN();
  // Why the run failed, in the words the console showed; "" when it did not.
  char message[512] = "";

  bool ok() const { return reason == failure::none; }
};

// The model of a successful run. Everything but `mu` refers to the caller's
// unscaled columns.
struct fitted_model {
  std::vector<int> used;        // 0-based basis columns, model order
  std::vector<double> weights;  // posterior mean of the weights
  std::vector<double> alpha;    // their prior precisions
  std::vector<double> sigma;    // m x m posterior covariance, column-major
  std::vector<double> mu;       // the weights of the scaled columns
};

struct run_outcome {
  run_report report;
  fitted_model model;  // empty unless report.ok()
};

// Checks the arguments that the algorithm cannot work with. Returns true when
// they are fine; otherwise writes a message naming the argument, prefixed by
// `caller`, into `message` and returns false. Allocates nothing.
bool check_arguments(const char* caller, int n_cases, int n_basis,
                     int max_iterations, int likelihood_code, double noise_std,
                     char* message, std::size_t size);

// The noise level a run uses: the caller's for a likelihood with noise (the
// Gaussian); one without (the Bernoulli) does not read it, so it is never
// checked there.
double effective_noise_std(int likelihood_code, double noise_std);

// Copies the caller's arrays, computes the target statistics, scales the
// basis columns and maps the targets. Prints "Initialise". With `writable`
// (the array of basis_values, handed over by a caller that reads nothing of
// it afterwards) the basis is not copied: its columns are scaled where they
// are, with the same arithmetic, so the run is the same run in one N x M
// array less.
void prepare_inputs(training_state& s, const double* basis_values,
                    const double* target_values, double* writable = nullptr);

// Index of the column with the largest absolute alignment with the targets,
// lowest index on ties, column 0 when nothing exceeds 0.
int first_basis(const matrix& basis, const matrix& signed_targets);

// Starts the one-member model, makes the first statistics call and resets
// the loop state. Returns failure::none when the loop can begin, otherwise
// failure::rank_deficient or failure::cholesky.
failure start_model(training_state& s);

// Runs fullstatistics on the state in its fixed argument order; true when it
// failed a factorisation.
bool refresh_statistics(training_state& s, likelihood kind, double& log_ml);

// Eligibility and scoring: fills delta_ml, candidate_action and
// deletion_scored. Reads the state only.
void score_candidates(const training_state& s, selection& sel);

// Picks the best action and runs its checks: potential termination, the
// alignment deferral, release of deferrals on a deletion.
void select_action(training_state& s, selection& sel);

// Applies a re-estimation, addition or deletion and brings the statistics up
// to date (in closed form where the likelihood's table says so, the Gaussian,
// otherwise by a refresh).
void apply_action(training_state& s, selection& sel);

// A Laplace run's statistics after rank-one actions recomputed from its
// posterior mode (options.refresh_every); nothing when they are fresh.
// Returns true when the refresh failed a factorisation.
bool refresh_stale(training_state& s);

// The end of an iteration: counter, noise update, progress report,
// termination and limit tests. Returns true when the loop ends.
bool end_iteration(training_state& s, selection& sel);

// The main loop from the first iteration to its end, with the end messages.
// Returns the action of the last iteration. When `s.interrupted` says so
// before an iteration, the loop ends at once with `s.stopped_by_host` set.
action run_loop(training_state& s);

void print_action_summary(const training_state& s);

// The whole run. May throw std::bad_alloc; everything it holds is released.
run_outcome train(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, likelihood kind,
                  double noise_std, double min_delta_log_alpha,
                  interrupt_check interrupted = nullptr, double* writable = nullptr,
                  const run_options& options = run_options{});

// Where the model of a successful run goes: any buffer left null is not
// written. `columns` gets the 0-based basis columns.
struct model_buffers {
  int* columns = nullptr;
  double* weights = nullptr;
  double* alpha = nullptr;
  double* sigma = nullptr;  // size x size, column-major
};

// Asked once, after a successful run, for buffers that hold a model of `size`
// members; false when the host has no room for them (the run then fails for
// memory). Must not throw or jump.
using model_sink = bool (*)(int size, model_buffers& buffers, void* context);

// Runs `train`, fills `report` and, on success, writes the model through
// `sink`. Never throws: storage exhaustion prints one line and writes
// nothing. Everything C++ is gone when it returns. `writable`: see
// prepare_inputs (the basis is then left scaled, whatever the outcome).
void run_training(const double* basis_values, const double* target_values,
                  int n_cases, int n_basis, int max_iterations, likelihood kind,
                  double noise_std, double min_delta_log_alpha,
                  run_report& report, model_sink sink, void* context,
                  interrupt_check interrupted = nullptr,
                  double* writable = nullptr,
                  const run_options& options = run_options{}) noexcept;

// A sink for callers that have room for every column (the .C routine):
// `context` points to a model_buffers whose columns and weights hold n_basis
// entries.
bool fixed_buffers(int size, model_buffers& buffers, void* context);

}  // namespace training

#endif
