// .Call entry behind the R API's training: the same run as the .C routine
// `initial`, on R's own arrays (no .C copies in or out), returning what the
// run did as a named list.
#include <cmath>

#include "training.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r_entry.h"

namespace {

bool is_one(SEXP x, int type) {
  return TYPEOF(x) == type && XLENGTH(x) == 1;
}

const char* failure_name(int failure) {
  switch (failure) {
    case training::FAILURE_NONE: return "";
    case training::FAILURE_CHOLESKY: return "cholesky";
    case training::FAILURE_RANK_DEFICIENT: return "rank_deficient";
    case training::FAILURE_NON_FINITE: return "non_finite";
    case training::FAILURE_INTERRUPTED: return "interrupted";
    default: return "memory";
  }
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// A pending Ctrl-C, seen without R's long jump: R_ToplevelExec runs the check
// in a context of its own and reports the jump as FALSE, so the training run
// can stop itself and release everything before control returns to R.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

}  // namespace

extern "C" SEXP vb_train(SEXP basis, SEXP targets, SEXP max_iterations,
                         SEXP likelihood, SEXP noise_std,
                         SEXP min_delta_log_alpha) {
  // Every check comes before anything is allocated; R's error() must not
  // jump over a live C++ object, and none exists yet.
  if (!Rf_isReal(basis) || !Rf_isMatrix(basis))
    Rf_error("vb_train: 'basis' must be a double matrix");
  const int n = Rf_nrows(basis), m = Rf_ncols(basis);
  if (n < 2) Rf_error("vb_train: 'basis' must have at least 2 rows, not %d", n);
  if (m < 1) Rf_error("vb_train: 'basis' must have at least 1 column, not %d", m);
  if (!Rf_isReal(targets) || XLENGTH(targets) != n)
    Rf_error("vb_train: 'targets' must be a double vector of length %d (the rows of 'basis')",
             n);
  if (!is_one(max_iterations, INTSXP))
    Rf_error("vb_train: 'max_iterations' must be one integer");
  if (!is_one(likelihood, INTSXP))
    Rf_error("vb_train: 'likelihood' must be one integer");
  if (!is_one(noise_std, REALSXP))
    Rf_error("vb_train: 'noise_std' must be one double");
  if (!is_one(min_delta_log_alpha, REALSXP))
    Rf_error("vb_train: 'min_delta_log_alpha' must be one double");
  const int limit = INTEGER(max_iterations)[0];
  const int code = INTEGER(likelihood)[0];
  const double noise = code == 0 ? REAL(noise_std)[0] : 1.0;
  const double min_change = REAL(min_delta_log_alpha)[0];
  char message[256];
  if (!training::check_arguments("vb_train", n, m, limit, code, noise, message,
                                 sizeof message))
    Rf_error("%s", message);

  // The final model has at most m members: the run writes into these, and
  // all its C++ state is gone when run_training returns, so the allocations
  // below cannot strand any of it.
  SEXP used_buffer = PROTECT(Rf_allocVector(INTSXP, m));
  SEXP weights_buffer = PROTECT(Rf_allocVector(REALSXP, m));
  training::run_summary run;
  training::run_training(REAL(basis), REAL(targets), n, m, limit, code, noise,
                         min_change, INTEGER(used_buffer), REAL(weights_buffer),
                         run, interrupt_pending);

  const int size = run.ok ? run.model_size : 0;
  SEXP columns = PROTECT(Rf_allocVector(INTSXP, size));
  SEXP weights = PROTECT(Rf_allocVector(REALSXP, size));
  for (int k = 0; k < size; ++k) {
    INTEGER(columns)[k] = INTEGER(used_buffer)[k] + 1;
    REAL(weights)[k] = REAL(weights_buffer)[k];
  }
  const bool memory = run.failure == training::FAILURE_MEMORY;

  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 4));
  const int count_values[] = {run.add_count, run.delete_count,
                              run.reestimate_count, run.defer_count};
  const char* count_names[] = {"added", "deleted", "reestimated", "deferred"};
  SEXP count_labels = PROTECT(Rf_allocVector(STRSXP, 4));
  for (int k = 0; k < 4; ++k) {
    INTEGER(counts)[k] = memory ? NA_INTEGER : count_values[k];
    SET_STRING_ELT(count_labels, k, Rf_mkChar(count_names[k]));
  }
  Rf_setAttrib(counts, R_NamesSymbol, count_labels);

  const char* names[] = {"ok",        "failure", "columns", "weights",
                         "iterations", "converged", "counts", "updates",
                         "log_ml",    "noise_std"};
  const int n_fields = 10;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_fields));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, n_fields));
  for (int k = 0; k < n_fields; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(run.ok));
  SET_VECTOR_ELT(out, 1, Rf_mkString(failure_name(run.failure)));
  SET_VECTOR_ELT(out, 2, columns);
  SET_VECTOR_ELT(out, 3, weights);
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(memory ? NA_INTEGER : run.iterations));
  SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(run.converged));
  SET_VECTOR_ELT(out, 6, counts);
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(memory ? NA_INTEGER : run.update_count));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(memory ? NA_REAL : run.log_ml));
  const bool has_noise = code == 0 && !std::isnan(run.beta);
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(has_noise ? 1.0 / std::sqrt(run.beta) : NA_REAL));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(8);
  return out;
}
