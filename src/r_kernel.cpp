// .Call entry behind aa_kernel(): the R API allocates nothing but the result,
// which the kernel code fills in place (no .C copies in or out). Arguments are
// checked on the R side; here only what would make the pointers unsafe.
#include <R.h>
#include <Rinternals.h>

#include "aa_kernel.h"
#include "r_entry.h"

extern "C" SEXP vb_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const bool cross = !Rf_isNull(y);
  if (cross && (!Rf_isReal(y) || !Rf_isMatrix(y)))
    Rf_error("'y' must be a double matrix or NULL");
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  const int n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  if (cross && Rf_ncols(y) != p)
    Rf_error("'x' has %d columns but 'y' has %d", p, Rf_ncols(y));
  const int m = cross ? Rf_nrows(y) : n;
  const aa::form f = Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
  const double l = REAL(lambda)[0];

  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, m));
  if (cross)
    aa::fill_cross(REAL(x), n, REAL(y), m, p, l, f, REAL(out));
  else
    aa::fill_symmetric(REAL(x), n, p, l, f, REAL(out));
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

// The linear predictor kernel(x, vectors) %*% weights of the new cases x (a
// double, integer or logical matrix), without forming the kernel; NULL when a
// value of x is not 0 or 1, so that the R side can name it.
extern "C" SEXP vb_link(SEXP x, SEXP vectors, SEXP weights, SEXP lambda, SEXP scaled) {
  const int type = TYPEOF(x);
  if (!Rf_isMatrix(x) || (type != REALSXP && type != INTSXP && type != LGLSXP))
    Rf_error("'x' must be a double, integer or logical matrix");
  if (!Rf_isReal(vectors) || !Rf_isMatrix(vectors)) Rf_error("'vectors' must be a double matrix");
  if (!Rf_isReal(weights) || !Rf_isMatrix(weights)) Rf_error("'weights' must be a double matrix");
  if (!Rf_isReal(lambda) || XLENGTH(lambda) != 1) Rf_error("'lambda' must be one number");
  const int n = Rf_nrows(x), p = Rf_ncols(x), m = Rf_nrows(vectors), k = Rf_ncols(weights);
  if (Rf_ncols(vectors) != p) Rf_error("'x' has %d columns but 'vectors' has %d", p, Rf_ncols(vectors));
  if (Rf_nrows(weights) != m) Rf_error("'weights' must have one row per vector (%d)", m);
  const aa::form f = Rf_asLogical(scaled) == TRUE ? aa::form::scaled : aa::form::raw;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
  const bool ok = type == REALSXP
      ? aa::kernel_link(REAL_RO(x), n, p, REAL_RO(vectors), m, REAL_RO(weights), k,
                        REAL(lambda)[0], f, REAL(out))
      : aa::kernel_link(type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), n, p,
                        REAL_RO(vectors), m, REAL_RO(weights), k, REAL(lambda)[0], f,
                        REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}
