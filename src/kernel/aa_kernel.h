// Aitchison-Aitken kernel values for cases described by 0/1 features.
//
// The value of case a against case b with p features is
//   pow(1 - lambda, d) * pow(lambda, p - d),
// d being the sum of |a_k - b_k| over the features in increasing k. The
// "scaled" form divides that by the largest value it can take, lambda^p for
// lambda >= 0.5 and (1 - lambda)^p below, which keeps wide data (thousands of
// features) out of the subnormal range:
//   lambda >= 0.5: pow((1 - lambda) / lambda, d)
//   lambda <  0.5: pow(lambda / (1 - lambda), p - d)
#ifndef VELBROOK_AA_KERNEL_H
#define VELBROOK_AA_KERNEL_H

namespace aa {

enum class form { raw, scaled };

// Fills the symmetric n x n kernel (column-major) of the n x p array `cases`.
void fill_symmetric(const double* cases, int n, int p, double lambda, form f,
                    double* kernel);

// Fills the m x n kernel of the m x p array `a` against the n x p array `b`:
// entry (i, j) at i + j*m.
void fill_cross(const double* a, int m, const double* b, int n, int p,
                double lambda, form f, double* kernel);

}  // namespace aa

#endif
