#include "aa_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "velbrook.h"

// The popcount instruction is not in the baseline x86-64 instruction set that
// R builds packages for, so the fast loops are compiled twice: once for the
// popcnt target, chosen at run time when the processor has it, and once with a
// portable bit count. Elsewhere the compiler's own builtin is the portable count.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define AA_X86_DISPATCH 1
#define AA_POPCNT_TARGET __attribute__((target("popcnt")))
#endif

// The helpers below must be inlined into both variants, so that each variant's
// bit count is compiled with that variant's instruction set.
#if defined(__GNUC__) || defined(__clang__)
#define AA_INLINE inline __attribute__((always_inline))
#else
#define AA_INLINE inline
#endif

namespace aa {
namespace {

using word = std::uint64_t;

// ---------------------------------------------------------------- general loop

double distance(const double* a, std::size_t ra, const double* b,
                std::size_t rb, int p) {
  double d = 0.0;
  for (int k = 0; k < p; ++k) d += std::fabs(a[ra * k] - b[rb * k]);
  return d;
}

// The one place where a kernel value is computed: the general loop calls it for
// every entry, the fast path for each entry of its table.
double value(double d, int p, double lambda, form f) {
  const double pd = static_cast<double>(p);
  if (f == form::raw) return std::pow(1.0 - lambda, d) * std::pow(lambda, pd - d);
  if (lambda >= 0.5) return std::pow((1.0 - lambda) / lambda, d);
  return std::pow(lambda / (1.0 - lambda), pd - d);
}

void general_symmetric(const double* cases, std::size_t n, int p, double lambda,
                       form f, double* kernel) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      const double v = value(distance(cases + i, n, cases + j, n, p), p, lambda, f);
      kernel[i + j * n] = v;
      kernel[j + i * n] = v;
    }
  }
}

void general_cross(const double* a, std::size_t m, const double* b, std::size_t n,
                   int p, double lambda, form f, double* kernel) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      kernel[i + j * m] = value(distance(a + i, m, b + j, n, p), p, lambda, f);
}

// ------------------------------------------------------------------ fast path

// -0.0 counts as 0: it gives the same absolute differences.
bool all_binary(const double* x, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e)
    if (!(x[e] == 0.0 || x[e] == 1.0)) return false;
  return true;
}

std::size_t words_per_case(int p) { return (static_cast<std::size_t>(p) + 63) / 64; }

// Case i takes words [i*w, (i+1)*w); feature k is bit k % 64 of word k / 64.
// Features are read column by column, as they lie in memory.
void pack(const double* cases, std::size_t rows, int p, std::size_t w, word* out) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
    const double* column = cases + k * rows;
    word* slot = out + k / 64;
    const word bit = word{1} << (k % 64);
    for (std::size_t i = 0; i < rows; ++i)
      if (column[i] != 0.0) slot[i * w] |= bit;
  }
}

// The p + 1 values a pair of 0/1 cases can have, indexed by their distance.
void fill_table(int p, double lambda, form f, double* table) {
  for (int d = 0; d <= p; ++d) table[d] = value(static_cast<double>(d), p, lambda, f);
}

template <bool Hardware>
AA_INLINE unsigned bit_count(word x) {
#if defined(AA_X86_DISPATCH)
  if constexpr (Hardware) return static_cast<unsigned>(__builtin_popcountll(x));
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
#elif defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_popcountll(x));
#else
  unsigned c = 0;
  for (; x != 0; x &= x - 1) ++c;
  return c;
#endif
}

// Number of disagreeing features of two packed cases. Words is fixed at compile
// time for the narrow widths (DNA's 180 features take 3 words) and spelled out,
// since the compiler does not always unroll so short a loop; 0 means w words.
template <bool Hardware, int Words>
AA_INLINE unsigned packed_distance(const word* a, const word* b, std::size_t w) {
  if constexpr (Words == 1) {
    return bit_count<Hardware>(a[0] ^ b[0]);
  } else if constexpr (Words == 2) {
    return bit_count<Hardware>(a[0] ^ b[0]) + bit_count<Hardware>(a[1] ^ b[1]);
  } else if constexpr (Words == 3) {
    return bit_count<Hardware>(a[0] ^ b[0]) + bit_count<Hardware>(a[1] ^ b[1]) +
           bit_count<Hardware>(a[2] ^ b[2]);
  } else if constexpr (Words == 4) {
    return (bit_count<Hardware>(a[0] ^ b[0]) + bit_count<Hardware>(a[1] ^ b[1])) +
           (bit_count<Hardware>(a[2] ^ b[2]) + bit_count<Hardware>(a[3] ^ b[3]));
  } else {
    unsigned d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    std::size_t k = 0;
    for (; k + 4 <= w; k += 4) {
      d0 += bit_count<Hardware>(a[k] ^ b[k]);
      d1 += bit_count<Hardware>(a[k + 1] ^ b[k + 1]);
      d2 += bit_count<Hardware>(a[k + 2] ^ b[k + 2]);
      d3 += bit_count<Hardware>(a[k + 3] ^ b[k + 3]);
    }
    for (; k < w; ++k) d0 += bit_count<Hardware>(a[k] ^ b[k]);
    return (d0 + d1) + (d2 + d3);
  }
}

