// .Call entry behind the R API's training: the same run as the .C routine
// `initial`, on R's own arrays (no .C copies in or out), returning the run's
// report and model as a named list.
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "likelihood.h"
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
//
// The same check reports the run's progress (report_progress below); it
// counts the iterations, since it is asked once before each.
bool report_progress(std::chrono::steady_clock::time_point now);

struct progress_report {
  SEXP hook = nullptr;  // the R function told the iterations, or none
  SEXP token = nullptr;  // holds a jump out of the hook (R_MakeUnwindCont)
  bool jumped = false;  // the hook was left by a jump, which waits in `token`
  int iterations = 0;
  std::chrono::steady_clock::time_point next;
};

// The run in progress: R trains one run at a time, and the hook trains none.
progress_report progress;

bool interrupt_pending() {
  using clock = std::chrono::steady_clock;
  static clock::time_point last_check;
  ++progress.iterations;
  const clock::time_point now = clock::now();
  if (report_progress(now)) return true;
  if (now - last_check < std::chrono::milliseconds(50)) return false;
  last_check = now;
  bool seen = false;
  if (R_ToplevelExec(check_interrupt, &seen) == FALSE) return true;
  return seen;
}

// Progress for the R API's progress bar. While a fit shows progress,
// R/parallel.R keeps a function in its environment `progress_state` (as
// `training`); the run calls it with the number of iterations begun at its
// first iteration and then whenever the function asked to be called again:
// it gives the seconds until then (anything but a number: no more calls).
// So a run with no one listening costs a counter, and R decides how often
// (not before a second of training, so that short runs show nothing). The
// call is not made under R_ToplevelExec, which would hide it from the
// handlers that show progress (progressr's conditions must reach them); a
// jump out of it (an interrupt, an error of a handler, an exiting handler of
// the caller's) is caught by R_UnwindProtect instead and stops the run, and
// the jump goes on once the run has returned and released everything
// (train_entry).
SEXP progress_hook() {
  SEXP name = PROTECT(Rf_mkString("velbrook"));
  SEXP ns = PROTECT(R_FindNamespace(name));
  SEXP state = Rf_findVarInFrame(ns, Rf_install("progress_state"));
  if (TYPEOF(state) == PROMSXP) state = Rf_eval(state, ns);
  SEXP hook = TYPEOF(state) == ENVSXP ? Rf_findVarInFrame(state, Rf_install("training"))
                                      : R_NilValue;
  UNPROTECT(2);
  return Rf_isFunction(hook) ? hook : R_NilValue;
}

SEXP call_progress_hook(void*) {
  SEXP count = PROTECT(Rf_ScalarInteger(progress.iterations));
  SEXP call = PROTECT(Rf_lang2(progress.hook, count));
  SEXP wait = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return wait;
}

void progress_hook_left(void* buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buffer), 1);
}

