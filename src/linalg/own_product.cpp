#include "own_product.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

// The product follows the usual layered scheme of fast matrix products. Per
// panel of at most kBlockDepth terms of the sum, op(B) is copied once into
// micro-panels of NR columns (small enough to stay in L1 while it is used),
// and per block of at most MC rows op(A) is copied into micro-panels of MR
// rows (the block stays in L2). A register kernel then forms each MR x NR
// tile of the panel's contribution from two contiguous streams, MR + NR loads
// for MR * NR multiply-adds. The copies also absorb the transposes, so one
// kernel serves every mode, and they fill the last partial micro-panels up
// with zeros, so the kernel never tests an edge; only the write of a tile into
// C cuts it to the rows and columns that exist. (The filled lanes only reach
// entries that are never written; zeros rather than stale memory keep
// subnormal or non-finite garbage, and its slow arithmetic, out of the kernel.)
//
// The training's main products are tall: basis' [B Phi, r] sums over N cases
// (up to 10^6) for W candidates (up to a few thousand) and m + 1 columns (m up
// to a few hundred). The depth panels are therefore the loop that runs long;
// op(B)'s narrow panel is packed once per depth panel and serves every row
// block of op(A), whose copy is the main cost beside the multiply-adds when
// m is small. The copy of a transposed op(A) reads MR columns of A side by
// side and writes the panel in order, which at m = 10 made the whole product
// twice as fast as reading one column at a time.
//
// There is no threading here: cv.velbrook and the suites run folds in worker
// processes, and threads inside each would only compete for the same cores.

namespace {

using offset_t = std::ptrdiff_t;

constexpr int kBlockDepth = 256;   // terms of the sum per packed panel (KC)
constexpr int kBlockRows = 192;    // rows of op(A) per packed block (MC), rounded to MR
constexpr int kBlockCols = 4096;   // columns of op(B) per packed panel (NC), rounded to NR

// tile (MR x NR, column-major) = a-panel' b-panel over kc terms, where the
// a-panel holds MR values per term and the b-panel NR values per term.
typedef void tile_kernel(int kc, const double* a, const double* b, double* tile);

#if defined(__GNUC__)
#define VB_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VB_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__)
// The kernel body on GCC/clang vector types of V doubles: each column of the
// tile is MR / V vectors, kept in registers across the whole sum. Written
// once, compiled per instruction set by the functions below, which inline it.
// Loads and stores go through memcpy, which assumes neither alignment nor a
// vector type behind the doubles (the one-column path below reads the
// caller's arrays at any offset); the compiler makes plain vector moves of it.
template <int V, int MR, int NR>
VB_ALWAYS_INLINE void tile_body(int kc, const double* a, const double* b, double* tile) {
  typedef double vec __attribute__((vector_size(V * sizeof(double))));
  constexpr int RV = MR / V;
  static_assert(RV * V == MR, "MR must be a multiple of the vector length");
  vec acc[NR][RV];
#pragma GCC unroll 16
  for (int j = 0; j < NR; ++j)
#pragma GCC unroll 16
    for (int r = 0; r < RV; ++r) acc[j][r] = vec{};
  for (int p = 0; p < kc; ++p) {
    vec av[RV];
#pragma GCC unroll 16
    for (int r = 0; r < RV; ++r) std::memcpy(&av[r], a + r * V, sizeof(vec));
#pragma GCC unroll 16
    for (int j = 0; j < NR; ++j) {
      const double bj = b[j];
#pragma GCC unroll 16
      for (int r = 0; r < RV; ++r) acc[j][r] += av[r] * bj;
    }
    a += MR;
    b += NR;
  }
#pragma GCC unroll 16
  for (int j = 0; j < NR; ++j)
#pragma GCC unroll 16
    for (int r = 0; r < RV; ++r) std::memcpy(tile + j * MR + r * V, &acc[j][r], sizeof(vec));
}
#else
// Compilers without vector types: the same sums in scalars.
template <int V, int MR, int NR>
VB_ALWAYS_INLINE void tile_body(int kc, const double* a, const double* b, double* tile) {
  double acc[NR][MR] = {};
  for (int p = 0; p < kc; ++p, a += MR, b += NR)
    for (int j = 0; j < NR; ++j)
      for (int r = 0; r < MR; ++r) acc[j][r] += a[r] * b[j];
  for (int j = 0; j < NR; ++j)
    for (int r = 0; r < MR; ++r) tile[j * MR + r] = acc[j][r];
}
#endif

// Products with one column (or, transposed, one row) are matrix-vector
// products: they stream the matrix once and do two flops per element, so
// copying the matrix into panels would double their memory traffic and a tile
// would waste all but one of its columns. They read the matrix in place.
//
// y[i] = sum_p M(p, i) x[p] for i < rows: dot products of the columns of M
// (k x rows, leading dimension ldm) with x, C columns at a time, each sum in
// two vector accumulators along p and a scalar tail.
#if defined(__GNUC__)
template <int V, int C>
VB_ALWAYS_INLINE void dot_group(int k, const double* const* col, const double* x, double* out) {
  typedef double vec __attribute__((vector_size(V * sizeof(double))));
  vec acc[C][2];
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = vec{};
  int p = 0;
  for (; p + 2 * V <= k; p += 2 * V) {
    vec x0, x1;
    std::memcpy(&x0, x + p, sizeof(vec));
    std::memcpy(&x1, x + p + V, sizeof(vec));
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
      vec a0, a1;
      std::memcpy(&a0, col[c] + p, sizeof(vec));
      std::memcpy(&a1, col[c] + p + V, sizeof(vec));
      acc[c][0] += a0 * x0;
      acc[c][1] += a1 * x1;
    }
  }
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) {
    const vec t = acc[c][0] + acc[c][1];
    double lanes[V];
    std::memcpy(lanes, &t, sizeof(vec));
    double sum = 0.0;
    for (int v = 0; v < V; ++v) sum += lanes[v];
    for (int q = p; q < k; ++q) sum += col[c][q] * x[q];
    out[c] = sum;
  }
}

