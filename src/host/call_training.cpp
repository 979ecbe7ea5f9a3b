// .Call entry behind the R API's training: the same run as the .C routine
// `initial`, on R's own arrays (no .C copies in or out), returning the run's
// report and model as a named list.
#include <chrono>
#include <cmath>

#include "training.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "calls.h"

namespace {

bool is_one(SEXP x, int type) {
  return TYPEOF(x) == type && XLENGTH(x) == 1;
}

SEXP check_interrupt_body(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP note_interrupt(SEXP, void* seen) {
  *static_cast<bool*>(seen) = true;
  return R_NilValue;
}

void check_interrupt(void* seen) {
  SEXP classes = PROTECT(Rf_mkString("interrupt"));
  R_tryCatch(check_interrupt_body, nullptr, classes, note_interrupt, seen,
             nullptr, nullptr);
  UNPROTECT(1);
}

// A pending Ctrl-C, seen without R's long jump: the check runs in a context
// of its own (R_ToplevelExec) under a handler for the interrupt, which both
// consumes it quietly (R prints nothing) and reports it, so the training run
// can stop itself and release everything. R/native.R raises the interrupt
// again once the run has returned.
//
// The run asks before every iteration, and an iteration can take a few
// microseconds; the check itself evaluates R code, so it is made at most
// every 50 ms (a Ctrl-C still stops the run at once, as a person sees it).
bool interrupt_pending() {
  using clock = std::chrono::steady_clock;
  static clock::time_point last_check;
  const clock::time_point now = clock::now();
  if (now - last_check < std::chrono::milliseconds(50)) return false;
  last_check = now;
  bool seen = false;
  if (R_ToplevelExec(check_interrupt, &seen) == FALSE) return true;
  return seen;
}

// The model's R vectors, allocated once the run knows its size. They go into
// `holder` (protected by the caller) as soon as they exist, and an allocation
// that fails is caught here as an R error, so nothing jumps over the run's
// C++ frames and nothing is printed; the run then reports a memory failure.
struct model_request {
  int size;
  SEXP holder;
};

SEXP allocate_model_body(void* data) {
  const model_request& r = *static_cast<const model_request*>(data);
  const R_xlen_t m = r.size;
  SET_VECTOR_ELT(r.holder, 0, Rf_allocVector(INTSXP, m));
  SET_VECTOR_ELT(r.holder, 1, Rf_allocVector(REALSXP, m));
  SET_VECTOR_ELT(r.holder, 2, Rf_allocVector(REALSXP, m));
  SEXP sigma = Rf_allocVector(REALSXP, m * m);
  SET_VECTOR_ELT(r.holder, 3, sigma);
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = INTEGER(dim)[1] = r.size;
  Rf_setAttrib(sigma, R_DimSymbol, dim);
  UNPROTECT(1);
  return R_NilValue;
}

SEXP allocation_failed(SEXP, void* failed) {
  *static_cast<bool*>(failed) = true;
  return R_NilValue;
}

struct allocation {
  model_request request;
  bool failed;
};

void allocate_model_guarded(void* data) {
  allocation& a = *static_cast<allocation*>(data);
  R_tryCatchError(allocate_model_body, &a.request, allocation_failed, &a.failed);
}

bool r_model_sink(int size, training::model_buffers& buffers, void* context) {
  allocation a{{size, static_cast<SEXP>(context)}, false};
  if (R_ToplevelExec(allocate_model_guarded, &a) == FALSE || a.failed) return false;
  SEXP holder = a.request.holder;
  buffers.columns = INTEGER(VECTOR_ELT(holder, 0));
  buffers.weights = REAL(VECTOR_ELT(holder, 1));
  buffers.alpha = REAL(VECTOR_ELT(holder, 2));
  buffers.sigma = REAL(VECTOR_ELT(holder, 3));
  return true;
}

}  // namespace

namespace {

SEXP train_entry(SEXP basis, SEXP targets, SEXP max_iterations, SEXP likelihood,
                 SEXP noise_std, SEXP min_delta_log_alpha, bool in_place) {
  // Every check comes before anything is allocated; R's error() must not
  // jump over a live C++ object, and none exists yet.
  if (!Rf_isReal(basis) || !Rf_isMatrix(basis))
    Rf_error("vb_train: 'basis' must be a double matrix");
  const int n = Rf_nrows(basis), m = Rf_ncols(basis);
  // The sizes come from the matrix, so they are named after it; the run's
  // own check below says the same in the .C routine's words.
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
  // An ALTREP matrix (a wrapper of another vector) is never scaled in place.
  const bool scale_in_place = in_place && !ALTREP(basis);
  const int limit = INTEGER(max_iterations)[0];
  const int code = INTEGER(likelihood)[0];
  const double noise = training::effective_noise_std(code, REAL(noise_std)[0]);
  const double min_change = REAL(min_delta_log_alpha)[0];
  char message[256];
  if (!training::check_arguments("vb_train", n, m, limit, code, noise, message,
                                 sizeof message))
    Rf_error("%s", message);

  // The run's C++ state is gone when run_training returns; the model's
  // vectors are R's from the moment they exist (see r_model_sink).
  SEXP model = PROTECT(Rf_allocVector(VECSXP, 4));
  training::run_report run;
  training::run_training(REAL_RO(basis), REAL_RO(targets), n, m, limit,
                         static_cast<training::likelihood>(code), noise,
                         min_change, run, r_model_sink, model, interrupt_pending,
                         scale_in_place ? REAL(basis) : nullptr);

  SEXP columns, weights, alpha, sigma;
  if (run.ok()) {
    columns = VECTOR_ELT(model, 0);
    weights = VECTOR_ELT(model, 1);
    alpha = VECTOR_ELT(model, 2);
    sigma = VECTOR_ELT(model, 3);
    for (int k = 0; k < run.model_size; ++k) INTEGER(columns)[k] += 1;
  } else {
    columns = Rf_allocVector(INTSXP, 0);
    SET_VECTOR_ELT(model, 0, columns);
    weights = Rf_allocVector(REALSXP, 0);
    SET_VECTOR_ELT(model, 1, weights);
    alpha = Rf_allocVector(REALSXP, 0);
    SET_VECTOR_ELT(model, 2, alpha);
    sigma = Rf_allocMatrix(REALSXP, 0, 0);
    SET_VECTOR_ELT(model, 3, sigma);
  }
  // A run that ran out of storage may have been anywhere; its counts mean
  // nothing.
  const bool memory = run.reason == training::failure::memory;

  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 4));
  const int count_values[] = {run.counts.added, run.counts.deleted,
                              run.counts.reestimated, run.counts.deferred};
  const char* count_names[] = {"added", "deleted", "reestimated", "deferred"};
  SEXP count_labels = PROTECT(Rf_allocVector(STRSXP, 4));
  for (int k = 0; k < 4; ++k) {
    INTEGER(counts)[k] = memory ? NA_INTEGER : count_values[k];
    SET_STRING_ELT(count_labels, k, Rf_mkChar(count_names[k]));
  }
  Rf_setAttrib(counts, R_NamesSymbol, count_labels);

