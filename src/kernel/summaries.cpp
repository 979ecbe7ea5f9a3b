// Summaries of 0/1 data counted on packed bits: cases spread over the data
// (a farthest-point traversal), the disagreement counts of all pairs of
// cases, and the co-occurrences of pairs of columns.
#include "summaries.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hamming.h"

namespace aa {
namespace {

// Keeps nearest[i] as the smallest distance from case i to the members chosen so far, so each new
// member costs one sweep of n distances. taken must arrive zeroed, first must be below n and m at
// most n; nearest needs no initial values. With cases 000, 001, 111 and first = 0, nearest becomes
// 0, 1, 3 and case 2 is picked; then it becomes 0, 1, 0 and case 1 follows.
template <bool Hardware, int Words>
AA_INLINE void farthest_points(const word* packed, std::size_t n, std::size_t w,
                               std::size_t first, std::size_t m, unsigned* nearest,
                               unsigned char* taken, int* chosen) {
  std::size_t next = first;
  for (std::size_t c = 0; c < m; ++c) {
    const std::size_t pick = next;
    // Marked before the sweep so that the pick cannot win again. A duplicate of a member has
    // nearest 0 yet stays untaken, so it can still be chosen later and the m indices stay
    // distinct.
    taken[pick] = 1;
    chosen[c] = static_cast<int>(pick);
    const word* b = packed + pick * w;
    // Distances to the new member and the next pick in one sweep.
    std::size_t best = n;
    // best == n means that no candidate has been seen: the first untaken case is accepted even at
    // distance 0. After that the strict comparison keeps the lowest index on ties.
    unsigned best_distance = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned d = packed_distance<Hardware, Words>(packed + i * w, b, w);
      // The first pass overwrites whatever nearest held; later passes can only lower it.
      if (c == 0 || d < nearest[i]) nearest[i] = d;
      if (!taken[i] && (best == n || nearest[i] > best_distance)) {
        best = i;
        best_distance = nearest[i];
      }
    }
    // When every case is taken this is n, which is not a valid index. With m <= n that happens
    // only after the last pass, so it is never used.
    next = best;
  }
}

// Turns the run-time width w into a template constant for cases of one to four words; any other
// width goes through Words = 0, where w alone gives the length.
template <bool Hardware>
AA_INLINE void farthest_any(const word* packed, std::size_t n, std::size_t w,
                            std::size_t first, std::size_t m, unsigned* nearest,
                            unsigned char* taken, int* chosen) {
  switch (w) {
    case 1: farthest_points<Hardware, 1>(packed, n, w, first, m, nearest, taken, chosen); break;
    case 2: farthest_points<Hardware, 2>(packed, n, w, first, m, nearest, taken, chosen); break;
    case 3: farthest_points<Hardware, 3>(packed, n, w, first, m, nearest, taken, chosen); break;
    case 4: farthest_points<Hardware, 4>(packed, n, w, first, m, nearest, taken, chosen); break;
    default: farthest_points<Hardware, 0>(packed, n, w, first, m, nearest, taken, chosen); break;
  }
}

#if defined(AA_X86_DISPATCH)
// Called only after hardware_popcount() has returned true.
AA_POPCNT_TARGET void farthest_hardware(const word* packed, std::size_t n, std::size_t w,
                                        std::size_t first, std::size_t m, unsigned* nearest,
                                        unsigned char* taken, int* chosen) {
  farthest_any<true>(packed, n, w, first, m, nearest, taken, chosen);
}
#endif

void farthest_portable(const word* packed, std::size_t n, std::size_t w,
                       std::size_t first, std::size_t m, unsigned* nearest,
                       unsigned char* taken, int* chosen) {
  farthest_any<false>(packed, n, w, first, m, nearest, taken, chosen);
}

// The disagreement counts of every pair of the n packed cases, added into
// counts[d] (an exact integer count in a double).
template <bool Hardware, int Words>
AA_INLINE void pair_counts(const word* packed, std::size_t n, std::size_t w, double* counts) {
  // Pairs with i < j count each unordered pair once and leave out a case against itself: 4 cases
  // give 1 + 2 + 3 = 6 pairs. With 0 or 1 case nothing is added.
  for (std::size_t j = 1; j < n; ++j) {
    const word* b = packed + j * w;
    for (std::size_t i = 0; i < j; ++i)
      counts[packed_distance<Hardware, Words>(packed + i * w, b, w)] += 1.0;
  }
}

template <bool Hardware>
AA_INLINE void pair_counts_any(const word* packed, std::size_t n, std::size_t w,
                               double* counts) {
  switch (w) {
    case 1: pair_counts<Hardware, 1>(packed, n, w, counts); break;
    case 2: pair_counts<Hardware, 2>(packed, n, w, counts); break;
    case 3: pair_counts<Hardware, 3>(packed, n, w, counts); break;
    case 4: pair_counts<Hardware, 4>(packed, n, w, counts); break;
    default: pair_counts<Hardware, 0>(packed, n, w, counts); break;
  }
}

#if defined(AA_X86_DISPATCH)
AA_POPCNT_TARGET void pair_counts_hardware(const word* packed, std::size_t n, std::size_t w,
                                           double* counts) {
  pair_counts_any<true>(packed, n, w, counts);
}
#endif
void pair_counts_portable(const word* packed, std::size_t n, std::size_t w, double* counts) {
  pair_counts_any<false>(packed, n, w, counts);
}

}  // namespace

