// Kernel values and the fills of whole kernel matrices: the general loop for
// any data, and the fast path for 0/1 data that reads every value from the
// table of the p + 1 possible ones (see aa_kernel.h).
#include "aa_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "hamming.h"

namespace aa {
namespace {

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

}  // namespace

void value_table(int p, double lambda, form f, double* table) {
  for (int d = 0; d <= p; ++d) table[d] = value(static_cast<double>(d), p, lambda, f);
}

namespace {

// ------------------------------------------------------------------ fast path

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
  value_table(p, lambda, f, table.data());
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
  value_table(p, lambda, f, table.data());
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

}  // namespace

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