// Side of the square tiles of the symmetric fill. A tile's distances (72 KiB)
// stay in the core's cache while its two triangles are written, each as runs
// of `kTile` consecutive doubles down the columns. The mirror reads the
// distances across their rows; a row length of a power of two would map those
// reads onto a few cache sets and evict them, hence the padding.
constexpr std::size_t kTile = 128;
constexpr std::size_t kTileStride = kTile + 16;
// Rows of the cross fill handled per sweep over the training cases.
constexpr std::size_t kCrossRows = 256;

// Results larger than this (in doubles: 8 MiB) are written with streaming
// stores. Half of the symmetric result goes out as short runs in many columns;
// ordinary stores first read every line they write into the cache, which makes
// that pattern cost twice as much as writing the matrix in order, while
// streaming stores go straight to memory. A smaller result is better left in
// the cache, where the caller will read it.
constexpr std::size_t kStreamEntries = std::size_t{1} << 20;

template <bool Stream>
AA_INLINE void put(double* to, double v) {
#if defined(__x86_64__)
  if constexpr (Stream) {
    long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(to), bits);
    return;
  }
#endif
  *to = v;
}

// Streaming stores are weakly ordered: fence them before the result is handed on.
template <bool Stream>
AA_INLINE void finish_stores() {
#if defined(__x86_64__)
  if constexpr (Stream) _mm_sfence();
#endif
}

template <bool Hardware, int Words, bool Stream>
AA_INLINE void symmetric_tiles(const word* packed, std::size_t w, std::size_t n,
                               const double* table, unsigned* tile,
                               double* kernel) {
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    const std::size_t ni = std::min(kTile, n - i0);
    for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
      const std::size_t nj = std::min(kTile, n - j0);
      const bool diagonal = i0 == j0;
      // Upper triangle: column j, rows i0.. (only i <= j on the diagonal tile).
      for (std::size_t jj = 0; jj < nj; ++jj) {
        const word* bj = packed + (j0 + jj) * w;
        double* column = kernel + (j0 + jj) * n + i0;
        unsigned* distances = tile + jj * kTileStride;
        const std::size_t iend = diagonal ? jj + 1 : ni;
        for (std::size_t ii = 0; ii < iend; ++ii) {
          const unsigned d = packed_distance<Hardware, Words>(packed + (i0 + ii) * w, bj, w);
          distances[ii] = d;
          put<Stream>(column + ii, table[d]);
        }
      }
      // Mirror: column i, rows j0.. from the same distances.
      for (std::size_t ii = 0; ii < ni; ++ii) {
        double* column = kernel + (i0 + ii) * n + j0;
        for (std::size_t jj = diagonal ? ii + 1 : 0; jj < nj; ++jj)
          put<Stream>(column + jj, table[tile[jj * kTileStride + ii]]);
      }
    }
  }
  finish_stores<Stream>();
}

template <bool Hardware, int Words, bool Stream>
AA_INLINE void cross_rows(const word* pa, std::size_t m, const word* pb,
                          std::size_t n, std::size_t w, const double* table,
                          double* kernel) {
  for (std::size_t i0 = 0; i0 < m; i0 += kCrossRows) {
    const std::size_t ni = std::min(kCrossRows, m - i0);
    const word* block = pa + i0 * w;
    for (std::size_t j = 0; j < n; ++j) {
      const word* bj = pb + j * w;
      double* column = kernel + j * m + i0;
      for (std::size_t ii = 0; ii < ni; ++ii)
        put<Stream>(column + ii,
                    table[packed_distance<Hardware, Words>(block + ii * w, bj, w)]);
    }
  }
  finish_stores<Stream>();
}

