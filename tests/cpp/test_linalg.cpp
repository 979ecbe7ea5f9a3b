#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console_stub.h"
#include "linalg.h"
#include "test_util.h"

namespace {

double at(const matrix& a, int i, int j) { return a.data[i + a.rows * j]; }

// Naive product of op(A) op(B), the independent reference for mprod.
std::vector<double> naive(const matrix& A, const matrix& B, bool ta, bool tb) {
  const int m = ta ? A.cols : A.rows, k = ta ? A.rows : A.cols;
  const int n = tb ? B.rows : B.cols;
  std::vector<double> c(static_cast<std::size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j)
      for (int l = 0; l < k; ++l)
        c[i + m * j] += (ta ? at(A, l, i) : at(A, i, l)) * (tb ? at(B, j, l) : at(B, l, j));
  return c;
}

TEST(Linalg, MprodModesAgainstNaiveProduct) {
  const matrix A = make(3, 2, {1, 2, 3, 4, 5, 6});
  struct Case { int mode; int brows, bcols; int crows, ccols; bool ta, tb; };
  const Case cases[] = {{0, 2, 4, 3, 4, false, false}, {1, 3, 4, 2, 4, true, false},
                        {2, 4, 2, 3, 4, false, true},  {3, 4, 3, 2, 4, true, true}};
  for (const Case& c : cases) {
    matrix B(c.brows, c.bcols);
    for (std::size_t k = 0; k < B.size(); ++k) B.data[k] = 0.5 * k - 1.0;
    matrix C;
    mprod(A, B, C, c.mode, 2.0);
    ASSERT_EQ(C.rows, c.crows) << "mode " << c.mode;
    ASSERT_EQ(C.cols, c.ccols) << "mode " << c.mode;
    const std::vector<double> ref = naive(A, B, c.ta, c.tb);
    for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_DOUBLE_EQ(C.data[k], 2.0 * ref[k]);
  }
}

TEST(Linalg, MprodUnknownModeLeavesResultAlone) {
  const matrix A = make(2, 2, {1, 2, 3, 4});
  for (int mode : {4, -1}) {
    matrix C = make(1, 3, {7, 8, 9});
    mprod(A, A, C, mode, 1.0);
    EXPECT_EQ(C.rows, 1);
    EXPECT_EQ(C.cols, 3);
    EXPECT_EQ(std::vector<double>(C.data, C.data + 3), (std::vector<double>{7, 8, 9}));
  }
}

TEST(Linalg, VprodBothDirections) {
  const matrix A = make(3, 2, {1, 2, 3, 4, 5, 6});
  const matrix x2 = make(2, 1, {1, -1});
  const matrix x3 = make(3, 1, {1, 0, 2});
  matrix y;
  vprod(A, x2, y, 0);
  ASSERT_EQ(y.rows, 3);
  EXPECT_EQ(std::vector<double>(y.data, y.data + 3), (std::vector<double>{-3, -3, -3}));
  vprod(A, x3, y, 1);
  ASSERT_EQ(y.rows, 2);
  ASSERT_EQ(y.cols, 1);
  EXPECT_EQ(std::vector<double>(y.data, y.data + 2), (std::vector<double>{7, 16}));
}

TEST(Linalg, LeastSquaresOverdeterminedLeavesOperandsUnchanged) {
  // Fit y = a + b x through (0,1), (1,3), (2,5), (3,6): normal equations give
  // a = 1.2, b = 1.7.
  const matrix A = make(4, 2, {1, 1, 1, 1, 0, 1, 2, 3});
  // Two right-hand sides: only the first one's solution comes back.
  const matrix B = make(4, 2, {1, 3, 5, 6, 9, 9, 9, 9});
  matrix X;
  console::clear();
  EXPECT_EQ(linalg(A, B, X, 0), 0);
  ASSERT_EQ(X.rows, 2);
  ASSERT_EQ(X.cols, 1);
  EXPECT_NEAR(X.data[0], 1.2, 1e-12);
  EXPECT_NEAR(X.data[1], 1.7, 1e-12);
  EXPECT_EQ(std::vector<double>(A.data, A.data + 8),
            (std::vector<double>{1, 1, 1, 1, 0, 1, 2, 3}));
  EXPECT_EQ(B.data[0], 1.0);
  EXPECT_EQ(B.data[3], 6.0);
  EXPECT_EQ(console::text(), "");
}

TEST(Linalg, TriangularSolvePairSolvesNormalSystem) {
  // U'U s = g with U upper triangular, solved as U'w = g then U s = w.
  const matrix U = make(2, 2, {2, 0, 1, 3});
  const matrix g = make(2, 1, {4, 11});
  matrix w, s;
  ASSERT_EQ(linalg(U, g, w, 1), 0);
  ASSERT_EQ(linalg(U, w, s, 0), 0);
  // U'U = [[4, 2], [2, 10]]; solution of [[4,2],[2,10]] s = (4, 11).
  EXPECT_NEAR(4 * s.data[0] + 2 * s.data[1], 4.0, 1e-12);
  EXPECT_NEAR(2 * s.data[0] + 10 * s.data[1], 11.0, 1e-12);
}

TEST(Linalg, RankDeficientSolveReportsAndReturnsStatus) {
  // The second column is zero, so the second diagonal element of R is zero.
  // (An all-zero A is no failure for dgels: it returns the zero solution.)
  const matrix A = make(3, 2, {1, 1, 1, 0, 0, 0});
  const matrix B = make(3, 1, {1, 2, 3});
  matrix X;
  console::clear();
  EXPECT_EQ(linalg(A, B, X, 0), 2);
  EXPECT_EQ(console::text(),
            "The diagonal element 2 of the triangular factor "
            "of A is zero, so that A does not have full rank;\n"
            "the least squares solution could not be computed.\n");
  EXPECT_EQ(X.rows, 2);  // written all the same
}

TEST(Linalg, CholeskyZeroesLowerTriangle) {
  const matrix A = make(3, 3, {4, 2, 2, 2, 5, 3, 2, 3, 6});
  matrix U;
  ASSERT_EQ(chol(A, U), 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (i > j) EXPECT_EQ(at(U, i, j), 0.0);
      double utu = 0.0;
      for (int k = 0; k < 3; ++k) utu += at(U, k, i) * at(U, k, j);
      EXPECT_NEAR(utu, at(A, i, j), 1e-12);
    }

  // Third leading minor not positive definite; lower triangle still zero.
  const matrix B = make(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, -1});
  EXPECT_EQ(chol(B, U), 3);
  for (int i = 1; i < 3; ++i)
    for (int j = 0; j < i; ++j) EXPECT_EQ(at(U, i, j), 0.0);
}

TEST(Linalg, InverseRegularAndSingular) {
  const matrix A = make(2, 2, {4, 2, 7, 6});
  matrix Ai;
  ASSERT_EQ(inverse(A, Ai), 0);
  EXPECT_NEAR(at(Ai, 0, 0), 0.6, 1e-12);
  EXPECT_NEAR(at(Ai, 0, 1), -0.7, 1e-12);
  EXPECT_NEAR(at(Ai, 1, 0), -0.2, 1e-12);
  EXPECT_NEAR(at(Ai, 1, 1), 0.4, 1e-12);

  const matrix S = make(2, 2, {1, 2, 2, 4});
  EXPECT_GT(inverse(S, Ai), 0);
}

}  // namespace
