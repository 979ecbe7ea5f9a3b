// .Call entries behind predict(): the link and its variance for new cases,
// computed on packed bits without a kernel matrix of the cases.
#include <cstddef>

#include <R.h>
#include <Rinternals.h>

#include "calls.h"
#include "prediction.h"

namespace {

// The checks shared by the entries on new cases: x a double, integer or
// logical matrix with the columns of the double matrix `vectors`. Returns
// the type of x.
int check_new_cases(SEXP x, SEXP vectors, SEXP lambda) {
  const int type = TYPEOF(x);
  if (!Rf_isMatrix(x) || (type != REALSXP && type != INTSXP && type != LGLSXP))
    Rf_error("'x' must be a double, integer or logical matrix");
  if (!Rf_isReal(vectors) || !Rf_isMatrix(vectors)) Rf_error("'vectors' must be a double matrix");
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  if (Rf_ncols(vectors) != Rf_ncols(x))
    Rf_error("'x' has %d columns but 'vectors' has %d", Rf_ncols(x), Rf_ncols(vectors));
  return type;
}

}  // namespace

aa::posterior_part* posterior_parts_of(SEXP positions, SEXP sigmas, int limit) {
  if (TYPEOF(positions) != VECSXP || TYPEOF(sigmas) != VECSXP ||
      XLENGTH(positions) != XLENGTH(sigmas))
    Rf_error("'positions' and 'sigmas' must be lists of the same length");
  const int k = static_cast<int>(XLENGTH(positions));
  aa::posterior_part* parts = reinterpret_cast<aa::posterior_part*>(
      R_alloc(static_cast<std::size_t>(k) + 1, sizeof(aa::posterior_part)));
  for (int c = 0; c < k; ++c) {
    SEXP at = VECTOR_ELT(positions, c), sigma = VECTOR_ELT(sigmas, c);
    const int s = static_cast<int>(XLENGTH(at));
    if (TYPEOF(at) != INTSXP) Rf_error("'positions' must hold integer vectors");
    if (!Rf_isReal(sigma) || XLENGTH(sigma) != static_cast<R_xlen_t>(s) * s)
      Rf_error("'sigmas' must hold a %d x %d double matrix for model %d", s, s, c + 1);
    for (int a = 0; a < s; ++a)
      if (INTEGER(at)[a] < 0 || INTEGER(at)[a] > limit)
        Rf_error("'positions' of model %d must lie in 0..%d", c + 1, limit);
    parts[c] = aa::posterior_part{s, INTEGER_RO(at), REAL_RO(sigma)};
  }
  return parts;
}

// The linear predictor kernel(x, vectors) %*% weights of the new cases x (a
// double, integer or logical matrix), without forming the kernel; NULL when a
// value of x is not 0 or 1, so that the R side can name it. `checked` FALSE
// skips that test (the benchmark's measure of what it costs; never for
// predictions).
extern "C" SEXP vb_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled,
                        SEXP checked) {
  if (is_sparse_cases(x)) return sparse_link(x, vectors, weights, lambda, scaled);
  const int type = check_new_cases(x, vectors, lambda);
  if (!Rf_isReal(weights) || !Rf_isMatrix(weights)) Rf_error("'weights' must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x), m = Rf_nrows(vectors), k = Rf_ncols(weights);
  if (Rf_nrows(weights) != m) Rf_error("'weights' must have one row per vector (%d)", m);
  const aa::form f = kernel_form(scaled);
  const bool check = Rf_asLogical(checked) != FALSE;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
  const bool ok = type == REALSXP
      ? aa::kernel_link(REAL_RO(x), n, p, REAL_RO(vectors), m, REAL_RO(weights), k,
                        REAL(lambda)[0], f, REAL(out), check)
      : aa::kernel_link(type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), n, p,
                        REAL_RO(vectors), m, REAL_RO(weights), k, REAL(lambda)[0], f,
                        REAL(out), check);
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// The variance of each model's link for the new cases x (as vb_link takes
// them): `positions` a list of 0-based integer positions per model (below the
// number of vectors m a vector, then the columns of `features`, the cases'
// feature values as a double matrix or NULL, then the constant), `sigmas`
// the matching list of covariance matrices. NULL when a value of x is not 0
// or 1.
extern "C" SEXP vb_variance(SEXP x, SEXP vectors, SEXP lambda, SEXP scaled, SEXP positions,
                            SEXP sigmas, SEXP features) {
  if (is_sparse_cases(x))
    return sparse_variance(x, vectors, lambda, scaled, positions, sigmas, features);
  const int type = check_new_cases(x, vectors, lambda);
  const bool has_features = !Rf_isNull(features);
  if (has_features && (!Rf_isReal(features) || !Rf_isMatrix(features) ||
                       Rf_nrows(features) != Rf_nrows(x)))
    Rf_error("'features' must be a double matrix of %d rows or NULL", Rf_nrows(x));
  const int q = has_features ? Rf_ncols(features) : 0;
  const int n = Rf_nrows(x), p = Rf_ncols(x), m = Rf_nrows(vectors);
  aa::posterior_part* parts = posterior_parts_of(positions, sigmas, m + q);
  const int k = static_cast<int>(XLENGTH(positions));
  const aa::form f = kernel_form(scaled);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
  const bool ok = type == REALSXP
      ? aa::kernel_variance(REAL_RO(x), n, p, REAL_RO(vectors), m,
                            has_features ? REAL_RO(features) : nullptr, q, k, parts,
                            REAL(lambda)[0], f, REAL(out))
      : aa::kernel_variance(type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), n, p,
                            REAL_RO(vectors), m, has_features ? REAL_RO(features) : nullptr,
                            q, k, parts, REAL(lambda)[0], f, REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}