bool disagreement_counts(const double* cases, int n, int p, double* counts) {
  if (n < 0 || p < 0) return false;
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t w = words_per_case(p);
  // Dividing keeps the test itself from wrapping, where rows * w could; w is tested first to avoid
  // a division by zero.
  if (w != 0 && rows > SIZE_MAX / w) return false;
  std::vector<word> packed;
  try {
    packed.assign(rows * w, 0);
  } catch (...) {
    return false;
  }
  if (!pack_checked(cases, rows, p, w, packed.data())) return false;
  // Cleared only once packing has succeeded, so a failure leaves the caller's counts untouched.
  // The counting below only adds, so it relies on these p + 1 zeros.
  std::fill(counts, counts + static_cast<std::size_t>(p) + 1, 0.0);
#if defined(AA_X86_DISPATCH)
  if (hardware_popcount()) {
    pair_counts_hardware(packed.data(), rows, w, counts);
    return true;
  }
#endif
  pair_counts_portable(packed.data(), rows, w, counts);
  return true;
}

namespace {

// Column j of the n x p array takes words [j*w, (j+1)*w): case i is bit i % 64
// of word i / 64. False at a value that is not 0 or 1.
bool pack_columns(const double* x, std::size_t rows, const int* cols, std::size_t k,
                  std::size_t w, word* out) {
  // Slot a belongs to cols[a], so the output follows the order of the list and a column listed
  // twice is packed twice. Bits are only ever set, so out must arrive zeroed.
  for (std::size_t a = 0; a < k; ++a) {
    const double* column = x + static_cast<std::size_t>(cols[a]) * rows;
    word* slot = out + a * w;
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = column[i];
      // Case 70 sets bit 6 of word 1. A NaN equals neither value and is therefore rejected by the
      // second test.
      if (v == 1.0) slot[i / 64] |= word{1} << (i % 64);
      else if (v != 0.0) return false;
    }
  }
  return true;
}

// A bit survives the AND of two packed columns only for a case with a one in both, so the popcount
// is the pair's co-occurrence. Columns 1011 and 0011 share 2 cases; a column with itself gives its
// own number of ones.
template <bool Hardware>
AA_INLINE void common_ones(const word* packed, std::size_t k, std::size_t w, double* counts) {
  for (std::size_t b = 0; b < k; ++b) {
    const word* cb = packed + b * w;
    for (std::size_t a = 0; a <= b; ++a) {
      const word* ca = packed + a * w;
      std::uint64_t c = 0;
      for (std::size_t t = 0; t < w; ++t) c += bit_count<Hardware>(ca[t] & cb[t]);
      // Only a <= b is counted, and the second store mirrors it; on the diagonal both stores hit
      // the same element.
      counts[a + b * k] = static_cast<double>(c);
      counts[b + a * k] = static_cast<double>(c);
    }
  }
}

