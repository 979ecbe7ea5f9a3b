// Shared by the tests of whole training runs: the values that mark an output
// nobody wrote, and run_training into caller-sized buffers as the .C routine
// calls it.
#ifndef VELBROOK_RUN_SUPPORT_H
#define VELBROOK_RUN_SUPPORT_H

#include <vector>

#include "training.h"

namespace {

// Never a column index or a weight a run would write.
const int kSentinelIndex = -7;
const double kSentinelWeight = -123.5;

// True when no entry of the output buffers was written: all still sentinels.
inline bool buffers_untouched(const std::vector<int>& used,
                              const std::vector<double>& weights) {
  for (int v : used)
    if (v != kSentinelIndex) return false;
  for (double v : weights)
    if (v != kSentinelWeight) return false;
  return true;
}

// The report of one run and the caller's buffers (room for every column,
// filled with the sentinels before the run).
struct buffered_run {
  training::run_report report;
  std::vector<int> used;
  std::vector<double> weights;

  explicit buffered_run(int n_basis)
      : used(static_cast<std::size_t>(n_basis), kSentinelIndex),
        weights(static_cast<std::size_t>(n_basis), kSentinelWeight) {}

  bool untouched() const { return buffers_untouched(used, weights); }
};

inline buffered_run run_buffered(const double* basis, const double* targets,
                                 int n_cases, int n_basis, int max_iterations,
                                 int likelihood, double noise_std,
                                 double min_delta_log_alpha,
                                 training::interrupt_check interrupted = nullptr,
                                 int buffer_size = -1) {
  buffered_run r(buffer_size < 0 ? n_basis : buffer_size);
  training::model_buffers out;
  out.columns = r.used.data();
  out.weights = r.weights.data();
  training::run_training(basis, targets, n_cases, n_basis, max_iterations,
                         static_cast<training::likelihood>(likelihood), noise_std,
                         min_delta_log_alpha, r.report, training::fixed_buffers,
                         &out, interrupted);
  return r;
}

}  // namespace

#endif
