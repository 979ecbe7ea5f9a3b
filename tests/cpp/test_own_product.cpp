#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "linalg.h"
#include "own_product.h"
#include "test_util.h"

namespace {

const product_kernel every_kernel[] = {product_kernel::automatic, product_kernel::portable,
                                       product_kernel::avx2, product_kernel::avx512};

// Column-major storage of a rows x cols operand inside a larger leading
// dimension; the padding rows hold NaN, so a product that reads them shows it.
struct operand {
  int rows, cols, ld;
  std::vector<double> v;
  operand(int r, int c, int extra, lcg& g) : rows(r), cols(c), ld(std::max(r + extra, 1)) {
    v.assign(static_cast<std::size_t>(ld) * std::max(c, 1),
             std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < c; ++j)
      for (int i = 0; i < r; ++i) v[i + static_cast<std::size_t>(ld) * j] = 2.0 * g.next() - 1.0;
  }
  double at(int i, int j) const { return v[i + static_cast<std::size_t>(ld) * j]; }
};

// The triple loop: op(A) op(B) and, for the rounding bound, |op(A)| |op(B)|.
void naive(int mode, int m, int n, int k, const operand& A, const operand& B,
           std::vector<double>& c, std::vector<double>& bound) {
  const bool ta = mode == 1 || mode == 3, tb = mode == 2 || mode == 3;
  c.assign(static_cast<std::size_t>(m) * n, 0.0);
  bound = c;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i)
      for (int l = 0; l < k; ++l) {
        const double t = (ta ? A.at(l, i) : A.at(i, l)) * (tb ? B.at(j, l) : B.at(l, j));
        c[i + static_cast<std::size_t>(m) * j] += t;
        bound[i + static_cast<std::size_t>(m) * j] += std::fabs(t);
      }
}

struct shape_case {
  const char* what;
  int m, n, k;
};

// Sizes on either side of the kernels' tiles (4, 6, 8, 16 rows or columns),
// of a depth panel (256 terms) and of a row block (192 rows), the training's
// tall, thin products, and products with one column or one row.
const shape_case shapes[] = {
    {"1 x 1 x 1", 1, 1, 1},
    {"single term", 7, 5, 1},
    {"inner product", 1, 1, 1000},
    {"tall thin, like basis' [B Phi, r]", 23, 11, 1031},
    {"depth exactly one panel", 9, 7, 256},
    {"depth one past a panel", 9, 7, 257},
    {"rows past a row block", 197, 13, 40},
    {"one short of the tiles", 15, 5, 3},
    {"exact tiles", 16, 12, 8},
    {"wide result, short sum", 3, 41, 2},
    // One column or one row: the matrix-vector path, in groups of four
    // columns of the matrix and blocks of 1024 rows of the result.
    {"one column, like Phi mu", 301, 1, 37},
    {"one column, long sum", 13, 1, 1031},
    {"one column past a row block", 1100, 1, 9},
    {"one row", 1, 29, 517},
    {"one row, short sum", 1, 9, 3},
};

TEST(OwnProduct, AgreesWithTripleLoopForEveryModeShapeAndKernel) {
  lcg g{2024};
  for (const shape_case& s : shapes)
    for (int mode = 0; mode < 4; ++mode)
      for (int extra : {0, 3}) {
        const bool ta = mode == 1 || mode == 3, tb = mode == 2 || mode == 3;
        const operand A(ta ? s.k : s.m, ta ? s.m : s.k, extra, g);
        const operand B(tb ? s.n : s.k, tb ? s.k : s.n, 2 * extra, g);
        std::vector<double> ref, bound;
        naive(mode, s.m, s.n, s.k, A, B, ref, bound);
        const int ldc = s.m + extra;
        for (product_kernel kernel : every_kernel) {
          const std::string where = std::string(s.what) + ", mode " + std::to_string(mode) +
                                    ", padding " + std::to_string(extra) + ", kernel " +
                                    product_kernel_name(kernel);
          const double sentinel = -12345.0;
          std::vector<double> C(static_cast<std::size_t>(ldc) * s.n, sentinel);
          own_product(mode, s.m, s.n, s.k, -0.5, A.v.data(), A.ld, B.v.data(), B.ld, C.data(),
                      ldc, kernel);
          for (int j = 0; j < s.n; ++j) {
            for (int i = 0; i < s.m; ++i) {
              const std::size_t e = i + static_cast<std::size_t>(s.m) * j;
              ASSERT_NEAR(C[i + static_cast<std::size_t>(ldc) * j], -0.5 * ref[e],
                          1e-14 * bound[e] + 1e-300)
                  << where << ", element (" << i << ", " << j << ")";
            }
            for (int i = s.m; i < ldc; ++i)
              ASSERT_EQ(C[i + static_cast<std::size_t>(ldc) * j], sentinel)
                  << where << ": wrote into C's padding";
          }
        }
      }
}

