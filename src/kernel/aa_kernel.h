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
//
// Two ways to the same numbers. The general loop evaluates the formula entry by
// entry for any real data. When every feature value of every case is exactly 0
// or 1, d can only be one of the integers 0..p, so the fast path packs each
// case into 64-bit words, counts disagreements as the popcount of an XOR and
// reads the value from a table of the p + 1 possible values, each computed by
// the general formula itself: the result is bit for bit the general loop's.
// Any other value (0.5, 2, NaN, an infinity) sends the whole call down the
// general loop. Neither path throws: if the fast path cannot get its few
// buffers, the call takes the general loop instead.
#ifndef VELBROOK_AA_KERNEL_H
#define VELBROOK_AA_KERNEL_H

namespace aa {

enum class form { raw, scaled };

// Which way a call goes. Callers use `automatic`; the other two exist so that
// tests and the benchmark can hold the paths against each other.
enum class route {
  automatic,  // the fast path for 0/1 data, the general loop otherwise
  general,    // always the general loop
  portable,   // as automatic, but never the processor's popcount instruction
};

// Fills the symmetric n x n kernel (column-major) of the n x p array `cases`.
void fill_symmetric(const double* cases, int n, int p, double lambda, form f,
                    double* kernel, route r = route::automatic);

// Fills the m x n kernel of the m x p array `a` against the n x p array `b`:
// entry (i, j) at i + j*m.
void fill_cross(const double* a, int m, const double* b, int n, int p,
                double lambda, form f, double* kernel,
                route r = route::automatic);

// Whether `automatic` uses the processor's popcount instruction on this machine.
bool hardware_popcount();

// Writes into `chosen` the 0-based indices of m (1 <= m <= n) of the n 0/1
// cases of the n x p array `cases`, spread over the data: a farthest-point
// traversal in Hamming distance that starts from the case nearest to the
// featurewise majority and then takes, each time, the case farthest from all
// taken so far (the lowest index on ties). Costs n * m distances of packed
// cases. False, with nothing written, when a value is not 0 or 1 or the
// buffers cannot be had.
bool spread_cases(const double* cases, int n, int p, int m, int* chosen);

// How many pairs of the n 0/1 cases of the n x p array `cases` disagree on d
// features, for d = 0..p, into counts[0..p] (n (n - 1) / 2 pairs in all; the
// counts are integers, exact in doubles up to 2^53). False, with nothing
// written, when a value is not 0 or 1 or the buffers cannot be had.
bool disagreement_counts(const double* cases, int n, int p, double* counts);

// For the k columns `cols` (0-based) of the n x p 0/1 array `x`, how many
// cases have a 1 in both of each pair: the k x k matrix counts (column-major,
// symmetric; the diagonal holds each column's count of ones), what
// crossprod() of those columns gives, exactly, as integers in doubles. False,
// with counts unspecified, when a value is not 0 or 1, a column index is out
// of range or the buffers cannot be had.
bool column_cooccurrences(const double* x, int n, int p, const int* cols, int k,
                          double* counts);
// The linear predictor of n new cases (the n x p array `cases`, column-major,
// of doubles or of R's integers/logicals) under a kernel expansion on the
// m x p 0/1 array `vectors` with the m x k weights: link (n x k) =
// kernel(cases, vectors) weights. Each entry is summed over the vectors in
// increasing order from 0.0, as a reference matrix-vector product of the
// kernel and the weights adds it, but no kernel matrix is formed: memory is
// the packed cases and one row of distances. Checks the cases on the way:
// false, with nothing written, at a value that is not 0 or 1 (NA or NaN
// included) or when the buffers cannot be had. With `checked` false the
// cases are packed without the test (any value but 1 reads as 0): only for
// measuring what the test costs, on cases known to be 0/1.
bool kernel_link(const double* cases, int n, int p, const double* vectors,
                 int m, const double* weights, int k, double lambda, form f,
                 double* link, bool checked = true);
bool kernel_link(const int* cases, int n, int p, const double* vectors, int m,
                 const double* weights, int k, double lambda, form f,
                 double* link, bool checked = true);

// One model's posterior over its kept weights: `size` positions (0-based:
// below m a vector, from m a feature column of the cases, after those the
// constant column, whose value is 1) and their size x size covariance,
// column-major.
struct posterior_part {
  int size;
  const int* positions;
  const double* sigma;
};

// The variance of each of the k models' links for the n new cases, phi'
// Sigma phi, phi holding the case's kernel values at the model's positions
// (and its values of the q feature columns in the n x q `features`, null
// when q is 0), into the n x k `variance`, without a kernel matrix of the
// cases. The sums
// are those of the kernel columns' product (Sigma phi summed over the
// positions in increasing order from 0.0) and of a row sum of its products
// with phi in extended precision; a negative rounding is set to 0. False,
// with nothing written, as kernel_link() is.
bool kernel_variance(const double* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance);
bool kernel_variance(const int* cases, int n, int p, const double* vectors, int m,
                     const double* features, int q, int k, const posterior_part* parts,
                     double lambda, form f, double* variance);

}  // namespace aa

#endif
