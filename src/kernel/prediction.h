// Predictions from a kernel expansion on 0/1 relevance vectors: the link of
// new cases and its variance, summed over packed distances (hamming.h) and
// the kernel's table of values (aa_kernel.h) without forming a kernel matrix
// of the cases.
#ifndef VELBROOK_PREDICTION_H
#define VELBROOK_PREDICTION_H

#include <cstddef>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// ---- what the passes on packed cases and those on sparse cases (sparse.h)
// share: one case's variance from its distances to the vectors.
namespace detail {

// The size of the widest of the k models, or -1 when a model's size is
// negative or one of its positions lies outside 0..limit (the m vectors and
// q features a variance pass reads).
inline std::ptrdiff_t widest_part(const posterior_part* parts, int k, int limit) {
  std::ptrdiff_t widest = 0;
  for (int c = 0; c < k; ++c) {
    if (parts[c].size < 0) return -1;
    for (int a = 0; a < parts[c].size; ++a)
      if (parts[c].positions[a] < 0 || parts[c].positions[a] > limit) return -1;
    if (parts[c].size > widest) widest = parts[c].size;
  }
  return widest;
}

// Each model's Sigma transposed into `transposed[c]` (row a contiguous), as
// case_variance() reads it. May throw std::bad_alloc.
inline void transpose_parts(const posterior_part* parts, int k,
                            std::vector<std::vector<double>>& transposed) {
  transposed.resize(static_cast<std::size_t>(k));
  for (int c = 0; c < k; ++c) {
    const std::size_t s = static_cast<std::size_t>(parts[c].size);
    std::vector<double>& t = transposed[static_cast<std::size_t>(c)];
    t.resize(s * s + 1);
    for (std::size_t a = 0; a < s; ++a)
      for (std::size_t b = 0; b < s; ++b) t[b + a * s] = parts[c].sigma[a + b * s];
  }
}

// phi' Sigma phi of one case under one model, the case's kernel values at
// the model's positions read through `distances`. `rows` is Sigma's
// transpose (row a of Sigma contiguous), so that the s sums t_b = sum_a
// phi_a Sigma_ab advance together, each still over a in increasing order
// (scratch: 2 * size doubles).
AA_INLINE double case_variance(const posterior_part& part, const double* rows,
                               const unsigned* distances, std::size_t m,
                               const double* table, const double* feature_row,
                               std::size_t n, std::size_t q, double* scratch) {
  const std::size_t s = static_cast<std::size_t>(part.size);
  double* phi = scratch;
  double* t = scratch + s;
  for (std::size_t a = 0; a < s; ++a) {
    const std::size_t at = static_cast<std::size_t>(part.positions[a]);
    phi[a] = at < m ? table[distances[at]] : at < m + q ? feature_row[(at - m) * n] : 1.0;
  }
  std::size_t b = 0;
#if defined(__x86_64__)
  // Eight of the sums at a time in registers, two per instruction, each
  // multiplied and added alone: the same roundings as one at a time.
  for (; b + 8 <= s; b += 8) {
    __m128d t0 = _mm_setzero_pd(), t1 = _mm_setzero_pd();
    __m128d t2 = _mm_setzero_pd(), t3 = _mm_setzero_pd();
    for (std::size_t a = 0; a < s; ++a) {
      const double* row = rows + a * s + b;
      const __m128d factor = _mm_set1_pd(phi[a]);
      t0 = _mm_add_pd(t0, _mm_mul_pd(_mm_loadu_pd(row), factor));
      t1 = _mm_add_pd(t1, _mm_mul_pd(_mm_loadu_pd(row + 2), factor));
      t2 = _mm_add_pd(t2, _mm_mul_pd(_mm_loadu_pd(row + 4), factor));
      t3 = _mm_add_pd(t3, _mm_mul_pd(_mm_loadu_pd(row + 6), factor));
    }
    _mm_storeu_pd(t + b, t0);
    _mm_storeu_pd(t + b + 2, t1);
    _mm_storeu_pd(t + b + 4, t2);
    _mm_storeu_pd(t + b + 6, t3);
  }
#endif
  for (; b < s; ++b) {
    double sum = 0.0;
    for (std::size_t a = 0; a < s; ++a) sum = sum + rows[a * s + b] * phi[a];
    t[b] = sum;
  }
  long double total = 0.0L;
  for (std::size_t b = 0; b < s; ++b) {
    const double product = t[b] * phi[b];
    total += product;
  }
  const double v = static_cast<double>(total);
  return v < 0.0 ? 0.0 : v;
}

}  // namespace detail

}  // namespace aa

#endif
