// .Call entries of the R API (not part of the plain .C interface).
#ifndef VELBROOK_R_ENTRY_H
#define VELBROOK_R_ENTRY_H

#include <Rinternals.h>

extern "C" {
// Kernel matrix of the rows of x (y NULL) or of the rows of x against the rows
// of y, allocated once by R. `scaled` selects the underflow-free form.
SEXP vb_kernel(SEXP x, SEXP y, SEXP lambda, SEXP scaled);
}

#endif
