// Summaries of cases described by 0/1 features, counted on packed bits (see
// hamming.h): what the R API chooses its defaults and its columns from.
#ifndef VELBROOK_SUMMARIES_H
#define VELBROOK_SUMMARIES_H

namespace aa {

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

}  // namespace aa

#endif
