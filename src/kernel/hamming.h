// Hamming distances of cases described by 0/1 features, on packed bits: what
// the kernel's fast fills, its prediction passes and the data summaries
// share. A case packs into 64-bit words, one bit per feature, and the number
// of features on which two cases disagree is the popcount of their XOR.
//
// The popcount instruction is not in the baseline x86-64 instruction set that
// R builds packages for, so every loop over packed distances is compiled
// twice: once for the popcnt target (a function marked AA_POPCNT_TARGET),
// chosen at run time when hardware_popcount() says the processor has it, and
// once with a portable bit count. Elsewhere the compiler's own builtin is the
// portable count. The helpers here carry a `Hardware` parameter and are
// AA_INLINE, so that each variant's bit count is compiled, inlined, with that
// variant's instruction set; a caller writes its loop as an AA_INLINE
// template on `Hardware` and two thin entry points, one of them
// AA_POPCNT_TARGET (see the files beside this one).
#ifndef VELBROOK_HAMMING_H
#define VELBROOK_HAMMING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define AA_X86_DISPATCH 1
#define AA_POPCNT_TARGET __attribute__((target("popcnt")))
#endif

#if defined(__GNUC__) || defined(__clang__)
#define AA_INLINE inline __attribute__((always_inline))
#else
#define AA_INLINE inline
#endif

namespace aa {

using word = std::uint64_t;

// Whether the processor has the popcount instruction, and so whether the
// AA_POPCNT_TARGET variants run (always false where there are none).
inline bool hardware_popcount() {
#if defined(AA_X86_DISPATCH)
  // Initialising the feature flags here as well makes the answer right even
  // when asked from another library's constructor.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt") != 0);
  return has;
#else
  return false;
#endif
}

// ---------------------------------------------------------------- packing

// -0.0 counts as 0: it gives the same absolute differences.
inline bool all_binary(const double* x, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e)
    if (!(x[e] == 0.0 || x[e] == 1.0)) return false;
  return true;
}

inline std::size_t words_per_case(int p) { return (static_cast<std::size_t>(p) + 63) / 64; }

// Case i takes words [i*w, (i+1)*w); feature k is bit k % 64 of word k / 64.
// Features are read column by column, as they lie in memory.
inline void pack(const double* cases, std::size_t rows, int p, std::size_t w, word* out) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
    const double* column = cases + k * rows;
    word* slot = out + k / 64;
    const word bit = word{1} << (k % 64);
    for (std::size_t i = 0; i < rows; ++i)
      if (column[i] != 0.0) slot[i * w] |= bit;
  }
}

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

// ------------------------------------------------------------ bit counts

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

}  // namespace aa

#endif
