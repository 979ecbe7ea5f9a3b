// Placeholder until the training driver lands: accepts the call and writes
// nothing.
#include "velbrook.h"

extern "C" void initial(const double*, const double*, const int*, const int*,
                        int*, double*, const int*, const int*, const double*,
                        const double*) {}