bool report_progress(std::chrono::steady_clock::time_point now) {
  if (progress.hook == nullptr || now < progress.next) return false;
  std::jmp_buf buffer;
  if (setjmp(buffer)) {
    progress.jumped = true;
    return true;
  }
  SEXP wait = R_UnwindProtect(call_progress_hook, nullptr, progress_hook_left, &buffer,
                              progress.token);
  const double seconds = TYPEOF(wait) == REALSXP && XLENGTH(wait) == 1 ? REAL(wait)[0] : -1.0;
  if (seconds >= 0.0 && seconds < 1e6)
    progress.next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
  else
    progress.hook = nullptr;
  return false;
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

// Values that the run would accept but cannot train faithfully on, refused
// before it starts. The .C routine gets part of this from R itself (.C
// refuses NA, NaN and Inf in every argument unless NAOK is set) and keeps
// its documented behaviour for the rest; the .Call entry, which sees R's
// arrays as they are and backs the R API, refuses all of them here. Whatever
// passes trains exactly as before: these checks only read.
//
// Returns true when the values are fine; otherwise writes a message naming
// what is wrong into `message`.
bool check_values(const double* basis, const double* targets, int n, int m,
                  int likelihood_code, double noise_std, double min_change,
                  char* message, std::size_t size) {
  const likelihood_ops& model = *likelihood_of(likelihood_code);
  // A re-estimation ends the run when |change of ln alpha| < threshold: a
  // NaN or negative threshold never does that (silently, as 0 would), Inf
  // ends the run at the first re-estimation. 0 is kept on purpose: no
  // re-estimation ends the run, only the lack of any gain or the iteration
  // limit does.
  if (!std::isfinite(min_change) || min_change < 0.0) {
    std::snprintf(message, size,
                  "vb_train: 'min_delta_log_alpha' must be finite and not negative, not %g",
                  min_change);
    return false;
  }
  // check_arguments has refused 0 and non-finite values; the run squares the
  // level, so a negative one would pass as its absolute value.
  if (has_noise(model) && !(noise_std > 0.0)) {
    std::snprintf(message, size,
                  "vb_train: 'noise_std' must be positive for the %s likelihood, not %g",
                  model.name, noise_std);
    return false;
  }
  // The Bernoulli maps each label t to 2t - 1 and fits the log-odds of
  // (0.9 (2t - 1) + 1) / 2: anything but 0 and 1 is no label, and 0.5 would
  // even pass as a neutral case and train a model.
  const bool labels = likelihood_code == velbrook::code_of(velbrook::likelihood::bernoulli);
  for (int i = 0; i < n; ++i) {
    const double t = targets[i];
    if (!std::isfinite(t)) {
      std::snprintf(message, size, "vb_train: 'targets' must be finite: entry %d is %g",
                    i + 1, t);
      return false;
    }
    if (labels && t != 0.0 && t != 1.0) {
      std::snprintf(message, size,
                    "vb_train: 'targets' must be 0 or 1 for the %s likelihood: entry %d is %g",
                    model.name, i + 1, t);
      return false;
    }
  }
  // The run divides each column by the square root of its sum of squares,
  // summed in this order. A sum that overflows makes the column 0 (or NaN)
  // and one that underflows to 0 or a subnormal leaves the column far from
  // unit length: either way the run would train on another basis than the
  // caller's. A column of exact zeros is fine: it keeps the scale 1 and
  // stays a zero column, which never gains.
  for (int j = 0; j < m; ++j) {
    const double* column = basis + static_cast<std::size_t>(n) * j;
    double sum = 0.0;
    bool zero = true;
    for (int i = 0; i < n; ++i) {
      const double x = column[i];
      if (!std::isfinite(x)) {
        std::snprintf(message, size,
                      "vb_train: 'basis' must be finite: column %d has %g in row %d", j + 1,
                      x, i + 1);
        return false;
      }
      zero = zero && x == 0.0;
      sum += x * x;
    }
    if (zero) continue;
    if (!(sum <= std::numeric_limits<double>::max())) {
      std::snprintf(message, size,
                    "vb_train: 'basis' column %d has a length outside the range of double "
                    "precision (its sum of squares overflows)",
                    j + 1);
      return false;
    }
    if (sum < std::numeric_limits<double>::min()) {
      std::snprintf(message, size,
                    "vb_train: 'basis' column %d has a length outside the range of double "
                    "precision (its sum of squares underflows to %g)",
                    j + 1, sum);
      return false;
    }
  }
  return true;
}

// The run's options beyond the .C routine's arguments travel as attributes
// of 'min_delta_log_alpha', the threshold they go with, so that the entry
// keeps its arguments and a call without them trains exactly as before:
// "min_gain_per_case" (one finite double, not negative), "gain_patience"
// (one integer, at least 1), "refresh_every" (one integer, at least 1: a
// Laplace run's actions between full refreshes of its statistics),
// "candidate_gram" (TRUE or FALSE: a closed-form run reads basis' basis
// instead of summing over the cases), "own_products" (TRUE or FALSE: the products
// by the package's own kernels, for a BLAS that is slow at them) and
// "case_weights" (n finite doubles, none negative, not all zero: the weighted
// likelihood; case_weights.h). Returns false with a message on anything else.
// The weights are read where they are: the attribute lives as long as the
// call's argument.
bool read_options(SEXP threshold, int n, training::run_options& options, char* message,
                  std::size_t size) {
  SEXP gain = Rf_getAttrib(threshold, Rf_install("min_gain_per_case"));
  if (gain != R_NilValue) {
    if (!is_one(gain, REALSXP) || !std::isfinite(REAL(gain)[0]) || REAL(gain)[0] < 0.0) {
      std::snprintf(message, size,
                    "vb_train: 'min_gain_per_case' must be one finite double, not negative");
      return false;
    }
    options.min_gain_per_case = REAL(gain)[0];
  }
  SEXP patience = Rf_getAttrib(threshold, Rf_install("gain_patience"));
  if (patience != R_NilValue) {
    if (!is_one(patience, INTSXP) || INTEGER(patience)[0] == NA_INTEGER ||
        INTEGER(patience)[0] < 1) {
      std::snprintf(message, size, "vb_train: 'gain_patience' must be one integer of at least 1");
      return false;
    }
    options.gain_patience = INTEGER(patience)[0];
  }
  SEXP refresh = Rf_getAttrib(threshold, Rf_install("refresh_every"));
  if (refresh != R_NilValue) {
    if (!is_one(refresh, INTSXP) || INTEGER(refresh)[0] == NA_INTEGER ||
        INTEGER(refresh)[0] < 1) {
      std::snprintf(message, size, "vb_train: 'refresh_every' must be one integer of at least 1");
      return false;
    }
    options.refresh_every = INTEGER(refresh)[0];
  }
  SEXP gram = Rf_getAttrib(threshold, Rf_install("candidate_gram"));
  if (gram != R_NilValue) {
    if (!is_one(gram, LGLSXP) || LOGICAL(gram)[0] == NA_LOGICAL) {
      std::snprintf(message, size, "vb_train: 'candidate_gram' must be TRUE or FALSE");
      return false;
    }
    options.candidate_gram = LOGICAL(gram)[0] != 0;
  }
  SEXP own = Rf_getAttrib(threshold, Rf_install("own_products"));
  if (own != R_NilValue) {
    if (!is_one(own, LGLSXP) || LOGICAL(own)[0] == NA_LOGICAL) {
      std::snprintf(message, size, "vb_train: 'own_products' must be TRUE or FALSE");
      return false;
    }
    options.products.own_products = LOGICAL(own)[0] != 0;
  }
  SEXP weights = Rf_getAttrib(threshold, Rf_install("case_weights"));
  if (weights != R_NilValue) {
    if (TYPEOF(weights) != REALSXP || XLENGTH(weights) != n) {
      std::snprintf(message, size,
                    "vb_train: 'case_weights' must be a double vector of length %d (the rows "
                    "of 'basis')",
                    n);
      return false;
    }
    const double* w = REAL_RO(weights);
    bool any = false;
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(w[i]) || w[i] < 0.0) {
        std::snprintf(message, size,
                      "vb_train: 'case_weights' must be finite and not negative: entry %d is %g",
                      i + 1, w[i]);
        return false;
      }
      any = any || w[i] > 0.0;
    }
    if (!any) {
      std::snprintf(message, size, "vb_train: 'case_weights' must not all be 0");
      return false;
    }
    options.case_weights = w;
  }
  return true;
}

