// Aitchison-Aitken kernel values for cases described by 0/1 features.
//
// The value of case a against case b with p features is
//   pow(1 - lambda, d) * pow(lambda, p - d),
// d being the sum of |a_k - b_k| over the features in increasing k. The
// "scaled" form divides that by the largest value it can take, lambda^p for
// lambda >= 0.5 and (1 - lambda)^p below, which keeps wide data (thousands of
// features) out of the subnormal range:
//   lambda >= 0.5: pow((1 - lambda) / lambda, d)
//   lambda <  0.5: pow(lambda / (1 - lambda), p - d)
//
// Two ways to the same numbers. The general loop evaluates the formula entry by
// entry for any real data. When every feature value of every case is exactly 0
// or 1, d can only be one of the integers 0..p, so the fast path packs each
// case into 64-bit words, counts disagreements as the popcount of an XOR and
// reads the value from a table of the p + 1 possible values, each computed by
// the general formula itself: the result is bit for bit the general loop's.
// Any other value (0.5, 2, NaN, an infinity) sends the whole call down the
// general loop. Neither path throws: if the fast path cannot get its few
// buffers, the call takes the general loop instead.
//
// This header has the values and the fills; the passes that predict from a
// kernel expansion without a kernel matrix are in prediction.h, the summaries
// of 0/1 data in summaries.h, and the packed bits that the fast paths share
// in hamming.h.
#ifndef VELBROOK_AA_KERNEL_H
#define VELBROOK_AA_KERNEL_H

#include "hamming.h"

namespace aa {

enum class form { raw, scaled };

// Which way a call goes. Callers use `automatic`; the other two exist so that
// tests and the benchmark can hold the paths against each other.
enum class route {
  automatic,  // the fast path for 0/1 data, the general loop otherwise;
              // with the popcount instruction where hardware_popcount() says so
  general,    // always the general loop
  portable,   // as automatic, but never the processor's popcount instruction
};

// Fills the symmetric n x n kernel (column-major) of the n x p array `cases`.
void fill_symmetric(const double* cases, int n, int p, double lambda, form f,
                    double* kernel, route r = route::automatic);

// Fills the m x n kernel of the m x p array `a` against the n x p array `b`:
// entry (i, j) at i + j*m.
void fill_cross(const double* a, int m, const double* b, int n, int p,
                double lambda, form f, double* kernel,
                route r = route::automatic);

// The p + 1 values a pair of 0/1 cases of p features can have, indexed by
// their distance, into table[0..p]: each is the general formula's value at
// that distance, so that whatever reads the table gives the general loop's
// numbers.
void value_table(int p, double lambda, form f, double* table);

}  // namespace aa

#endif
