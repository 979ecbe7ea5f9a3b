// .Call entries behind the R API's summaries of 0/1 data: the binary check
// of any input, and the counts and spread-out cases that the defaults and the
// column choice are made from, all counted on packed bits.
#include <climits>
#include <cmath>
#include <cstddef>

#include <R.h>
#include <Rinternals.h>

#include "calls.h"
#include "summaries.h"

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
  if (is_sparse_cases(x)) return sparse_spread(x, m);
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
  if (is_sparse_cases(x)) return sparse_disagreements(x);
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