template <bool Hardware, bool Stream>
AA_INLINE void symmetric_widths(const word* packed, std::size_t w, std::size_t n,
                                const double* table, unsigned* tile, double* kernel) {
  switch (w) {
    case 1: symmetric_tiles<Hardware, 1, Stream>(packed, w, n, table, tile, kernel); break;
    case 2: symmetric_tiles<Hardware, 2, Stream>(packed, w, n, table, tile, kernel); break;
    case 3: symmetric_tiles<Hardware, 3, Stream>(packed, w, n, table, tile, kernel); break;
    case 4: symmetric_tiles<Hardware, 4, Stream>(packed, w, n, table, tile, kernel); break;
    default: symmetric_tiles<Hardware, 0, Stream>(packed, w, n, table, tile, kernel); break;
  }
}

template <bool Hardware>
AA_INLINE void symmetric_any(const word* packed, std::size_t w, std::size_t n,
                             const double* table, unsigned* tile, double* kernel) {
  if (n * n > kStreamEntries)
    symmetric_widths<Hardware, true>(packed, w, n, table, tile, kernel);
  else
    symmetric_widths<Hardware, false>(packed, w, n, table, tile, kernel);
}

template <bool Hardware, bool Stream>
AA_INLINE void cross_widths(const word* pa, std::size_t m, const word* pb,
                            std::size_t n, std::size_t w, const double* table,
                            double* kernel) {
  switch (w) {
    case 1: cross_rows<Hardware, 1, Stream>(pa, m, pb, n, w, table, kernel); break;
    case 2: cross_rows<Hardware, 2, Stream>(pa, m, pb, n, w, table, kernel); break;
    case 3: cross_rows<Hardware, 3, Stream>(pa, m, pb, n, w, table, kernel); break;
    case 4: cross_rows<Hardware, 4, Stream>(pa, m, pb, n, w, table, kernel); break;
    default: cross_rows<Hardware, 0, Stream>(pa, m, pb, n, w, table, kernel); break;
  }
}

template <bool Hardware>
AA_INLINE void cross_any(const word* pa, std::size_t m, const word* pb,
                         std::size_t n, std::size_t w, const double* table,
                         double* kernel) {
  if (m * n > kStreamEntries)
    cross_widths<Hardware, true>(pa, m, pb, n, w, table, kernel);
  else
    cross_widths<Hardware, false>(pa, m, pb, n, w, table, kernel);
}

void symmetric_portable(const word* packed, std::size_t w, std::size_t n,
                        const double* table, unsigned* tile, double* kernel) {
  symmetric_any<false>(packed, w, n, table, tile, kernel);
}

void cross_portable(const word* pa, std::size_t m, const word* pb, std::size_t n,
                    std::size_t w, const double* table, double* kernel) {
  cross_any<false>(pa, m, pb, n, w, table, kernel);
}

#if defined(AA_X86_DISPATCH)
AA_POPCNT_TARGET void symmetric_hardware(const word* packed, std::size_t w,
                                         std::size_t n, const double* table,
                                         unsigned* tile, double* kernel) {
  symmetric_any<true>(packed, w, n, table, tile, kernel);
}

AA_POPCNT_TARGET void cross_hardware(const word* pa, std::size_t m, const word* pb,
                                     std::size_t n, std::size_t w,
                                     const double* table, double* kernel) {
  cross_any<true>(pa, m, pb, n, w, table, kernel);
}

bool use_hardware(route r) { return r == route::automatic && hardware_popcount(); }
#endif

// Fast fill of the symmetric kernel; false (nothing written) when the data are
// not all 0/1 or the buffers cannot be had.
bool fast_symmetric(const double* cases, std::size_t n, int p, double lambda,
                    form f, double* kernel, route r) {
  if (p < 0 || !all_binary(cases, n * static_cast<std::size_t>(p))) return false;
  const std::size_t w = words_per_case(p);
  if (w != 0 && n > SIZE_MAX / w) return false;
  std::vector<word> packed;
  std::vector<double> table;
  std::vector<unsigned> tile;
  try {
    packed.assign(n * w, 0);
    table.resize(static_cast<std::size_t>(p) + 1);
    tile.resize(kTile * kTileStride);
  } catch (...) {
    return false;
  }
  pack(cases, n, p, w, packed.data());
  fill_table(p, lambda, f, table.data());
#if defined(AA_X86_DISPATCH)
  if (use_hardware(r)) {
    symmetric_hardware(packed.data(), w, n, table.data(), tile.data(), kernel);
    return true;
  }
#endif
  (void)r;
  symmetric_portable(packed.data(), w, n, table.data(), tile.data(), kernel);
  return true;
}

