// .Call entries behind aa_kernel() and the training basis: the R API
// allocates nothing but the result, which the kernel code fills in place (no
// .C copies in or out). Arguments are checked on the R side; here only what
// would make the pointers unsafe.
#include <algorithm>
#include <climits>
#include <cstddef>

#include <R.h>
#include <Rinternals.h>

#include "aa_kernel.h"
#include "calls.h"

namespace {

// The checks shared by the two kernel entries; the kernel's size in n x m.
// The cases are double matrices, or sparse cases (calls.h) on both sides.
void check_kernel_arguments(SEXP x, SEXP y, SEXP lambda, int& n, int& m) {
  const bool cross = !Rf_isNull(y);
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  if (is_sparse_cases(x)) {
    if (cross && !is_sparse_cases(y)) Rf_error("'y' must be sparse cases or NULL, as 'x' is");
    const aa::sparse_cases a = sparse_cases_of(x, "x");
    n = a.n;
    m = n;
    if (cross) {
      const aa::sparse_cases b = sparse_cases_of(y, "y");
      if (b.p != a.p) Rf_error("'x' has %d columns but 'y' has %d", a.p, b.p);
      m = b.n;
    }
    return;
  }
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  if (cross && (!Rf_isReal(y) || !Rf_isMatrix(y)))
    Rf_error("'y' must be a double matrix or NULL");
  n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  if (cross && Rf_ncols(y) != p)
    Rf_error("'x' has %d columns but 'y' has %d", p, Rf_ncols(y));
  m = cross ? Rf_nrows(y) : n;
}

// Writes the n x m kernel into the first n * m doubles of `out`.
void fill_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled, int n, int m, double* out) {
  const aa::form f = kernel_form(scaled);
  const double l = REAL(lambda)[0];
  if (is_sparse_cases(x)) {
    const aa::sparse_cases a = sparse_cases_of(x, "x");
    const bool ok = Rf_isNull(y) ? aa::sparse_fill_symmetric(a, l, f, out)
                                 : aa::sparse_fill_cross(a, sparse_cases_of(y, "y"), l, f, out);
    if (!ok) Rf_error("not enough memory for the kernel of the sparse cases");
    return;
  }
  const int p = Rf_ncols(x);
  if (!Rf_isNull(y))
    aa::fill_cross(REAL_RO(x), n, REAL_RO(y), m, p, l, f, out);
  else
    aa::fill_symmetric(REAL_RO(x), n, p, l, f, out);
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

// ---------------------------------------------------------------- sparse cases

bool is_sparse_cases(SEXP x) {
  return IS_S4_OBJECT(x) && R_has_slot(x, Rf_install("i")) && R_has_slot(x, Rf_install("p")) &&
         R_has_slot(x, Rf_install("Dim"));
}

aa::sparse_cases sparse_cases_of(SEXP x, const char* arg) {
  SEXP i = R_do_slot(x, Rf_install("i")), p = R_do_slot(x, Rf_install("p"));
  SEXP dim = R_do_slot(x, Rf_install("Dim"));
  if (TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("'%s' must be a compressed-column sparse matrix", arg);
  aa::sparse_cases out;
  out.n = INTEGER(dim)[0];
  out.p = INTEGER(dim)[1];
  out.start = INTEGER_RO(p);
  out.row = INTEGER_RO(i);
  if (out.n < 0 || out.p < 0 || XLENGTH(p) != static_cast<R_xlen_t>(out.p) + 1 ||
      out.start[0] != 0 || out.start[out.p] < 0 || XLENGTH(i) < out.start[out.p] ||
      !aa::sparse_valid(out))
    Rf_error("'%s' is a malformed compressed-column sparse matrix", arg);
  return out;
}

SEXP sparse_disagreements(SEXP x) {
  const aa::sparse_cases a = sparse_cases_of(x, "x");
  if (a.p == INT_MAX) Rf_error("'x' has too many columns");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(a.p) + 1));
  const bool ok = aa::sparse_disagreement_counts(a, REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

SEXP sparse_spread(SEXP x, SEXP m) {
  const aa::sparse_cases a = sparse_cases_of(x, "x");
  if (TYPEOF(m) != INTSXP || XLENGTH(m) != 1) Rf_error("'m' must be one integer");
  const int count = INTEGER(m)[0];
  if (count < 1 || count > a.n) Rf_error("'m' must be from 1 to %d, not %d", a.n, count);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  int* chosen = INTEGER(out);
  if (!aa::sparse_spread_cases(a, count, chosen)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int k = 0; k < count; ++k) ++chosen[k];
  UNPROTECT(1);
  return out;
}

namespace {

// The sparse cases and vectors of the prediction entries.
void check_sparse_pair(SEXP x, SEXP vectors, SEXP lambda, aa::sparse_cases& cases,
                       aa::sparse_cases& members) {
  if (!is_sparse_cases(vectors)) Rf_error("'vectors' must be sparse cases, as 'x' is");
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  cases = sparse_cases_of(x, "x");
  members = sparse_cases_of(vectors, "vectors");
  if (members.p != cases.p)
    Rf_error("'x' has %d columns but 'vectors' has %d", cases.p, members.p);
}

}  // namespace

SEXP sparse_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled) {
  aa::sparse_cases cases, members;
  check_sparse_pair(x, vectors, lambda, cases, members);
  if (!Rf_isReal(weights) || !Rf_isMatrix(weights)) Rf_error("'weights' must be a double matrix");
  const int k = Rf_ncols(weights);
  if (Rf_nrows(weights) != members.n)
    Rf_error("'weights' must have one row per vector (%d)", members.n);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, cases.n, k));
  const bool ok = aa::sparse_kernel_link(cases, members, REAL_RO(weights), k, REAL(lambda)[0],
                                         kernel_form(scaled), REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

SEXP sparse_variance(SEXP x, SEXP vectors, SEXP lambda, SEXP scaled, SEXP positions,
                     SEXP sigmas, SEXP features) {
  aa::sparse_cases cases, members;
  check_sparse_pair(x, vectors, lambda, cases, members);
  const bool has_features = !Rf_isNull(features);
  if (has_features && (!Rf_isReal(features) || !Rf_isMatrix(features) ||
                       Rf_nrows(features) != cases.n))
    Rf_error("'features' must be a double matrix of %d rows or NULL", cases.n);
  const int q = has_features ? Rf_ncols(features) : 0;
  const int m = members.n;
  aa::posterior_part* parts = posterior_parts_of(positions, sigmas, m + q);
  const int k = static_cast<int>(XLENGTH(positions));
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, cases.n, k));
  const bool ok = aa::sparse_kernel_variance(cases, members,
                                             has_features ? REAL_RO(features) : nullptr, q, k,
                                             parts, REAL(lambda)[0], kernel_form(scaled),
                                             REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}
