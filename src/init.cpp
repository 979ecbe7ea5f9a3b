// Registration of the native routines with R: the three .C entry points of the
// core (velbrook.h) and the .Call entries of the R API (host/calls.h). It is
// R's glue like host/, and the one source at the top of src/, where R's
// conventions and R CMD check look for one. The .C routines keep their plain
// names (and resolve by name as well as through the R-side symbol objects);
// the type arrays let R reject a call whose arguments have the wrong type
// before any of our code sees the pointers.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "velbrook.h"
#include "host/calls.h"

namespace {

R_NativePrimitiveArgType aakernel_types[] = {REALSXP, REALSXP, REALSXP, INTSXP,
                                             INTSXP};
R_NativePrimitiveArgType aapredict_types[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                              INTSXP,  INTSXP,  INTSXP};
R_NativePrimitiveArgType initial_types[] = {REALSXP, REALSXP, INTSXP,  INTSXP,
                                            INTSXP,  REALSXP, INTSXP,  INTSXP,
                                            REALSXP, REALSXP};

const R_CMethodDef c_methods[] = {
    {"aakernel", (DL_FUNC)&aakernel, 5, aakernel_types},
    {"aapredict", (DL_FUNC)&aapredict, 7, aapredict_types},
    {"initial", (DL_FUNC)&initial, 10, initial_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"vb_kernel", (DL_FUNC)&vb_kernel, 4},
    {"vb_train", (DL_FUNC)&vb_train, 6},
    {"vb_train_in_place", (DL_FUNC)&vb_train_in_place, 6},
    {"vb_spread", (DL_FUNC)&vb_spread, 2},
    {"vb_disagreements", (DL_FUNC)&vb_disagreements, 1},
    {"vb_cooccurrences", (DL_FUNC)&vb_cooccurrences, 2},
    {"vb_link", (DL_FUNC)&vb_link, 6},
    {"vb_basis", (DL_FUNC)&vb_basis, 8},
    {"vb_variance", (DL_FUNC)&vb_variance, 7},
    {"vb_check_binary", (DL_FUNC)&vb_check_binary, 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_velbrook(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
