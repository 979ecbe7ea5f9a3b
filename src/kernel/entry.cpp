// The two plain .C entry points of the kernel (velbrook.h): each unpacks its
// pointers once, refuses sizes and a kernel parameter that make no sense, and
// fills the caller's array in the raw form.
#include <cstddef>
#include <cstdio>

#include "aa_kernel.h"
#include "console.h"
#include "velbrook.h"

namespace {

// The .C entry points cannot see the lengths of the caller's buffers, but
// they can refuse sizes and a kernel parameter that make no sense. R's error()
// jumps over C++ frames, so the refusal is raised in the outermost frame of
// the entry point, before anything with a destructor exists.
bool check_kernel_arguments(const char* caller, const char* size_names[3],
                            const int sizes[3], double lambda, char* message,
                            std::size_t size) {
  for (int k = 0; k < 3 && size_names[k]; ++k)
    if (sizes[k] < 0) {
      std::snprintf(message, size, "%s: '%s' must not be negative, not %d",
                    caller, size_names[k], sizes[k]);
      return false;
    }
  if (!(lambda >= 0.0 && lambda <= 1.0)) {
    std::snprintf(message, size, "%s: 'lambda' must be in [0, 1], not %g", caller,
                  lambda);
    return false;
  }
  return true;
}

}  // namespace

extern "C" void aakernel(const double* cases, const double* lambda,
                         double* kernel, const int* n_cases,
                         const int* n_features) {
  const char* names[3] = {"n_cases", "n_features", nullptr};
  const int sizes[3] = {*n_cases, *n_features, 0};
  char message[128];
  if (!check_kernel_arguments("aakernel", names, sizes, *lambda, message,
                              sizeof message))
    Rf_error("%s", message);
  aa::fill_symmetric(cases, *n_cases, *n_features, *lambda, aa::form::raw, kernel);
}

extern "C" void aapredict(const double* new_cases, const double* cases,
                          const double* lambda, double* kernel, const int* n_new,
                          const int* n_features, const int* n_cases) {
  const char* names[3] = {"n_new", "n_features", "n_cases"};
  const int sizes[3] = {*n_new, *n_features, *n_cases};
  char message[128];
  if (!check_kernel_arguments("aapredict", names, sizes, *lambda, message,
                              sizeof message))
    Rf_error("%s", message);
  aa::fill_cross(new_cases, *n_new, cases, *n_cases, *n_features, *lambda,
                 aa::form::raw, kernel);
}
