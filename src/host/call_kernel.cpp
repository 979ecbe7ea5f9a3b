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
  const aa::form f = kernel_form(scaled);
  const double l = REAL(lambda)[0];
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