#if defined(AA_X86_DISPATCH)
AA_POPCNT_TARGET void common_ones_hardware(const word* packed, std::size_t k, std::size_t w,
                                           double* counts) {
  common_ones<true>(packed, k, w, counts);
}
#endif
void common_ones_portable(const word* packed, std::size_t k, std::size_t w, double* counts) {
  common_ones<false>(packed, k, w, counts);
}

}  // namespace

bool column_cooccurrences(const double* x, int n, int p, const int* cols, int k,
                          double* counts) {
  if (n < 0 || p < 0 || k < 0) return false;
  // Checked before packing, which uses these indices to address x directly.
  for (int a = 0; a < k; ++a)
    if (cols[a] < 0 || cols[a] >= p) return false;
  const std::size_t rows = static_cast<std::size_t>(n);
  // Here a packed row holds one bit per case, not per feature, rounded up to whole words: 64 cases
  // take 1 word, 65 take 2.
  const std::size_t w = (rows + 63) / 64;
  const std::size_t items = static_cast<std::size_t>(k);
  if (w != 0 && items > SIZE_MAX / w) return false;
  std::vector<word> packed;
  try {
    packed.assign(items * w, 0);
  } catch (...) {
    return false;
  }
  if (!pack_columns(x, rows, cols, items, w, packed.data())) return false;
#if defined(AA_X86_DISPATCH)
  if (hardware_popcount()) {
    common_ones_hardware(packed.data(), items, w, counts);
    return true;
  }
#endif
  common_ones_portable(packed.data(), items, w, counts);
  return true;
}

bool spread_cases(const double* cases, int n, int p, int m, int* chosen) {
  // At least one case is needed to start from, and m > n would leave the traversal without untaken
  // cases.
  if (n < 1 || p < 0 || m < 1 || m > n) return false;
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t w = words_per_case(p);
  if (w != 0 && rows > SIZE_MAX / w) return false;
  std::vector<word> packed, majority;
  std::vector<unsigned> nearest;
  std::vector<unsigned char> taken;
  try {
    packed.assign(rows * w, 0);
    majority.assign(w, 0);
    nearest.resize(rows);
    taken.assign(rows, 0);
  } catch (...) {
    return false;
  }
  if (!pack_checked(cases, rows, p, w, packed.data())) return false;
  // The start: the case nearest to the featurewise majority, a cheap stand-in
  // for the medoid that keeps the traversal from starting at an outlier.
  for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
    std::size_t ones = 0;
    for (std::size_t i = 0; i < rows; ++i) ones += (packed[i * w + k / 64] >> (k % 64)) & 1u;
    // Strictly more than half is needed, so a tie gives 0: of 4 cases, 2 ones leave the bit clear
    // (4 > 4 fails) and 3 set it (6 > 4).
    if (2 * ones > rows) majority[k / 64] |= word{1} << (k % 64);
  }
  std::size_t first = 0;
  unsigned first_distance = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    // Uses the portable count whichever route the traversal takes, so no hardware check is needed
    // here.
    const unsigned d = packed_distance<false, 0>(packed.data() + i * w, majority.data(), w);
    // The strict comparison keeps the lowest index among equally near cases, which makes the start
    // deterministic.
    if (i == 0 || d < first_distance) {
      first = i;
      first_distance = d;
    }
  }
  // From here on nothing can fail: the buffers exist and the values have been checked, so chosen
  // is written only on the way to returning true.
  const std::size_t count = static_cast<std::size_t>(m);
#if defined(AA_X86_DISPATCH)
  if (hardware_popcount()) {
    farthest_hardware(packed.data(), rows, w, first, count, nearest.data(), taken.data(), chosen);
    return true;
  }
#endif
  farthest_portable(packed.data(), rows, w, first, count, nearest.data(), taken.data(), chosen);
  return true;
}

}  // namespace aa