bool fast_cross(const double* a, std::size_t m, const double* b, std::size_t n,
                int p, double lambda, form f, double* kernel, route r) {
  const std::size_t pp = static_cast<std::size_t>(p);
  if (p < 0 || !all_binary(a, m * pp) || !all_binary(b, n * pp)) return false;
  const std::size_t w = words_per_case(p);
  if (w != 0 && std::max(m, n) > SIZE_MAX / w) return false;
  std::vector<word> pa, pb;
  std::vector<double> table;
  try {
    pa.assign(m * w, 0);
    pb.assign(n * w, 0);
    table.resize(pp + 1);
  } catch (...) {
    return false;
  }
  pack(a, m, p, w, pa.data());
  pack(b, n, p, w, pb.data());
  fill_table(p, lambda, f, table.data());
#if defined(AA_X86_DISPATCH)
  if (use_hardware(r)) {
    cross_hardware(pa.data(), m, pb.data(), n, w, table.data(), kernel);
    return true;
  }
#endif
  (void)r;
  cross_portable(pa.data(), m, pb.data(), n, w, table.data(), kernel);
  return true;
}

// ------------------------------------------- spread-out cases and prediction

// Packs cases of any element type, refusing any value that is neither 0 nor
// 1 (NaN and R's integer NA compare equal to neither). Blocks of rows keep
// their packed words in the cache while every feature column is read down
// the block, and the test is arithmetic, so that the check costs little next
// to the reading.
constexpr std::size_t kPackRows = 512;

// Whether every one of the n values is 0 or 1 (NaN and R's integer NA are
// neither).
AA_INLINE bool all_zero_one(const double* v, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  __m128d good = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(v + i);
    good = _mm_and_pd(good, _mm_or_pd(_mm_cmpeq_pd(x, zero), _mm_cmpeq_pd(x, one)));
  }
  if (_mm_movemask_pd(good) != 3) return false;
#endif
  bool binary = true;
  for (; i < n; ++i) binary &= v[i] == 0.0 || v[i] == 1.0;
  return binary;
}

AA_INLINE bool all_zero_one(const int* v, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  const __m128i one = _mm_set1_epi32(1);
  __m128i bad = _mm_setzero_si128();
  // A value is 0 or 1 exactly when no bit but the lowest is set.
  for (; i + 4 <= n; i += 4)
    bad = _mm_or_si128(bad, _mm_andnot_si128(one, _mm_loadu_si128(
                                                      reinterpret_cast<const __m128i*>(v + i))));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(bad, _mm_setzero_si128())) != 0xffff) return false;
#endif
  bool binary = true;
  for (; i < n; ++i) binary &= (v[i] & ~1) == 0;
  return binary;
}

template <typename T, bool Check = true>
bool pack_checked(const T* cases, std::size_t rows, int p, std::size_t w, word* out) {
  for (std::size_t i0 = 0; i0 < rows; i0 += kPackRows) {
    const std::size_t ni = std::min(kPackRows, rows - i0);
    for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
      const T* column = cases + k * rows + i0;
      word* slot = out + i0 * w + k / 64;
      const unsigned shift = static_cast<unsigned>(k % 64);
      for (std::size_t i = 0; i < ni; ++i)
        slot[i * w] |= static_cast<word>(column[i] == T(1)) << shift;
      // The test reads the block again from the cache, in a loop of its own
      // that works on several values at once.
      if constexpr (Check)
        if (!all_zero_one(column, ni)) return false;
    }
  }
  return true;
}

