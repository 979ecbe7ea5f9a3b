// .Call entry behind aa_kernel(): the R API allocates nothing but the result,
// which the kernel code fills in place (no .C copies in or out). Arguments are
// checked on the R side; here only what would make the pointers unsafe.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include <R.h>
#include <Rinternals.h>

#include "aa_kernel.h"
#include "r_entry.h"

namespace {

// The checks shared by the two kernel entries; the kernel's size in n x m.
void check_kernel_arguments(SEXP x, SEXP y, SEXP lambda, int& n, int& m) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const bool cross = !Rf_isNull(y);
  if (cross && (!Rf_isReal(y) || !Rf_isMatrix(y)))
    Rf_error("'y' must be a double matrix or NULL");
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  if (cross && Rf_ncols(y) != p)
    Rf_error("'x' has %d columns but 'y' has %d", p, Rf_ncols(y));
  m = cross ? Rf_nrows(y) : n;
}

// Writes the n x m kernel into the first n * m doubles of `out`.
void fill_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled, int n, int m, double* out) {
  const aa::form f = Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
  const double l = REAL(lambda)[0];
  const int p = Rf_ncols(x);
  if (!Rf_isNull(y))
    aa::fill_cross(REAL_RO(x), n, REAL_RO(y), m, p, l, f, out);
  else
    aa::fill_symmetric(REAL_RO(x), n, p, l, f, out);
}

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

extern "C" SEXP vb_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled) {
  int n = 0, m = 0;
  check_kernel_arguments(x, y, lambda, n, m);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, m));
  fill_kernel(x, y, lambda, scaled, n, m, REAL(out));
  UNPROTECT(1);
  return out;
}

// The training basis in one allocation: the n x m kernel of x against y (or
// against itself; no kernel columns when x is NULL), then the columns
// `feature_index` (1-based, an integer vector or NULL) of the double matrix
// `cases` of n rows, then a column of ones when `bias` is TRUE. In
// column-major order the kernel is the leading block, so the kernel code
// writes it in place, and the feature columns are copied straight from the
// cases: nothing of the basis's size is ever made twice (binding the columns
// on in R would copy the kernel, and picking them out first would hold a
// copy of the features beside the basis). With `into` (a double matrix of
// the basis's size, or NULL) the basis is written into that matrix, which is
// returned: a basis that a run has scaled in place is made again where it is.
extern "C" SEXP vb_basis(SEXP x, SEXP y, SEXP lambda, SEXP scaled, SEXP cases,
                         SEXP feature_index, SEXP bias, SEXP into) {
  int n = 0, m = 0;
  const bool has_kernel = !Rf_isNull(x);
  if (has_kernel) check_kernel_arguments(x, y, lambda, n, m);
  const bool has_features = !Rf_isNull(feature_index) && XLENGTH(feature_index) > 0;
  if (!Rf_isNull(feature_index) && TYPEOF(feature_index) != INTSXP)
    Rf_error("'feature_index' must be an integer vector or NULL");
  if (has_features || !has_kernel) {
    if (!Rf_isReal(cases) || !Rf_isMatrix(cases)) Rf_error("'cases' must be a double matrix");
    if (!has_kernel) n = Rf_nrows(cases);
    if (Rf_nrows(cases) != n) Rf_error("'cases' must have %d rows, not %d", n, Rf_nrows(cases));
  }
  const R_xlen_t q = has_features ? XLENGTH(feature_index) : 0;
  if (q) {
    const int p = Rf_ncols(cases);
    const int* at = INTEGER_RO(feature_index);
    for (R_xlen_t j = 0; j < q; ++j)
      if (at[j] == NA_INTEGER || at[j] < 1 || at[j] > p)
        Rf_error("'feature_index' must hold column numbers from 1 to %d", p);
  }
  const int constant = Rf_asLogical(bias) == TRUE ? 1 : 0;
  if (static_cast<double>(m) + static_cast<double>(q) + constant > INT_MAX)
    Rf_error("too many basis columns");
  const int width = m + static_cast<int>(q) + constant;
  if (!Rf_isNull(into) && (!Rf_isReal(into) || !Rf_isMatrix(into) || ALTREP(into) ||
                           Rf_nrows(into) != n || Rf_ncols(into) != width))
    Rf_error("'into' must be a double matrix of %d x %d or NULL", n, width);
  SEXP out = PROTECT(Rf_isNull(into) ? Rf_allocMatrix(REALSXP, n, width) : into);
  double* values = REAL(out);
  const std::size_t rows = static_cast<std::size_t>(n);
  if (has_kernel) fill_kernel(x, y, lambda, scaled, n, m, values);
  double* rest = values + rows * static_cast<std::size_t>(m);
  if (q) {
    const double* from = REAL_RO(cases);
    const int* at = INTEGER_RO(feature_index);
    for (R_xlen_t j = 0; j < q; ++j) {
      const double* column = from + rows * static_cast<std::size_t>(at[j] - 1);
      std::copy(column, column + rows, rest + rows * static_cast<std::size_t>(j));
    }
  }
  if (constant) {
    double* ones = rest + rows * static_cast<std::size_t>(q);
    std::fill(ones, ones + rows, 1.0);
  }
  UNPROTECT(1);
  return out;
}

