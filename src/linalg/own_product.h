// A matrix product of the core's own, for the training's products when the
// host's BLAS is the unoptimised reference one: C = scale * op(A) op(B) on
// column-major doubles, cache-blocked with packed panels and a register-blocked
// kernel that the compiler vectorises (a product with one column or one row
// goes as a matrix-vector product, without the copies), the kernels picked at
// run time from what the processor supports (AVX-512, AVX2 with FMA, or
// portable ones).
//
// Its results agree with dgemm's to rounding, not bit for bit: the sums run in
// another order and, where the processor has it, with fused multiply-adds. It
// therefore never stands in for the products of the .C entries, whose results
// stay those of the host's BLAS.
#ifndef VELBROOK_OWN_PRODUCT_H
#define VELBROOK_OWN_PRODUCT_H

#include "matrix.h"

// The register kernels, for tests and benchmarks; `automatic` is the best
// the processor supports.
enum class product_kernel { automatic, portable, avx2, avx512 };

// Whether this build has `kernel` and the processor runs it (`automatic` and
// `portable` always).
bool product_kernel_available(product_kernel kernel);

// The kernel that `automatic` resolves to, and a short name for a kernel.
product_kernel product_kernel_chosen();
const char* product_kernel_name(product_kernel kernel);

// The contract of dgemm with beta = 0: C (m x n, leading dimension ldc) =
// scale * op(A) op(B), where op(A) is m x k and op(B) is k x n, with mode
// 0: A B, 1: A' B, 2: A B', 3: A' B' (the modes of mprod). A is stored
// (mode 0, 2) m x k or (mode 1, 3) k x m with leading dimension lda, and B
// (mode 0, 1) k x n or (mode 2, 3) n x k with leading dimension ldb; every
// leading dimension is at least the stored rows (and at least 1). With
// k = 0 or scale = 0, C is set to zeros whatever A and B hold, as dgemm does.
// Any other mode, or a negative size, leaves C alone. C must not overlap A
// or B. A kernel the processor cannot run falls back to `automatic`.
void own_product(int mode, int m, int n, int k, double scale, const double* A,
                 int lda, const double* B, int ldb, double* C, int ldc,
                 product_kernel kernel = product_kernel::automatic);

// mprod's contract on matrices (linalg.h): C is reset to op(A) op(B)'s shape
// and receives scale * op(A) op(B); any other mode leaves C exactly as it was.
void own_mprod(const matrix& A, const matrix& B, matrix& C, int mode, double scale,
               product_kernel kernel = product_kernel::automatic);

#endif
