// The prediction passes: the link of new cases under a kernel expansion and
// its variance under each model's posterior, summed over packed distances to
// the relevance vectors without forming a kernel matrix of the cases.
#include "prediction.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "aa_kernel.h"
#include "hamming.h"

namespace aa {
namespace {

// Takes the cases one at a time: the distances to the m vectors are counted once and then reused
// for each of the k weight columns, so further columns cost table lookups and additions but no
// more bit counting. `distances` needs room for m values and is overwritten for every case. With m
// = 0 the link is 0.0.
template <bool Hardware, int Words>
AA_INLINE void link_rows(const word* pc, std::size_t n, const word* pv, std::size_t m,
                         std::size_t w, const double* table, const double* weights,
                         std::size_t k, unsigned* distances, double* link) {
  for (std::size_t i = 0; i < n; ++i) {
    const word* a = pc + i * w;
    for (std::size_t j = 0; j < m; ++j)
      distances[j] = packed_distance<Hardware, Words>(a, pv + j * w, w);
    for (std::size_t c = 0; c < k; ++c) {
      const double* wc = weights + c * m;
      double s = 0.0;
      // One running sum in index order. Splitting it into partial sums would change the rounding,
      // and sparse_kernel_link() adds in this same order.
      for (std::size_t j = 0; j < m; ++j) s = s + wc[j] * table[distances[j]];
      // Column-major, one column per weight column: with n = 3, case 1 under column 2 lands at 1 +
      // 2 * 3 = 7.
      link[i + c * n] = s;
    }
  }
}

// As link_rows(), one set of distances per case serves all k models. `scratch` is overwritten by
// each case_variance() call, so it carries nothing from one model to the next and need only fit
// the widest.
template <bool Hardware, int Words>
AA_INLINE void variance_rows(const word* pc, std::size_t n, const word* pv, std::size_t m,
                             std::size_t w, const double* table, std::size_t k,
                             const posterior_part* parts, const double* const* rows,
                             const double* features, std::size_t q, unsigned* distances,
                             double* scratch, double* variance) {
  for (std::size_t i = 0; i < n; ++i) {
    const word* a = pc + i * w;
    for (std::size_t j = 0; j < m; ++j)
      distances[j] = packed_distance<Hardware, Words>(a, pv + j * w, w);
    // The feature pointer is moved to row i here; case_variance() then steps n doubles at a time
    // from one feature column to the next.
    for (std::size_t c = 0; c < k; ++c)
      variance[i + c * n] = detail::case_variance(parts[c], rows[c], distances, m, table,
                                                  q ? features + i : nullptr, n, q, scratch);
  }
}

// Turns the run-time word count into a compile-time one. With p = 180, w is 3 and the three-word
// distance is used; with p = 300, w is 5 and the default loops over w words. The default also
// takes w = 0 (no features), where every distance is 0. `w` is still passed in each case, being
// the stride between packed cases.
template <bool Hardware>
AA_INLINE void variance_any(const word* pc, std::size_t n, const word* pv, std::size_t m,
                            std::size_t w, const double* table, std::size_t k,
                            const posterior_part* parts, const double* const* rows,
                            const double* features, std::size_t q, unsigned* distances,
                            double* scratch, double* variance) {
  switch (w) {
    case 1: variance_rows<Hardware, 1>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch, variance); break;
    case 2: variance_rows<Hardware, 2>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch, variance); break;
    case 3: variance_rows<Hardware, 3>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch, variance); break;
    case 4: variance_rows<Hardware, 4>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch, variance); break;
    default: variance_rows<Hardware, 0>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch, variance); break;
  }
}

template <bool Hardware>
AA_INLINE void link_any(const word* pc, std::size_t n, const word* pv, std::size_t m,
                        std::size_t w, const double* table, const double* weights,
                        std::size_t k, unsigned* distances, double* link) {
  switch (w) {
    case 1: link_rows<Hardware, 1>(pc, n, pv, m, w, table, weights, k, distances, link); break;
    case 2: link_rows<Hardware, 2>(pc, n, pv, m, w, table, weights, k, distances, link); break;
    case 3: link_rows<Hardware, 3>(pc, n, pv, m, w, table, weights, k, distances, link); break;
    case 4: link_rows<Hardware, 4>(pc, n, pv, m, w, table, weights, k, distances, link); break;
    default: link_rows<Hardware, 0>(pc, n, pv, m, w, table, weights, k, distances, link); break;
  }
}