template <bool Hardware, int Words>
AA_INLINE void farthest_points(const word* packed, std::size_t n, std::size_t w,
                               std::size_t first, std::size_t m, unsigned* nearest,
                               unsigned char* taken, int* chosen) {
  std::size_t next = first;
  for (std::size_t c = 0; c < m; ++c) {
    const std::size_t pick = next;
    taken[pick] = 1;
    chosen[c] = static_cast<int>(pick);
    const word* b = packed + pick * w;
    // Distances to the new member and the next pick in one sweep.
    std::size_t best = n;
    unsigned best_distance = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned d = packed_distance<Hardware, Words>(packed + i * w, b, w);
      if (c == 0 || d < nearest[i]) nearest[i] = d;
      if (!taken[i] && (best == n || nearest[i] > best_distance)) {
        best = i;
        best_distance = nearest[i];
      }
    }
    next = best;
  }
}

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
      for (std::size_t j = 0; j < m; ++j) s = s + wc[j] * table[distances[j]];
      link[i + c * n] = s;
    }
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
    for (std::size_t c = 0; c < k; ++c)
      variance[i + c * n] = case_variance(parts[c], rows[c], distances, m, table,
                                          q ? features + i : nullptr, n, q, scratch);
  }
}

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
AA_POPCNT_TARGET void farthest_hardware(const word* packed, std::size_t n, std::size_t w,
                                        std::size_t first, std::size_t m, unsigned* nearest,
                                        unsigned char* taken, int* chosen) {
  farthest_any<true>(packed, n, w, first, m, nearest, taken, chosen);
}
AA_POPCNT_TARGET void link_hardware(const word* pc, std::size_t n, const word* pv,
                                    std::size_t m, std::size_t w, const double* table,
                                    const double* weights, std::size_t k,
                                    unsigned* distances, double* link) {
  link_any<true>(pc, n, pv, m, w, table, weights, k, distances, link);
}
#endif

#if defined(AA_X86_DISPATCH)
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

void variance_portable(const word* pc, std::size_t n, const word* pv, std::size_t m,
                       std::size_t w, const double* table, std::size_t k,
                       const posterior_part* parts, const double* const* rows,
                       const double* features, std::size_t q, unsigned* distances,
                       double* scratch, double* variance) {
  variance_any<false>(pc, n, pv, m, w, table, k, parts, rows, features, q, distances, scratch,
                      variance);
}

void farthest_portable(const word* packed, std::size_t n, std::size_t w,
                       std::size_t first, std::size_t m, unsigned* nearest,
                       unsigned char* taken, int* chosen) {
  farthest_any<false>(packed, n, w, first, m, nearest, taken, chosen);
}
void link_portable(const word* pc, std::size_t n, const word* pv, std::size_t m,
                   std::size_t w, const double* table, const double* weights,
                   std::size_t k, unsigned* distances, double* link) {
  link_any<false>(pc, n, pv, m, w, table, weights, k, distances, link);
}

// New cases and the relevance vectors packed, with the kernel's table of
// values: what the prediction passes share.
struct packed_pair {
  std::size_t w = 0;
  std::vector<word> cases, vectors;
  std::vector<double> table;
};

template <typename T>
bool pack_pair(const T* cases, std::size_t rows, int p, const double* vectors,
               std::size_t members, double lambda, form f, bool checked, packed_pair& out) {
  out.w = words_per_case(p);
  const std::size_t w = out.w;
  if (w != 0 && std::max(rows, members) > SIZE_MAX / w) return false;
  try {
    out.cases.assign(rows * w, 0);
    out.vectors.assign(members * w, 0);
    out.table.resize(static_cast<std::size_t>(p) + 1);
  } catch (...) {
    return false;
  }
  const bool packed = checked ? pack_checked(cases, rows, p, w, out.cases.data())
                              : pack_checked<T, false>(cases, rows, p, w, out.cases.data());
  if (!packed || !pack_checked(vectors, members, p, w, out.vectors.data())) return false;
  fill_table(p, lambda, f, out.table.data());
  return true;
}