  const char* names[] = {"ok",        "failure",   "message", "columns",
                         "weights",   "alpha",     "sigma",   "iterations",
                         "converged", "counts",    "updates", "log_ml",
                         "noise_std"};
  const int n_fields = sizeof names / sizeof names[0];
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_fields));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, n_fields));
  for (int k = 0; k < n_fields; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(run.ok()));
  SET_VECTOR_ELT(out, 1, Rf_mkString(velbrook::name_of(run.reason)));
  SET_VECTOR_ELT(out, 2, Rf_mkString(run.message));
  SET_VECTOR_ELT(out, 3, columns);
  SET_VECTOR_ELT(out, 4, weights);
  SET_VECTOR_ELT(out, 5, alpha);
  SET_VECTOR_ELT(out, 6, sigma);
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(memory ? NA_INTEGER : run.iterations));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(run.converged));
  SET_VECTOR_ELT(out, 9, counts);
  SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(memory ? NA_INTEGER : run.updates));
  SET_VECTOR_ELT(out, 11, Rf_ScalarReal(memory ? NA_REAL : run.log_ml));
  // The report has a noise precision only for a likelihood with noise.
  const bool has_noise = !std::isnan(run.beta);
  SET_VECTOR_ELT(out, 12, Rf_ScalarReal(has_noise ? 1.0 / std::sqrt(run.beta) : NA_REAL));
  UNPROTECT(5);
  return out;
}

}  // namespace

extern "C" SEXP vb_train(SEXP basis, SEXP targets, SEXP max_iterations,
                         SEXP likelihood, SEXP noise_std,
                         SEXP min_delta_log_alpha) {
  return train_entry(basis, targets, max_iterations, likelihood, noise_std,
                     min_delta_log_alpha, false);
}

extern "C" SEXP vb_train_in_place(SEXP basis, SEXP targets, SEXP max_iterations,
                                  SEXP likelihood, SEXP noise_std,
                                  SEXP min_delta_log_alpha) {
  return train_entry(basis, targets, max_iterations, likelihood, noise_std,
                     min_delta_log_alpha, true);
}