#if defined(AA_X86_DISPATCH)
// The inlined loops take on this function's target, so it may run only after hardware_popcount()
// has returned true; a processor without the instruction would fault here.
AA_POPCNT_TARGET void link_hardware(const word* pc, std::size_t n, const word* pv,
                                    std::size_t m, std::size_t w, const double* table,
                                    const double* weights, std::size_t k,
                                    unsigned* distances, double* link) {
  link_any<true>(pc, n, pv, m, w, table, weights, k, distances, link);
}
AA_POPCNT_TARGET void variance_hardware(const word* pc, std::size_t n, const word* pv,
                                        std::size_t m, std::size_t w, const double* table,
                                        std::size_t k, const posterior_part* parts,
                                        const double* const* rows, const double* features,
                                        std::size_t q, unsigned* distances,
                                        double* scratch, double* variance) {
  variance_any<true>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch,
                     variance);
}
#endif

// Compiled for the baseline instruction set and defined on every platform, so it is also the
// fallback where the hardware variants do not exist.
void variance_portable(const word* pc, std::size_t n, const word* pv, std::size_t m,
                       std::size_t w, const double* table, std::size_t k,
                       const posterior_part* parts, const double* const* rows,
                       const double* features, std::size_t q, unsigned* distances,
                       double* scratch, double* variance) {
  variance_any<false>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch,
                      variance);
}

void link_portable(const word* pc, std::size_t n, const word* pv, std::size_t m,
                   std::size_t w, const double* table, const double* weights,
                   std::size_t k, unsigned* distances, double* link) {
  link_any<false>(pc, n, pv, m, w, table, weights, k, distances, link);
}

// New cases and the relevance vectors packed, with the kernel's table of
// values: what the prediction passes share.
struct packed_pair {
  // Words per packed case, the stride of both `cases` and `vectors`; the two must be packed with
  // the same p for their XOR to compare like features.
  std::size_t w = 0;
  std::vector<word> cases, vectors;
  // Indexed by distance, 0..p. Bits beyond feature p - 1 stay 0 in both arrays, so no distance can
  // exceed p and run off the end.
  std::vector<double> table;
};

// Fills `out` for one call. On false `out` may be partly filled and must not be used.
template <typename T>
bool pack_pair(const T* cases, std::size_t rows, int p, const double* vectors,
               std::size_t members, double lambda, form f, bool checked, packed_pair& out) {
  out.w = words_per_case(p);
  const std::size_t w = out.w;
  // Keeps rows * w and members * w from wrapping round to a small allocation that the packing
  // would then overrun. With p = 0, w is 0 and the division has to be skipped.
  if (w != 0 && std::max(rows, members) > SIZE_MAX / w) return false;
  try {
    // The words must start at zero because pack_checked() only ORs bits in.
    out.cases.assign(rows * w, 0);
    out.vectors.assign(members * w, 0);
    out.table.resize(static_cast<std::size_t>(p) + 1);
  } catch (...) {
    return false;
  }
  // Without the test a 2 or a NaN sets no bit and so counts as 0.
  const bool packed = checked ? pack_checked(cases, rows, p, w, out.cases.data())
                              : pack_checked<T, false>(cases, rows, p, w, out.cases.data());
  // The vectors are tested whatever `checked` says; it covers the cases alone.
  if (!packed || !pack_checked(vectors, members, p, w, out.vectors.data())) return false;
  value_table(p, lambda, f, out.table.data());
  return true;
}

// Everything that can fail comes before the first write to `link`, which is how a false return
// leaves the caller's array untouched and free for another route.
template <typename T>
bool link_of(const T* cases, int n, int p, const double* vectors, int m,
             const double* weights, int k, double lambda, form f, double* link,
             bool checked) {
  // Tested before the casts below, where a negative size would become a huge unsigned one.
  if (n < 0 || p < 0 || m < 0 || k < 0) return false;
  const std::size_t rows = static_cast<std::size_t>(n), members = static_cast<std::size_t>(m);
  packed_pair in;
  std::vector<unsigned> distances;
  try {
    // The extra element keeps the buffer non-empty when m is 0.
    distances.resize(members + 1);
  } catch (...) {
    return false;
  }
  if (!pack_pair(cases, rows, p, vectors, members, lambda, f, checked, in)) return false;
  const std::size_t classes = static_cast<std::size_t>(k);
#if defined(AA_X86_DISPATCH)
  // Both variants count the same bits and add in the same order, so this choice affects speed and
  // not which distances are read from the table.
  if (hardware_popcount()) {
    link_hardware(in.cases.data(), rows, in.vectors.data(), members, in.w, in.table.data(),
                  weights, classes, distances.data(), link);
    return true;
  }
#endif
  link_portable(in.cases.data(), rows, in.vectors.data(), members, in.w, in.table.data(),
                weights, classes, distances.data(), link);
  return true;
}

