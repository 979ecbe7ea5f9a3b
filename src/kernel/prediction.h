// Predictions from a kernel expansion on 0/1 relevance vectors: the link of
// new cases and its variance, summed over packed distances (hamming.h) and
// the kernel's table of values (aa_kernel.h) without forming a kernel matrix
// of the cases.
#ifndef VELBROOK_PREDICTION_H
#define VELBROOK_PREDICTION_H

#include "aa_kernel.h"

namespace aa {

// The linear predictor of n new cases (the n x p array `cases`, column-major,
// of doubles or of R's integers/logicals) under a kernel expansion on the
// m x p 0/1 array `vectors` with the m x k weights: link (n x k) =
// kernel(cases, vectors) weights. Each entry is summed over the vectors in
// increasing order from 0.0, as a reference matrix-vector product of the
// kernel and the weights adds it, but no kernel matrix is formed: memory is
// the packed cases and one row of distances. Checks the cases on the way:
// false, with nothing written, at a value that is not 0 or 1 (NA or NaN
// included) or when the buffers cannot be had. With `checked` false the
// cases are packed without the test (any value but 1 reads as 0): only for
// measuring what the test costs, on cases known to be 0/1.
bool kernel_link(const double* cases, int n, int p, const double* vectors,
                 int m, const double* weights, int k, double lambda, form f,
                 double* link, bool checked = true);
bool kernel_link(const int* cases, int n, int p, const double* vectors, int m,
                 const double* weights, int k, double lambda, form f,
                 double* link, bool checked = true);

// One model's posterior over its kept weights: `size` positions (0-based:
// below m a vector, from m a feature column of the cases, after those the
// constant column, whose value is 1) and their size x size covariance,
// column-major.
struct posterior_part {
  int size;
  const int* positions;
  const double* sigma;
};

// The variance of each of the k models' links for the n new cases, phi'
// Sigma phi, phi holding the case's kernel values at the model's positions
// (and its values of the q feature columns in the n x q `features`, null
// when q is 0), into the n x k `variance`, without a kernel matrix of the
// cases. The sums
// are those of the kernel columns' product (Sigma phi summed over the
// positions in increasing order from 0.0) and of a row sum of its products
// with phi in extended precision; a negative rounding is set to 0. False,
// with nothing written, as kernel_link() is.
bool kernel_variance(const double* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance);
bool kernel_variance(const int* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance);

}  // namespace aa

#endif