// glibc serves every block above its mmap threshold (at most 32 MB) with a
// mapping of its own and returns it on free. A run allocates its N x m work
// arrays afresh on every iteration (the core's matrices have exact sizes), so
// at large N each of them would be new pages, faulted in one by one: a fifth
// of a 100,000-case run went to page faults. For the duration of a run the
// heap serves them instead (no mappings, no trimming, a generous top pad), so
// freed blocks are reused; afterwards glibc's defaults (or the caller's
// MALLOC_* settings) are put back and the heap is trimmed, so R gets the
// memory back. glibc keeps no record of the old values and stops adapting
// its mmap threshold once any of them is set: this is as close to "as
// before" as it allows. Elsewhere nothing changes.
class allocator_tuning {
 public:
  allocator_tuning() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_TOP_PAD, 256 << 20);
#endif
  }
  ~allocator_tuning() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_MAX, setting("MALLOC_MMAP_MAX_", 65536));
    mallopt(M_TRIM_THRESHOLD, setting("MALLOC_TRIM_THRESHOLD_", 128 * 1024));
    mallopt(M_TOP_PAD, setting("MALLOC_TOP_PAD_", 128 * 1024));
    malloc_trim(0);
#endif
  }
  allocator_tuning(const allocator_tuning&) = delete;
  allocator_tuning& operator=(const allocator_tuning&) = delete;

 private:
  // The value the caller gave glibc through its environment, else glibc's
  // default.
  static int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(value);
  }
};