template <int V>
VB_ALWAYS_INLINE void dots_body(int rows, int k, const double* M, offset_t ldm, const double* x,
                                double* y) {
  constexpr int C = 4;
  int i = 0;
  for (; i + C <= rows; i += C) {
    const double* col[C];
    for (int c = 0; c < C; ++c) col[c] = M + static_cast<offset_t>(i + c) * ldm;
    dot_group<V, C>(k, col, x, y + i);
  }
  for (; i < rows; ++i) {
    const double* col = M + static_cast<offset_t>(i) * ldm;
    dot_group<V, 1>(k, &col, x, y + i);
  }
}

// y[i] = sum_p M(i, p) x[p] for i < rows: combinations of the columns of M
// (rows x k, leading dimension ldm), four columns per pass over a block of y
// small enough to stay in L1.
template <int V>
VB_ALWAYS_INLINE void combos_body(int rows, int k, const double* M, offset_t ldm, const double* x,
                                  double* y) {
  typedef double vec __attribute__((vector_size(V * sizeof(double))));
  constexpr int kRowBlock = 1024;
  for (int i0 = 0; i0 < rows; i0 += kRowBlock) {
    const int len = std::min(kRowBlock, rows - i0);
    double* yb = y + i0;
    std::fill(yb, yb + len, 0.0);
    int p = 0;
    for (; p + 4 <= k; p += 4) {
      const double* c0 = M + i0 + static_cast<offset_t>(p) * ldm;
      const double* c1 = c0 + ldm;
      const double* c2 = c1 + ldm;
      const double* c3 = c2 + ldm;
      const double x0 = x[p], x1 = x[p + 1], x2 = x[p + 2], x3 = x[p + 3];
      int i = 0;
      for (; i + V <= len; i += V) {
        vec yv, a0, a1, a2, a3;
        std::memcpy(&yv, yb + i, sizeof(vec));
        std::memcpy(&a0, c0 + i, sizeof(vec));
        std::memcpy(&a1, c1 + i, sizeof(vec));
        std::memcpy(&a2, c2 + i, sizeof(vec));
        std::memcpy(&a3, c3 + i, sizeof(vec));
        yv += a0 * x0 + a1 * x1 + a2 * x2 + a3 * x3;
        std::memcpy(yb + i, &yv, sizeof(vec));
      }
      for (; i < len; ++i) yb[i] += c0[i] * x0 + c1[i] * x1 + c2[i] * x2 + c3[i] * x3;
    }
    for (; p < k; ++p) {
      const double* c0 = M + i0 + static_cast<offset_t>(p) * ldm;
      for (int i = 0; i < len; ++i) yb[i] += c0[i] * x[p];
    }
  }
}
#else
template <int V>
VB_ALWAYS_INLINE void dots_body(int rows, int k, const double* M, offset_t ldm, const double* x,
                                double* y) {
  for (int i = 0; i < rows; ++i) {
    const double* col = M + static_cast<offset_t>(i) * ldm;
    double sum = 0.0;
    for (int p = 0; p < k; ++p) sum += col[p] * x[p];
    y[i] = sum;
  }
}
template <int V>
VB_ALWAYS_INLINE void combos_body(int rows, int k, const double* M, offset_t ldm, const double* x,
                                  double* y) {
  std::fill(y, y + rows, 0.0);
  for (int p = 0; p < k; ++p) {
    const double* col = M + static_cast<offset_t>(p) * ldm;
    for (int i = 0; i < rows; ++i) y[i] += col[i] * x[p];
  }
}
#endif

