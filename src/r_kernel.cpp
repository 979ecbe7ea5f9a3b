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