// What the R API's runs compute with: one-column products by dgemv, which
// give the .C routine's values under the reference BLAS (linalg.h). Measured
// on 25,000 synthetic cases with OpenBLAS on four cores (bench/scaling.R,
// paired runs): dgemv 5 % faster; the half Hessian by column blocks 1.3x
// slower (each thin dgemm packs and threads on its own), the dsyrk one not
// the .C routine's values; threaded element-wise passes more than 2x slower,
// the OpenMP workers spinning against OpenBLAS's between the calls. Those
// stay available to run_options and off here.
void ask_fast_products(training::run_options& options) {
  options.products.vector_products = true;
}

// The failure code of a refused input; R/native.R raises it as every other
// run without results.
const char* const invalid_input = "invalid_input";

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
  training::run_options options;
  if (!read_options(min_delta_log_alpha, n, options, message, sizeof message))
    Rf_error("%s", message);
  ask_fast_products(options);
  // Values the run cannot train faithfully on are no programming error of
  // the caller's: they get the report of a run without results, so that R
  // raises its training error as for any other.
  const bool refused = !check_values(REAL_RO(basis), REAL_RO(targets), n, m, code, noise,
                                     min_change, message, sizeof message);

  // The run's C++ state is gone when run_training returns; the model's
  // vectors are R's from the moment they exist (see r_model_sink).
  SEXP model = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP hook = PROTECT(progress_hook());
  SEXP token = PROTECT(hook == R_NilValue ? R_NilValue : R_MakeUnwindCont());
  progress = progress_report();
  if (hook != R_NilValue) {
    progress.hook = hook;
    progress.token = token;
    progress.next = std::chrono::steady_clock::now();
  }
  training::run_report run;
  if (refused) {
    // No run: nothing counted, nothing printed. The reason is no failure of
    // the run's (in particular not the default, memory, whose counts would be
    // NA); `ok` and `failure_name` below say that the input was refused.
    run.reason = training::failure::none;
    std::snprintf(run.message, sizeof run.message, "%s", message);
  } else {
    allocator_tuning tuning;
    training::run_training(REAL_RO(basis), REAL_RO(targets), n, m, limit,
                           static_cast<training::likelihood>(code), noise,
                           min_change, run, r_model_sink, model, interrupt_pending,
                           scale_in_place ? REAL(basis) : nullptr, options);
  }
  const bool jumped = progress.jumped;
  progress = progress_report();
  if (jumped) R_ContinueUnwind(token);
  const bool ok = !refused && run.ok();
  const char* failure_name = refused ? invalid_input : velbrook::name_of(run.reason);

  SEXP columns, weights, alpha, sigma;
  if (ok) {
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
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(ok));
  SET_VECTOR_ELT(out, 1, Rf_mkString(failure_name));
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
  UNPROTECT(7);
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
