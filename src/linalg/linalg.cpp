#include "linalg.h"
#include "own_product.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// A malloc'd workspace released on every way out, exceptions included.
class workspace {
 public:
  explicit workspace(std::size_t bytes) : p_(std::malloc(bytes ? bytes : 1)) {
    if (!p_) throw std::bad_alloc();
  }
  ~workspace() { std::free(p_); }
  workspace(const workspace&) = delete;
  workspace& operator=(const workspace&) = delete;
  template <typename T>
  T* as() const { return static_cast<T*>(p_); }

 private:
  void* p_;
};

// Columns per dgemm call of a half Gram product: small enough that the
// blocks' rectangles above the diagonal stay near half of the square, large
// enough that each call still runs at dgemm's speed.
const int gram_block = 16;

}  // namespace

void vprod(const matrix& A, const matrix& x, matrix& y, int transpose) {
  const char* trans = transpose ? "T" : "N";
  y.reset(transpose ? A.cols : A.rows, 1);
  const double one = 1.0, zero = 0.0;
  const int inc = 1;
  dgemv_(trans, &A.rows, &A.cols, &one, A.data, &A.rows, x.data, &inc, &zero,
         y.data, &inc, 1);
}

void mprod(const matrix& A, const matrix& B, matrix& C, int mode, double scale) {
  const char* ta;
  const char* tb;
  int m, n, k;
  switch (mode) {
    case 0: ta = "N"; tb = "N"; m = A.rows; n = B.cols; k = A.cols; break;
    case 1: ta = "T"; tb = "N"; m = A.cols; n = B.cols; k = B.rows; break;
    case 2: ta = "N"; tb = "T"; m = A.rows; n = B.rows; k = A.cols; break;
    case 3: ta = "T"; tb = "T"; m = A.cols; n = B.rows; k = A.rows; break;
    default: return;
  }
  C.reset(m, n);
  const double zero = 0.0;
  dgemm_(ta, tb, &m, &n, &k, &scale, A.data, &A.rows, B.data, &B.rows, &zero,
         C.data, &m, 1, 1);
}

void product(const matrix& A, const matrix& B, matrix& C, int mode,
             const product_options& options) {
  if (options.own_products) {
    own_mprod(A, B, C, mode, 1.0);
    return;
  }
  if (options.vector_products) {
    if ((mode == 0 || mode == 1) && B.cols == 1) {
      vprod(A, B, C, mode);
      return;
    }
    if (mode == 1 && A.cols == 1) {
      // a' B as B' a, laid out as the 1 x n row that dgemm would give.
      vprod(B, A, C, 1);
      C.rows = 1;
      C.cols = B.cols;
      return;
    }
  }
  mprod(A, B, C, mode, 1.0);
}

void gram(const matrix& A, const matrix& B, matrix& C, const product_options& options) {
  const int m = A.cols;
  if (options.own_products) {
    own_mprod(A, B, C, 1, 1.0);
    return;
  }
  if (!options.half_gram) {
    mprod(A, B, C, 1, 1.0);
    return;
  }
  if (m < 2 * gram_block) {
    // Too few columns for the blocks to save anything.
    mprod(A, B, C, 1, 1.0);
  } else {
    C.reset(m, m);
    const double one = 1.0, zero = 0.0;
    // Columns [j0, j1) of C down to row j1 - 1: the upper triangle of the
    // block column and the rectangle above it. The few elements below the
    // diagonal inside the block are overwritten by the mirror.
    for (int j0 = 0; j0 < m; j0 += gram_block) {
      const int j1 = std::min(m, j0 + gram_block);
      const int width = j1 - j0;
      dgemm_("T", "N", &j1, &width, &A.rows, &one, A.data, &A.rows,
             B.data + matrix::count(B.rows, j0), &B.rows, &zero,
             C.data + matrix::count(m, j0), &m, 1, 1);
    }
  }
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < m; ++i)
      C.data[i + matrix::count(m, j)] = C.data[j + matrix::count(m, i)];
}

void syrk_product(const matrix& A, matrix& C) {
  const int m = A.cols;
  C.reset(m, m);
  const double one = 1.0, zero = 0.0;
  dsyrk_("U", "T", &m, &A.rows, &one, A.data, &A.rows, &zero, C.data, &m, 1, 1);
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < m; ++i)
      C.data[i + matrix::count(m, j)] = C.data[j + matrix::count(m, i)];
}

int linalg(const matrix& A, const matrix& B, matrix& X, int transpose) {
  matrix Aw(A.rows, A.cols, A.data);
  matrix Bw(B.rows, B.cols, B.data);
  const char* trans = transpose ? "T" : "N";
  const int m = transpose ? A.cols : A.rows;
  const int n = transpose ? A.rows : A.cols;
  int info = 0;

  int lwork = -1;
  double query = 0.0;
  dgels_(trans, &m, &n, &B.cols, Aw.data, &A.rows, Bw.data, &B.rows, &query,
         &lwork, &info, 1);
  lwork = static_cast<int>(query);
  {
    workspace work(sizeof(double) * static_cast<std::size_t>(std::max(lwork, 1)));
    dgels_(trans, &m, &n, &B.cols, Aw.data, &A.rows, Bw.data, &B.rows,
           work.as<double>(), &lwork, &info, 1);
  }

  X.reset(n, 1);
  std::copy(Bw.data, Bw.data + n, X.data);

  if (info > 0) {
    // The message that a rank-deficient fit has always given, now on the host
    // console; the caller turns the status into a failed run.
    diagnostics::print("The diagonal element %i of the triangular factor ", info);
    diagnostics::print("of A is zero, so that A does not have full rank;\n");
    diagnostics::print("the least squares solution could not be computed.\n");
    return info;
  }
  return 0;
}

int chol(const matrix& A, matrix& U) {
  U.reset(A.rows, A.cols);
  std::copy(A.data, A.data + A.size(), U.data);
  int info = 0;
  dpotrf_("U", &A.rows, U.data, &A.rows, &info, 1);
  // dpotrf leaves the strict lower triangle alone: without this U would carry
  // the lower triangle of A into every product that reads it.
  for (int j = 0; j < U.cols; ++j)
    for (int i = j + 1; i < U.rows; ++i) U.data[i + matrix::count(U.rows, j)] = 0.0;
  return info;
}

int inverse(const matrix& A, matrix& Ainv) {
  workspace pivots(sizeof(int) * static_cast<std::size_t>(A.rows));
  Ainv.reset(A.rows, A.cols);
  std::copy(A.data, A.data + A.size(), Ainv.data);
  const int lwork = A.rows * A.cols;
  workspace work(sizeof(double) * A.size());
  int info = 0;
  dgetrf_(&A.rows, &A.cols, Ainv.data, &A.rows, pivots.as<int>(), &info);
  dgetri_(&A.cols, Ainv.data, &A.rows, pivots.as<int>(), work.as<double>(),
          &lwork, &info);
  return info;
}
