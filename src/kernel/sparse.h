// Kernel matrices, prediction passes and data summaries of 0/1 cases held as
// the positions of their ones (compressed columns, as Matrix's dgCMatrix
// keeps them), with no dense copy of the cases.
//
// Two cases of p features that have a and b ones, c of them in common,
// disagree on d = a + b - 2c features. The common counts of one case against
// all others come from the cases that hold each of its ones: at 1 % density
// that is some p n / 10^4 additions per case against p / 64 words of XOR
// and popcount per pair of packed cases, so wide sparse data is counted far
// faster this way (the kernel of 10^4 x 10^4 cases against 500 of them in a
// tenth of the packed route's time). Cases with more than an eighth of their
// entries set are packed into bits from their columns instead (an eighth of
// a byte per entry), and counted as the dense route counts them. Either way
// d, an exact integer, reads the same entry of the kernel's table of values
// (aa_kernel.h): every result here is bit for bit that of the dense route.
#ifndef VELBROOK_SPARSE_H
#define VELBROOK_SPARSE_H

#include <cstddef>
#include <vector>

#include "aa_kernel.h"
#include "prediction.h"

namespace aa {

// n cases of p 0/1 features: the cases with a one in feature k are
// row[start[k]] .. row[start[k + 1] - 1] (0-based, distinct within a
// feature). Nothing else is stored: a stored entry is a one.
struct sparse_cases {
  int n = 0;
  int p = 0;
  const int* start = nullptr;  // p + 1 offsets, start[0] = 0
  const int* row = nullptr;    // start[p] case numbers
};

// Whether the offsets and case numbers describe n x p cases as above
// (offsets from 0 that never decrease, case numbers in 0..n-1 and increasing
// within each feature): what every function here assumes.
bool sparse_valid(const sparse_cases& x);

// Fills the m x n kernel of the cases `a` (m of them) against the cases `b`
// (n), entry (i, j) at i + j * m. False, with nothing written, when the
// feature counts differ or the buffers cannot be had.
bool sparse_fill_cross(const sparse_cases& a, const sparse_cases& b, double lambda, form f,
                       double* kernel);

// Fills the symmetric n x n kernel of the cases `a`.
bool sparse_fill_symmetric(const sparse_cases& a, double lambda, form f, double* kernel);

// disagreement_counts() (summaries.h) of sparse cases: counts[0..p].
bool sparse_disagreement_counts(const sparse_cases& a, double* counts);

// spread_cases() (summaries.h) of sparse cases: the same m cases, in the
// same order.
bool sparse_spread_cases(const sparse_cases& a, int m, int* chosen);

// kernel_link() and kernel_variance() (prediction.h) of the sparse new cases
// `cases` against the sparse relevance vectors `vectors` (m of them).
bool sparse_kernel_link(const sparse_cases& cases, const sparse_cases& vectors,
                        const double* weights, int k, double lambda, form f, double* link);
bool sparse_kernel_variance(const sparse_cases& cases, const sparse_cases& vectors,
                            const double* features, int q, int k, const posterior_part* parts,
                            double lambda, form f, double* variance);

}  // namespace aa

#endif