template <typename T>
bool link_of(const T* cases, int n, int p, const double* vectors, int m,
             const double* weights, int k, double lambda, form f, double* link,
             bool checked) {
  if (n < 0 || p < 0 || m < 0 || k < 0) return false;
  const std::size_t rows = static_cast<std::size_t>(n), members = static_cast<std::size_t>(m);
  packed_pair in;
  std::vector<unsigned> distances;
  try {
    distances.resize(members + 1);
  } catch (...) {
    return false;
  }
  if (!pack_pair(cases, rows, p, vectors, members, lambda, f, checked, in)) return false;
  const std::size_t classes = static_cast<std::size_t>(k);
#if defined(AA_X86_DISPATCH)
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

template <typename T>
bool variance_of(const T* cases, int n, int p, const double* vectors, int m,
                 const double* features, int q, int k, const posterior_part* parts,
                 double lambda, form f, double* variance) {
  if (n < 0 || p < 0 || m < 0 || k < 0 || q < 0 || (q > 0 && !features)) return false;
  std::size_t widest = 0;
  for (int c = 0; c < k; ++c) {
    if (parts[c].size < 0) return false;
    for (int a = 0; a < parts[c].size; ++a)
      if (parts[c].positions[a] < 0 || parts[c].positions[a] > m + q) return false;
    widest = std::max(widest, static_cast<std::size_t>(parts[c].size));
  }
  const std::size_t rows = static_cast<std::size_t>(n), members = static_cast<std::size_t>(m);
  packed_pair in;
  std::vector<double> scratch;
  std::vector<unsigned> distances;
  std::vector<std::vector<double>> transposed;
  std::vector<const double*> sigma_rows;
  try {
    distances.resize(members + 1);
    scratch.resize(2 * widest + 1);
    transposed.resize(static_cast<std::size_t>(k));
    sigma_rows.resize(static_cast<std::size_t>(k) + 1);
    for (int c = 0; c < k; ++c) {
      const std::size_t s = static_cast<std::size_t>(parts[c].size);
      std::vector<double>& t = transposed[static_cast<std::size_t>(c)];
      t.resize(s * s + 1);
      for (std::size_t a = 0; a < s; ++a)
        for (std::size_t b = 0; b < s; ++b) t[b + a * s] = parts[c].sigma[a + b * s];
      sigma_rows[static_cast<std::size_t>(c)] = t.data();
    }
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

// The disagreement counts of every pair of the n packed cases, added into
// counts[d] (an exact integer count in a double).
template <bool Hardware, int Words>
AA_INLINE void pair_counts(const word* packed, std::size_t n, std::size_t w, double* counts) {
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
  if (w != 0 && rows > SIZE_MAX / w) return false;
  std::vector<word> packed;
  try {
    packed.assign(rows * w, 0);
  } catch (...) {
    return false;
  }
  if (!pack_checked(cases, rows, p, w, packed.data())) return false;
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
  for (std::size_t a = 0; a < k; ++a) {
    const double* column = x + static_cast<std::size_t>(cols[a]) * rows;
    word* slot = out + a * w;
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = column[i];
      if (v == 1.0) slot[i / 64] |= word{1} << (i % 64);
      else if (v != 0.0) return false;
    }
  }
  return true;
}

template <bool Hardware>
AA_INLINE void common_ones(const word* packed, std::size_t k, std::size_t w, double* counts) {
  for (std::size_t b = 0; b < k; ++b) {
    const word* cb = packed + b * w;
    for (std::size_t a = 0; a <= b; ++a) {
      const word* ca = packed + a * w;
      std::uint64_t c = 0;
      for (std::size_t t = 0; t < w; ++t) c += bit_count<Hardware>(ca[t] & cb[t]);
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
  for (int a = 0; a < k; ++a)
    if (cols[a] < 0 || cols[a] >= p) return false;
  const std::size_t rows = static_cast<std::size_t>(n);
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

bool hardware_popcount() {
#if defined(AA_X86_DISPATCH)
  // Initialising the feature flags here as well makes the answer right even
  // when asked from another library's constructor.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt") != 0);
  return has;
#else
  return false;
#endif
}

bool spread_cases(const double* cases, int n, int p, int m, int* chosen) {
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
    if (2 * ones > rows) majority[k / 64] |= word{1} << (k % 64);
  }
  std::size_t first = 0;
  unsigned first_distance = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const unsigned d = packed_distance<false, 0>(packed.data() + i * w, majority.data(), w);
    if (i == 0 || d < first_distance) {
      first = i;
      first_distance = d;
    }
  }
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

bool kernel_link(const double* cases, int n, int p, const double* vectors, int m,
                 const double* weights, int k, double lambda, form f, double* link,
                 bool checked) {
  return link_of(cases, n, p, vectors, m, weights, k, lambda, f, link, checked);
}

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

bool kernel_variance(const int* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance) {
  return variance_of(cases, n, p, vectors, m, features, q, k, parts, lambda, f, variance);
}

void fill_symmetric(const double* cases, int n, int p, double lambda, form f,
                    double* kernel, route r) {
  if (n <= 0) return;
  const std::size_t rows = static_cast<std::size_t>(n);
  if (r != route::general && fast_symmetric(cases, rows, p, lambda, f, kernel, r)) return;
  general_symmetric(cases, rows, p, lambda, f, kernel);
}

void fill_cross(const double* a, int m, const double* b, int n, int p,
                double lambda, form f, double* kernel, route r) {
  if (m <= 0 || n <= 0) return;
  const std::size_t ra = static_cast<std::size_t>(m);
  const std::size_t rb = static_cast<std::size_t>(n);
  if (r != route::general && fast_cross(a, ra, b, rb, p, lambda, f, kernel, r)) return;
  general_cross(a, ra, b, rb, p, lambda, f, kernel);
}

}  // namespace aa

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