// A NaN or infinity stays in its own row or column of the result, as in
// dgemm: the zeros that pad the packed panels must not carry it elsewhere.
TEST(OwnProduct, NonFiniteValuesStayInTheirRowAndColumn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { const char* what; int m, n, k; bool in_a; int at_row, at_col; double value; };
  // m and n one past a tile so that padded rows and columns exist; A' B mode.
  const Case cases[] = {{"NaN in a column of A", 9, 7, 300, true, 299, 8, nan},
                        {"Inf in a column of B", 9, 7, 300, false, 0, 6, inf},
                        {"NaN in the first term", 17, 13, 5, true, 0, 0, nan}};
  for (const Case& c : cases)
    for (product_kernel kernel : every_kernel) {
      lcg g{7};
      operand A(c.k, c.m, 0, g), B(c.k, c.n, 0, g);
      for (double& a : A.v) a = std::fabs(a) + 0.1;  // positive: Inf stays Inf
      for (double& b : B.v) b = std::fabs(b) + 0.1;
      (c.in_a ? A : B).v[c.at_row + static_cast<std::size_t>(c.k) * c.at_col] = c.value;
      std::vector<double> C(static_cast<std::size_t>(c.m) * c.n, 0.0);
      own_product(1, c.m, c.n, c.k, 1.0, A.v.data(), A.ld, B.v.data(), B.ld, C.data(), c.m,
                  kernel);
      for (int j = 0; j < c.n; ++j)
        for (int i = 0; i < c.m; ++i) {
          const double x = C[i + static_cast<std::size_t>(c.m) * j];
          const bool hit = c.in_a ? i == c.at_col : j == c.at_col;
          if (!hit)
            EXPECT_TRUE(std::isfinite(x)) << c.what << " leaked to (" << i << ", " << j << ")";
          else if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(x)) << c.what << " lost at (" << i << ", " << j << ")";
          else
            EXPECT_EQ(x, c.value) << c.what << " at (" << i << ", " << j << ")";
        }
    }
}

// No terms, or a zero scale: C is all zeros whatever it held and whatever A
// and B hold (dgemm with beta = 0 does the same); sizes of zero write nothing;
// an unknown mode or a negative size leaves C alone.
TEST(OwnProduct, DegenerateSizesScalesAndModes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> A(12, nan), B(12, std::numeric_limits<double>::infinity());
  struct Case { const char* what; int mode, m, n, k; double scale; double expect; };
  const double untouched = 5.0;
  const Case cases[] = {{"no terms", 1, 3, 2, 0, 1.0, 0.0},
                        {"zero scale", 0, 3, 2, 2, 0.0, 0.0},
                        {"mode 4", 4, 3, 2, 2, 1.0, untouched},
                        {"mode -1", -1, 3, 2, 2, 1.0, untouched},
                        {"negative k", 1, 3, 2, -1, 1.0, untouched},
                        {"no rows", 1, 0, 2, 2, 1.0, untouched},
                        {"no columns", 1, 3, 0, 2, 1.0, untouched}};
  for (const Case& c : cases) {
    std::vector<double> C(6, untouched);
    own_product(c.mode, c.m, c.n, c.k, c.scale, A.data(), 3, B.data(), 3, C.data(), 3);
    for (double x : C) EXPECT_EQ(x, c.expect) << c.what;
  }
}

// The matrix form keeps mprod's contract: C takes op(A) op(B)'s shape, the
// values agree with dgemm's to rounding, and an unknown mode leaves C as it was.
TEST(OwnProduct, MatrixFormMatchesMprod) {
  lcg g{99};
  struct Case { int mode, arows, acols, brows, bcols; };
  const Case cases[] = {{0, 37, 9, 9, 14}, {1, 300, 37, 300, 11}, {2, 37, 9, 14, 9},
                        {3, 9, 37, 14, 9}};
  for (const Case& c : cases) {
    matrix A(c.arows, c.acols), B(c.brows, c.bcols);
    for (std::size_t e = 0; e < A.size(); ++e) A.data[e] = g.next();
    for (std::size_t e = 0; e < B.size(); ++e) B.data[e] = g.next() - 0.5;
    matrix ours, theirs;
    own_mprod(A, B, ours, c.mode, 2.5);
    mprod(A, B, theirs, c.mode, 2.5);
    ASSERT_EQ(ours.rows, theirs.rows) << "mode " << c.mode;
    ASSERT_EQ(ours.cols, theirs.cols) << "mode " << c.mode;
    double scale = 1e-300;
    for (std::size_t e = 0; e < theirs.size(); ++e)
      scale = std::max(scale, std::fabs(theirs.data[e]));
    for (std::size_t e = 0; e < theirs.size(); ++e)
      EXPECT_NEAR(ours.data[e], theirs.data[e], 1e-13 * scale) << "mode " << c.mode;
  }
  // Operands without rows (a sum of no terms; dgemm itself refuses their
  // leading dimension of 0): a zero result of the right shape.
  struct Empty { int mode, arows, acols, brows, bcols, crows, ccols; };
  const Empty empties[] = {{1, 0, 4, 0, 3, 4, 3}, {0, 5, 0, 0, 2, 5, 2}};
  for (const Empty& c : empties) {
    const matrix A(c.arows, c.acols), B(c.brows, c.bcols);
    matrix C = filled(2, 2, 1.0);
    own_mprod(A, B, C, c.mode, 1.0);
    ASSERT_EQ(C.rows, c.crows);
    ASSERT_EQ(C.cols, c.ccols);
    EXPECT_EQ(values(C), std::vector<double>(C.size(), 0.0)) << "mode " << c.mode;
  }

  const matrix A = make(2, 2, {1, 2, 3, 4});
  matrix C = make(1, 3, {7, 8, 9});
  own_mprod(A, A, C, 7, 1.0);
  EXPECT_EQ(C.rows, 1);
  EXPECT_EQ(C.cols, 3);
  EXPECT_EQ(values(C), (std::vector<double>{7, 8, 9}));
}

TEST(OwnProduct, ChosenKernelIsOneTheProcessorRuns) {
  const product_kernel chosen = product_kernel_chosen();
  EXPECT_NE(chosen, product_kernel::automatic);
  EXPECT_TRUE(product_kernel_available(chosen)) << product_kernel_name(chosen);
  EXPECT_TRUE(product_kernel_available(product_kernel::portable));
}

}  // namespace