// Follows the order of link_of(): sizes and positions are checked, buffers allocated and the data
// packed before `variance` is first written.
template <typename T>
bool variance_of(const T* cases, int n, int p, const double* vectors, int m,
                 const double* features, int q, int k, const posterior_part* parts,
                 double lambda, form f, double* variance) {
  if (n < 0 || p < 0 || m < 0 || k < 0 || q < 0 || (q > 0 && !features)) return false;
  // The limit m + q is itself a valid position, the constant column. With m = 10 and q = 2,
  // positions 0..9 are vectors, 10 and 11 feature columns, 12 the constant, and 13 is refused.
  const std::ptrdiff_t widest_size = detail::widest_part(parts, k, m + q);
  if (widest_size < 0) return false;
  const std::size_t widest = static_cast<std::size_t>(widest_size);
  const std::size_t rows = static_cast<std::size_t>(n), members = static_cast<std::size_t>(m);
  packed_pair in;
  std::vector<double> scratch;
  std::vector<unsigned> distances;
  std::vector<std::vector<double>> transposed;
  std::vector<const double*> sigma_rows;
  try {
    distances.resize(members + 1);
    // case_variance() keeps phi in the first `size` doubles and the sums t in the next `size`,
    // hence twice the widest model.
    scratch.resize(2 * widest + 1);
    // Done once per call rather than per case, at the cost of a second copy of each model's
    // covariance.
    detail::transpose_parts(parts, k, transposed);
    sigma_rows.resize(static_cast<std::size_t>(k) + 1);
    // The pointers are taken once transpose_parts() has given every vector its final size;
    // resizing `transposed` after this would leave them dangling.
    for (int c = 0; c < k; ++c)
      sigma_rows[static_cast<std::size_t>(c)] = transposed[static_cast<std::size_t>(c)].data();
  } catch (...) {
    return false;
  }
  if (!pack_pair(cases, rows, p, vectors, members, lambda, f, true, in)) return false;
  const std::size_t classes = static_cast<std::size_t>(k);
#if defined(AA_X86_DISPATCH)
  if (hardware_popcount()) {
    variance_hardware(in.cases.data(), rows, in.vectors.data(), members, in.w, in.table.data(),
                      classes, parts, sigma_rows.data(), features, static_cast<std::size_t>(q),
                      distances.data(), scratch.data(), variance);
    return true;
  }
#endif
  variance_portable(in.cases.data(), rows, in.vectors.data(), members, in.w, in.table.data(),
                    classes, parts, sigma_rows.data(), features, static_cast<std::size_t>(q),
                    distances.data(), scratch.data(), variance);
  return true;
}

}  // namespace

bool kernel_link(const double* cases, int n, int p, const double* vectors, int m,
                 const double* weights, int k, double lambda, form f, double* link,
                 bool checked) {
  return link_of(cases, n, p, vectors, m, weights, k, lambda, f, link, checked);
}

// R's integer NA is the smallest int, which has a bit other than the lowest set, so the checked
// packing refuses it.
bool kernel_link(const int* cases, int n, int p, const double* vectors, int m,
                 const double* weights, int k, double lambda, form f, double* link,
                 bool checked) {
  return link_of(cases, n, p, vectors, m, weights, k, lambda, f, link, checked);
}

bool kernel_variance(const double* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance) {
  return variance_of(cases, n, p, vectors, m, features, q, k, parts, lambda, f, variance);
}

// Only the cases change type here; the vectors and the feature columns remain doubles.
bool kernel_variance(const int* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance) {
  return variance_of(cases, n, p, vectors, m, features, q, k, parts, lambda, f, variance);
}

}  // namespace aa
