// The plain .C entry point of a training run: unpacks the pointers once,
// rejects arguments the run cannot work with, and leaves the rest to the run.
#include "training.h"
#include "velbrook.h"

extern "C" void initial(const double* basis_values, const double* target_values,
                        const int* n_cases, const int* n_basis, int* used_out,
                        double* weights_out, const int* max_iterations,
                        const int* likelihood, const double* noise_std,
                        const double* min_delta_log_alpha) {
  const int n = *n_cases, m = *n_basis, limit = *max_iterations;
  const int code = *likelihood;
  const double noise = training::effective_noise_std(code, *noise_std);
  const double min_change = *min_delta_log_alpha;

  // R's error() jumps over C++ frames, so it is raised here, in the
  // outermost frame, before anything with a destructor exists.
  char message[256];
  if (!training::check_arguments("initial", n, m, limit, code, noise, message,
                                 sizeof message))
    Rf_error("%s", message);

  // The caller's arrays have room for every column; the routine reports the
  // model only (the console says how the run went).
  training::model_buffers out;
  out.columns = used_out;
  out.weights = weights_out;
  training::run_report report;
  training::run_training(basis_values, target_values, n, m, limit,
                         static_cast<training::likelihood>(code), noise,
                         min_change, report, training::fixed_buffers, &out);
}
