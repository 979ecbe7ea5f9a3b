// Thin wrappers that run every product, factorisation and solve of the core on
// the host's double-precision BLAS and LAPACK.
//
// Every routine resets its result to the result's shape before the library
// writes into it, so callers pass empty matrices as outputs. A result must be a
// different object from every operand of the same call.
#ifndef VELBROOK_LINALG_H
#define VELBROOK_LINALG_H

#include <cstddef>

#include "matrix.h"

// How the products of a training run are computed. Default-constructed, the
// arithmetic is exactly that of the .C routine: every product goes to dgemm
// whole. The other choices read the same operands and, under the reference
// BLAS, give the same values element for element (an optimised BLAS may
// round them differently, as it may any two calls):
// - half_gram: of the symmetric ΦᵀBΦ only the upper triangle is computed (a
//   few dgemm calls over column blocks, each element the dot product that the
//   whole product forms), and the lower one is its mirror. Half the flops.
// - syrk_gram: ΦᵀBΦ as (B^½Φ)ᵀ(B^½Φ) by dsyrk, upper triangle mirrored:
//   also half the flops, in one call that an optimised BLAS threads well,
//   but the square roots round differently, so the values differ from the
//   whole product's in their last bits (under any BLAS). Takes precedence
//   over half_gram.
// - vector_products: a product with one column (or a one-column operand
//   transposed) goes to dgemv, which an optimised BLAS runs near memory
//   speed where dgemm would pack its operands for a single column.
// - threads: threads for the element-wise passes over the N x m and N x M
//   arrays (each element or column sum computed as in one thread, so the
//   values do not depend on it); 1 runs them serially. A pass takes no more
//   threads than it has blocks of pass_grain elements: starting and waking
//   threads costs more than a small pass.
struct product_options {
  bool half_gram = false;
  bool syrk_gram = false;
  bool vector_products = false;
  // Products by the package's own blocked kernels (own_product.h) instead
  // of the BLAS: rounding differs from the BLAS, so never for the .C routine.
  bool own_products = false;
  int threads = 1;
};

const std::size_t pass_grain = std::size_t(1) << 16;

// The threads for a pass over `elements` values.
inline int pass_threads(const product_options& options, std::size_t elements) {
  const std::size_t blocks = elements / pass_grain;
  if (options.threads <= 1 || blocks < 2) return 1;
  return blocks < static_cast<std::size_t>(options.threads) ? static_cast<int>(blocks)
                                                            : options.threads;
}

// y = A x (transpose == 0) or y = A' x.
void vprod(const matrix& A, const matrix& x, matrix& y, int transpose);

// C = scale * op(A) op(B) with mode 0: A B, 1: A' B, 2: A B', 3: A' B'.
// Any other mode leaves C exactly as it was.
void mprod(const matrix& A, const matrix& B, matrix& C, int mode, double scale);

// mprod(A, B, C, mode, 1.0), through the own kernels when `options` asks for
// them, else through dgemv when `options` allows it and one operand is a
// single column: B in modes 0 and 1 (C = A B or A' B), A in mode 1 (C = a' B,
// a 1 x n row).
void product(const matrix& A, const matrix& B, matrix& C, int mode,
             const product_options& options);

// C = A' B for two N x m matrices whose product is symmetric by construction
// (A = B scaled by rows): with options.half_gram only the upper triangle is
// computed (all of it below two column blocks) and mirrored into the lower
// one, so C is exactly symmetric; otherwise mprod(A, B, C, 1, 1.0).
// The upper triangle is the same in both cases; only it is read by chol.
void gram(const matrix& A, const matrix& B, matrix& C, const product_options& options);

// C = A' A through dsyrk: the upper triangle, mirrored into the lower one.
void syrk_product(const matrix& A, matrix& C);

// Least-squares solution of A X = B (transpose == 0) or A' X = B, first column
// of B only. Returns 0, or the LAPACK INFO > 0 of a rank-deficient problem, in
// which case the reason has been printed on the console; the caller decides
// how the run ends. Nothing here ends the process.
int linalg(const matrix& A, const matrix& B, matrix& X, int transpose);

// Upper Cholesky factor U of A (A = U'U), zeros below the diagonal whatever
// the outcome. Returns the dpotrf status: 0, or the order of the first leading
// minor that is not positive definite.
int chol(const matrix& A, matrix& U);

// General inverse through an LU factorisation. Returns the dgetri status
// (> 0 for an exactly singular matrix).
int inverse(const matrix& A, matrix& Ainv);

// Reference BLAS/LAPACK interface. The trailing size_t arguments are the
// hidden lengths of the character options that gfortran-built libraries
// expect; the routines still see the same one-letter options.
extern "C" {
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t, std::size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* beta,
            double* c, const int* ldc, std::size_t, std::size_t);
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs,
            double* a, const int* lda, double* b, const int* ldb, double* work,
            const int* lwork, int* info, std::size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda,
             int* info, std::size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv,
             int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv,
             double* work, const int* lwork, int* info);
}

#endif