// One column of the result, y = M' x (dots) or M x, for one instruction set.
typedef void column_kernel(bool dots, int rows, int k, const double* M, offset_t ldm,
                           const double* x, double* y);

// Two vectors of two doubles per tile column: twelve accumulators fit the
// sixteen registers of baseline x86-64 (SSE2) and leave room on others.
constexpr int kPortableMR = 4, kPortableNR = 6;
void tile_portable(int kc, const double* a, const double* b, double* tile) {
  tile_body<2, kPortableMR, kPortableNR>(kc, a, b, tile);
}
void column_portable(bool dots, int rows, int k, const double* M, offset_t ldm, const double* x,
                     double* y) {
  if (dots) dots_body<2>(rows, k, M, ldm, x, y);
  else combos_body<2>(rows, k, M, ldm, x, y);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VB_X86_KERNELS 1
// Twelve 4-double accumulators and three operands: fifteen of the sixteen
// ymm registers, enough independent multiply-adds to cover their latency.
constexpr int kAvx2MR = 8, kAvx2NR = 6;
__attribute__((target("avx2,fma"))) void tile_avx2(int kc, const double* a, const double* b,
                                                   double* tile) {
  tile_body<4, kAvx2MR, kAvx2NR>(kc, a, b, tile);
}
__attribute__((target("avx2,fma"))) void column_avx2(bool dots, int rows, int k, const double* M,
                                                     offset_t ldm, const double* x, double* y) {
  if (dots) dots_body<4>(rows, k, M, ldm, x, y);
  else combos_body<4>(rows, k, M, ldm, x, y);
}
// The same shape in 8-double vectors.
constexpr int kAvx512MR = 16, kAvx512NR = 6;
__attribute__((target("avx512f"))) void tile_avx512(int kc, const double* a, const double* b,
                                                    double* tile) {
  tile_body<8, kAvx512MR, kAvx512NR>(kc, a, b, tile);
}
__attribute__((target("avx512f"))) void column_avx512(bool dots, int rows, int k, const double* M,
                                                      offset_t ldm, const double* x, double* y) {
  if (dots) dots_body<8>(rows, k, M, ldm, x, y);
  else combos_body<8>(rows, k, M, ldm, x, y);
}
#else
#define VB_X86_KERNELS 0
#endif

// A buffer aligned to a cache line, released on every way out.
class packed_buffer {
 public:
  explicit packed_buffer(std::size_t doubles)
      : p_(static_cast<double*>(::operator new(sizeof(double) * std::max<std::size_t>(doubles, 1),
                                               std::align_val_t(64)))) {}
  ~packed_buffer() { ::operator delete(p_, std::align_val_t(64)); }
  packed_buffer(const packed_buffer&) = delete;
  packed_buffer& operator=(const packed_buffer&) = delete;
  double* get() const { return p_; }

 private:
  double* p_;
};

// Copies rows [i0, i0 + mc) and terms [p0, p0 + kc) of op(A) into
// micro-panels of MR rows: panel q holds, term after term, the MR values of
// rows i0 + q MR ...; rows past mc are zeros.
template <int MR>
void pack_a(bool transposed, const double* A, offset_t lda, int i0, int mc, int p0, int kc,
            double* dst) {
  for (int q = 0; q < mc; q += MR, dst += static_cast<offset_t>(MR) * kc) {
    const int rows = std::min(MR, mc - q);
    if (transposed) {
      // op(A)(i, p) = A(p, i): each row of the panel is a contiguous column of
      // A, read as MR streams side by side while the panel is written in order.
      const double* cols[MR];
      for (int r = 0; r < rows; ++r) cols[r] = A + p0 + static_cast<offset_t>(i0 + q + r) * lda;
      if (rows == MR) {
        for (int p = 0; p < kc; ++p)
          for (int r = 0; r < MR; ++r) dst[static_cast<offset_t>(p) * MR + r] = cols[r][p];
      } else {
        for (int p = 0; p < kc; ++p) {
          double* out = dst + static_cast<offset_t>(p) * MR;
          for (int r = 0; r < rows; ++r) out[r] = cols[r][p];
          for (int r = rows; r < MR; ++r) out[r] = 0.0;
        }
      }
    } else {
      for (int p = 0; p < kc; ++p) {
        const double* col = A + i0 + q + static_cast<offset_t>(p0 + p) * lda;
        double* out = dst + static_cast<offset_t>(p) * MR;
        for (int r = 0; r < rows; ++r) out[r] = col[r];
        for (int r = rows; r < MR; ++r) out[r] = 0.0;
      }
    }
  }
}

// Copies terms [p0, p0 + kc) and columns [j0, j0 + nc) of op(B) into
// micro-panels of NR columns, likewise padded with zeros.
template <int NR>
void pack_b(bool transposed, const double* B, offset_t ldb, int p0, int kc, int j0, int nc,
            double* dst) {
  for (int q = 0; q < nc; q += NR, dst += static_cast<offset_t>(NR) * kc) {
    const int cols = std::min(NR, nc - q);
    if (transposed) {
      // op(B)(p, j) = B(j, p): the panel's NR values of a term are contiguous in B.
      for (int p = 0; p < kc; ++p) {
        const double* row = B + j0 + q + static_cast<offset_t>(p0 + p) * ldb;
        double* out = dst + static_cast<offset_t>(p) * NR;
        for (int c = 0; c < cols; ++c) out[c] = row[c];
        for (int c = cols; c < NR; ++c) out[c] = 0.0;
      }
    } else {
      for (int c = 0; c < cols; ++c) {
        const double* col = B + p0 + static_cast<offset_t>(j0 + q + c) * ldb;
        for (int p = 0; p < kc; ++p) dst[static_cast<offset_t>(p) * NR + c] = col[p];
      }
      for (int c = cols; c < NR; ++c)
        for (int p = 0; p < kc; ++p) dst[static_cast<offset_t>(p) * NR + c] = 0.0;
    }
  }
}

// Writes the rows x cols corner of a tile into C, scaled; the first depth
// panel sets C, the later ones add to it.
template <int MR>
void write_tile(const double* tile, int rows, int cols, double scale, bool first, double* c,
                offset_t ldc) {
  for (int j = 0; j < cols; ++j, c += ldc, tile += MR) {
    if (first)
      for (int i = 0; i < rows; ++i) c[i] = scale * tile[i];
    else
      for (int i = 0; i < rows; ++i) c[i] += scale * tile[i];
  }
}

template <int MR, int NR>
void blocked_product(tile_kernel* kernel, int mode, int m, int n, int k, double scale,
                     const double* A, offset_t lda, const double* B, offset_t ldb, double* C,
                     offset_t ldc) {
  constexpr int MC = (kBlockRows + MR - 1) / MR * MR;
  constexpr int NC = (kBlockCols + NR - 1) / NR * NR;
  const bool ta = mode == 1 || mode == 3, tb = mode == 2 || mode == 3;
  const int kc_max = std::min(k, kBlockDepth);
  const int mc_max = std::min((m + MR - 1) / MR * MR, MC);
  const int nc_max = std::min((n + NR - 1) / NR * NR, NC);
  packed_buffer a_pack(static_cast<std::size_t>(mc_max) * kc_max);
  packed_buffer b_pack(static_cast<std::size_t>(nc_max) * kc_max);
  alignas(64) double tile[MR * NR];

  for (int jc = 0; jc < n; jc += NC) {
    const int nc = std::min(NC, n - jc);
    for (int pc = 0; pc < k; pc += kBlockDepth) {
      const int kc = std::min(kBlockDepth, k - pc);
      pack_b<NR>(tb, B, ldb, pc, kc, jc, nc, b_pack.get());
      for (int ic = 0; ic < m; ic += MC) {
        const int mc = std::min(MC, m - ic);
        pack_a<MR>(ta, A, lda, ic, mc, pc, kc, a_pack.get());
        for (int jr = 0; jr < nc; jr += NR) {
          const double* b_panel = b_pack.get() + static_cast<offset_t>(jr) * kc;
          for (int ir = 0; ir < mc; ir += MR) {
            kernel(kc, a_pack.get() + static_cast<offset_t>(ir) * kc, b_panel, tile);
            write_tile<MR>(tile, std::min(MR, mc - ir), std::min(NR, nc - jr), scale, pc == 0,
                           C + (ic + ir) + static_cast<offset_t>(jc + jr) * ldc, ldc);
          }
        }
      }
    }
  }
}

// C = scale * op(A) op(B) when n == 1 (a column of C) or m == 1 (a row of C,
// computed as its transpose op(B)' op(A)').
void one_column_product(column_kernel* kernel, int mode, int m, int n, int k, double scale,
                        const double* A, offset_t lda, const double* B, offset_t ldb, double* C,
                        offset_t ldc) {
  const bool ta = mode == 1 || mode == 3, tb = mode == 2 || mode == 3;
  bool dots;
  int rows;
  const double* M;
  offset_t ldm, incx, incy;
  const double* x;
  if (n == 1) {
    // C(:, 0) = op(A) x with x = op(B)(:, 0).
    dots = ta; rows = m; M = A; ldm = lda;
    x = B; incx = tb ? ldb : 1;
    incy = 1;
  } else {
    // C(0, :)' = op(B)' x with x = op(A)(0, :)'.
    dots = !tb; rows = n; M = B; ldm = ldb;
    x = A; incx = ta ? 1 : lda;
    incy = ldc;
  }
  std::size_t spare = 0;
  if (incx != 1) spare += static_cast<std::size_t>(k);
  if (incy != 1) spare += static_cast<std::size_t>(rows);
  packed_buffer buffer(spare);
  double* next = buffer.get();
  if (incx != 1) {
    for (int p = 0; p < k; ++p) next[p] = x[p * incx];
    x = next;
    next += k;
  }
  double* y = incy == 1 ? C : next;
  kernel(dots, rows, k, M, ldm, x, y);
  for (int i = 0; i < rows; ++i) C[i * incy] = scale * y[i];
}

bool processor_runs(product_kernel kernel) {
  switch (kernel) {
    case product_kernel::automatic:
    case product_kernel::portable:
      return true;
#if VB_X86_KERNELS
    case product_kernel::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case product_kernel::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

product_kernel best_kernel() {
  if (processor_runs(product_kernel::avx512)) return product_kernel::avx512;
  if (processor_runs(product_kernel::avx2)) return product_kernel::avx2;
  return product_kernel::portable;
}

}  // namespace

bool product_kernel_available(product_kernel kernel) { return processor_runs(kernel); }

product_kernel product_kernel_chosen() {
  static const product_kernel chosen = best_kernel();
  return chosen;
}

const char* product_kernel_name(product_kernel kernel) {
  switch (kernel) {
    case product_kernel::automatic: return "automatic";
    case product_kernel::portable: return "portable";
    case product_kernel::avx2: return "avx2+fma";
    case product_kernel::avx512: return "avx512f";
  }
  return "unknown";
}

void own_product(int mode, int m, int n, int k, double scale, const double* A, int lda,
                 const double* B, int ldb, double* C, int ldc, product_kernel kernel) {
  if (mode < 0 || mode > 3 || m < 0 || n < 0 || k < 0) return;
  if (m == 0 || n == 0) return;
  if (k == 0 || scale == 0.0) {
    for (int j = 0; j < n; ++j) std::fill(C + static_cast<offset_t>(j) * ldc,
                                          C + static_cast<offset_t>(j) * ldc + m, 0.0);
    return;
  }
  if (kernel == product_kernel::automatic || !processor_runs(kernel))
    kernel = product_kernel_chosen();
  if (m == 1 || n == 1) {
    column_kernel* column = column_portable;
#if VB_X86_KERNELS
    if (kernel == product_kernel::avx512) column = column_avx512;
    if (kernel == product_kernel::avx2) column = column_avx2;
#endif
    one_column_product(column, mode, m, n, k, scale, A, lda, B, ldb, C, ldc);
    return;
  }
  switch (kernel) {
#if VB_X86_KERNELS
    case product_kernel::avx512:
      blocked_product<kAvx512MR, kAvx512NR>(tile_avx512, mode, m, n, k, scale, A, lda, B, ldb,
                                            C, ldc);
      return;
    case product_kernel::avx2:
      blocked_product<kAvx2MR, kAvx2NR>(tile_avx2, mode, m, n, k, scale, A, lda, B, ldb, C,
                                        ldc);
      return;
#endif
    default:
      blocked_product<kPortableMR, kPortableNR>(tile_portable, mode, m, n, k, scale, A, lda, B,
                                                ldb, C, ldc);
      return;
  }
}

void own_mprod(const matrix& A, const matrix& B, matrix& C, int mode, double scale,
               product_kernel kernel) {
  int m, n, k;
  switch (mode) {
    case 0: m = A.rows; n = B.cols; k = A.cols; break;
    case 1: m = A.cols; n = B.cols; k = B.rows; break;
    case 2: m = A.rows; n = B.rows; k = A.cols; break;
    case 3: m = A.cols; n = B.rows; k = A.rows; break;
    default: return;
  }
  C.reset(m, n);
  // The leading dimensions of empty matrices are 1, as dgemm requires.
  own_product(mode, m, n, k, scale, A.data, std::max(A.rows, 1), B.data, std::max(B.rows, 1),
              C.data, std::max(m, 1), kernel);
}