// Where the first value of the double, integer or logical matrix x lies that is
// missing, and where the first that is neither 0 nor 1 (1-based positions in
// column-major order, 0 for none), in one pass that stops at the first
// missing value: a missing value is reported before any other.
extern "C" SEXP vb_check_binary(SEXP x) {
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("'x' must be a double, integer or logical array");
  const R_xlen_t count = XLENGTH(x);
  R_xlen_t missing = 0, other = 0;
  if (type == REALSXP) {
    const double* v = REAL_RO(x);
    for (R_xlen_t e = 0; e < count; ++e) {
      const double value = v[e];
      if (value == 0.0 || value == 1.0) continue;
      if (std::isnan(value)) {
        missing = e + 1;
        break;
      }
      if (!other) other = e + 1;
    }
  } else {
    const int* v = type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    for (R_xlen_t e = 0; e < count; ++e) {
      const int value = v[e];
      if (value == 0 || value == 1) continue;
      if (value == NA_INTEGER) {
        missing = e + 1;
        break;
      }
      if (!other) other = e + 1;
    }
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = static_cast<double>(missing);
  REAL(out)[1] = static_cast<double>(other);
  UNPROTECT(1);
  return out;
}

// m of the rows of the 0/1 double matrix x spread over the data (1-based, in
// the order taken), or NULL when x is not all 0/1.
extern "C" SEXP vb_spread(SEXP x, SEXP m) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  if (TYPEOF(m) != INTSXP || XLENGTH(m) != 1) Rf_error("'m' must be one integer");
  const int n = Rf_nrows(x), p = Rf_ncols(x), count = INTEGER(m)[0];
  if (count < 1 || count > n) Rf_error("'m' must be from 1 to %d, not %d", n, count);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  int* chosen = INTEGER(out);
  if (!aa::spread_cases(REAL_RO(x), n, p, count, chosen)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int k = 0; k < count; ++k) ++chosen[k];
  UNPROTECT(1);
  return out;
}

// How many pairs of rows of the 0/1 double matrix x disagree on 0, 1, ...,
// p features (a double vector of p + 1 counts), or NULL when x is not all 0/1.
extern "C" SEXP vb_disagreements(SEXP x) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  if (p == INT_MAX) Rf_error("'x' has too many columns");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p) + 1));
  const bool ok = aa::disagreement_counts(REAL_RO(x), n, p, REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// crossprod(x[, cols]) of the 0/1 double matrix x for the 1-based integer
// column numbers `cols`, counted on packed bits; NULL when x is not all 0/1
// there.
extern "C" SEXP vb_cooccurrences(SEXP x, SEXP cols) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  if (!Rf_isInteger(cols)) Rf_error("'cols' must be an integer vector");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const R_xlen_t k = XLENGTH(cols);
  // k x k stays below 2^31 entries.
  if (k > 46340) Rf_error("too many columns");
  // R's own allocations: an error on the way leaks nothing.
  int* zero_based = reinterpret_cast<int*>(R_alloc(static_cast<std::size_t>(k) + 1, sizeof(int)));
  const int* c = INTEGER_RO(cols);
  for (R_xlen_t a = 0; a < k; ++a) {
    if (c[a] == NA_INTEGER || c[a] < 1 || c[a] > p) Rf_error("'cols' out of range");
    zero_based[a] = c[a] - 1;
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k)));
  const bool ok = aa::column_cooccurrences(REAL_RO(x), n, p, zero_based,
                                           static_cast<int>(k), REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// The linear predictor kernel(x, vectors) %*% weights of the new cases x (a
// double, integer or logical matrix), without forming the kernel; NULL when a
// value of x is not 0 or 1, so that the R side can name it. `checked` FALSE
// skips that test (the benchmark's measure of what it costs; never for
// predictions).
extern "C" SEXP vb_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled,
                        SEXP checked) {
  const int type = check_new_cases(x, vectors, lambda);
  if (!Rf_isReal(weights) || !Rf_isMatrix(weights)) Rf_error("'weights' must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x), m = Rf_nrows(vectors), k = Rf_ncols(weights);
  if (Rf_nrows(weights) != m) Rf_error("'weights' must have one row per vector (%d)", m);
  const aa::form f = Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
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
  const int type = check_new_cases(x, vectors, lambda);
  const bool has_features = !Rf_isNull(features);
  if (has_features && (!Rf_isReal(features) || !Rf_isMatrix(features) ||
                       Rf_nrows(features) != Rf_nrows(x)))
    Rf_error("'features' must be a double matrix of %d rows or NULL", Rf_nrows(x));
  const int q = has_features ? Rf_ncols(features) : 0;
  if (TYPEOF(positions) != VECSXP || TYPEOF(sigmas) != VECSXP ||
      XLENGTH(positions) != XLENGTH(sigmas))
    Rf_error("'positions' and 'sigmas' must be lists of the same length");
  const int n = Rf_nrows(x), p = Rf_ncols(x), m = Rf_nrows(vectors);
  const int k = static_cast<int>(XLENGTH(positions));
  // R's memory (freed at the end of the call), so that an error or a failed
  // allocation below, which jumps out of this frame, leaks nothing.
  aa::posterior_part* parts = reinterpret_cast<aa::posterior_part*>(
      R_alloc(static_cast<std::size_t>(k) + 1, sizeof(aa::posterior_part)));
  for (int c = 0; c < k; ++c) {
    SEXP at = VECTOR_ELT(positions, c), sigma = VECTOR_ELT(sigmas, c);
    const int s = static_cast<int>(XLENGTH(at));
    if (TYPEOF(at) != INTSXP) Rf_error("'positions' must hold integer vectors");
    if (!Rf_isReal(sigma) || XLENGTH(sigma) != static_cast<R_xlen_t>(s) * s)
      Rf_error("'sigmas' must hold a %d x %d double matrix for model %d", s, s, c + 1);
    for (int a = 0; a < s; ++a)
      if (INTEGER(at)[a] < 0 || INTEGER(at)[a] > m + q)
        Rf_error("'positions' of model %d must lie in 0..%d", c + 1, m + q);
    parts[c] = aa::posterior_part{s, INTEGER_RO(at), REAL_RO(sigma)};
  }
  const aa::form f = Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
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
