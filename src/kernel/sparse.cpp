// The kernel fills, prediction passes and summaries of sparse 0/1 cases
// (sparse.h), from the common ones of pairs of cases or, for cases with
// many ones, from their packed bits.
#include "sparse.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace aa {
namespace {

// The same cases listed by case: the features of case i are
// feature[start[i]] .. feature[start[i + 1] - 1], in increasing order.
struct by_case {
  std::vector<int> start, feature;
};

// Throws std::bad_alloc, which the callers turn into false.
void list_by_case(const sparse_cases& x, by_case& out) {
  const std::size_t n = static_cast<std::size_t>(x.n);
  out.start.assign(n + 1, 0);
  out.feature.resize(static_cast<std::size_t>(x.start[x.p]));
  for (int e = 0; e < x.start[x.p]; ++e) ++out.start[static_cast<std::size_t>(x.row[e]) + 1];
  for (std::size_t i = 0; i < n; ++i) out.start[i + 1] += out.start[i];
  std::vector<int> next(out.start.begin(), out.start.end() - 1);
  for (int k = 0; k < x.p; ++k)
    for (int e = x.start[k]; e < x.start[k + 1]; ++e)
      out.feature[static_cast<std::size_t>(next[static_cast<std::size_t>(x.row[e])]++)] = k;
}

// The number of ones of each case.
void ones_of(const sparse_cases& x, std::vector<unsigned>& ones) {
  ones.assign(static_cast<std::size_t>(x.n), 0u);
  for (int e = 0; e < x.start[x.p]; ++e) ++ones[static_cast<std::size_t>(x.row[e])];
}

// Above this share of ones the cases are packed into bits (n p / 8 bytes)
// and counted by XOR and popcount, as the dense route counts them: the
// common ones of a pair cost some p x share^2 additions against p / 64
// words, and on 5000 x 2000 cases the packed count is the faster from about
// 12 % on (0.4 times its time at 5 %, 2.5 times at 30 %).
constexpr double kPackedShare = 0.125;

template <bool Hardware>
AA_INLINE void packed_distances_any(const word* packed, std::size_t n, std::size_t w,
                                    const word* query, unsigned* d) {
  for (std::size_t i = 0; i < n; ++i) d[i] = packed_distance<Hardware, 0>(packed + i * w, query, w);
}

void packed_distances_portable(const word* packed, std::size_t n, std::size_t w,
                               const word* query, unsigned* d) {
  packed_distances_any<false>(packed, n, w, query, d);
}

#if defined(AA_X86_DISPATCH)
AA_POPCNT_TARGET void packed_distances_hardware(const word* packed, std::size_t n,
                                                std::size_t w, const word* query, unsigned* d) {
  packed_distances_any<true>(packed, n, w, query, d);
}
#endif

// The distances of every case of `a` to a case given by its ones, the way
// the share of ones of `a` makes cheaper. Construction throws
// std::bad_alloc, which the callers turn into false.
class distances_from {
 public:
  explicit distances_from(const sparse_cases& a) : a_(a) {
    const std::size_t n = static_cast<std::size_t>(a.n);
    const double cells = static_cast<double>(a.n) * static_cast<double>(a.p);
    packed_ = cells > 0 && static_cast<double>(a.start[a.p]) > kPackedShare * cells;
    if (packed_) {
      w_ = words_per_case(a.p);
      bits_.assign(n * w_, 0);
      query_.assign(w_ + 1, 0);
      for (int k = 0; k < a.p; ++k) {
        const word bit = word{1} << (k % 64);
        for (int e = a.start[k]; e < a.start[k + 1]; ++e)
          bits_[static_cast<std::size_t>(a.row[e]) * w_ + static_cast<std::size_t>(k) / 64] |= bit;
      }
    } else {
      ones_of(a, ones_);
    }
  }

  // d[0..a.n) from the `count` features (increasing) of the case.
  void to(const int* features, std::size_t count, unsigned* d) {
    const std::size_t n = static_cast<std::size_t>(a_.n);
    if (packed_) {
      std::fill(query_.begin(), query_.end(), word{0});
      for (std::size_t t = 0; t < count; ++t)
        query_[static_cast<std::size_t>(features[t]) / 64] |= word{1} << (features[t] % 64);
#if defined(AA_X86_DISPATCH)
      if (hardware_popcount()) {
        packed_distances_hardware(bits_.data(), n, w_, query_.data(), d);
        return;
      }
#endif
      packed_distances_portable(bits_.data(), n, w_, query_.data(), d);
      return;
    }
    std::fill(d, d + n, 0u);
    for (std::size_t t = 0; t < count; ++t) {
      const int k = features[t];
      for (int e = a_.start[k]; e < a_.start[k + 1]; ++e) ++d[a_.row[e]];
    }
    const unsigned c = static_cast<unsigned>(count);
    for (std::size_t i = 0; i < n; ++i) d[i] = ones_[i] + c - 2u * d[i];
  }

 private:
  const sparse_cases& a_;
  bool packed_ = false;
  std::size_t w_ = 0;
  std::vector<word> bits_, query_;
  std::vector<unsigned> ones_;
};

const int* features_of(const by_case& b, std::size_t j) {
  return b.feature.data() + b.start[j];
}

std::size_t count_of(const by_case& b, std::size_t j) {
  return static_cast<std::size_t>(b.start[j + 1] - b.start[j]);
}

}  // namespace

bool sparse_valid(const sparse_cases& x) {
  if (x.n < 0 || x.p < 0 || !x.start || x.start[0] != 0) return false;
  for (int k = 0; k < x.p; ++k) {
    if (x.start[k + 1] < x.start[k]) return false;
    for (int e = x.start[k]; e < x.start[k + 1]; ++e) {
      if (x.row[e] < 0 || x.row[e] >= x.n) return false;
      if (e > x.start[k] && x.row[e] <= x.row[e - 1]) return false;
    }
  }
  return true;
}

bool sparse_fill_cross(const sparse_cases& a, const sparse_cases& b, double lambda, form f,
                       double* kernel) {
  if (a.p != b.p) return false;
  const std::size_t m = static_cast<std::size_t>(a.n), n = static_cast<std::size_t>(b.n);
  by_case cb;
  std::vector<unsigned> d;
  std::vector<double> table;
  try {
    distances_from from(a);
    list_by_case(b, cb);
    d.resize(m + 1);
    table.resize(static_cast<std::size_t>(a.p) + 1);
    value_table(a.p, lambda, f, table.data());
    for (std::size_t j = 0; j < n; ++j) {
      from.to(features_of(cb, j), count_of(cb, j), d.data());
      double* column = kernel + j * m;
      for (std::size_t i = 0; i < m; ++i) column[i] = table[d[i]];
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool sparse_fill_symmetric(const sparse_cases& a, double lambda, form f, double* kernel) {
  return sparse_fill_cross(a, a, lambda, f, kernel);
}

bool sparse_disagreement_counts(const sparse_cases& a, double* counts) {
  const std::size_t n = static_cast<std::size_t>(a.n);
  by_case ca;
  std::vector<unsigned> d;
  try {
    distances_from from(a);
    list_by_case(a, ca);
    d.resize(n + 1);
    std::fill(counts, counts + static_cast<std::size_t>(a.p) + 1, 0.0);
    for (std::size_t j = 1; j < n; ++j) {
      from.to(features_of(ca, j), count_of(ca, j), d.data());
      for (std::size_t i = 0; i < j; ++i) counts[d[i]] += 1.0;
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool sparse_spread_cases(const sparse_cases& a, int m, int* chosen) {
  if (a.n < 1 || m < 1 || m > a.n) return false;
  const std::size_t n = static_cast<std::size_t>(a.n);
  by_case ca;
  std::vector<unsigned> d, nearest;
  std::vector<unsigned char> taken;
  std::vector<int> majority;
  try {
    distances_from from(a);
    list_by_case(a, ca);
    d.resize(n);
    nearest.resize(n);
    taken.assign(n, 0);
    // The start, as on packed cases: the case nearest to the featurewise
    // majority (the lowest index on ties).
    for (int k = 0; k < a.p; ++k)
      if (2 * static_cast<std::size_t>(a.start[k + 1] - a.start[k]) > n) majority.push_back(k);
    from.to(majority.data(), majority.size(), d.data());
    std::size_t next = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (d[i] < d[next]) next = i;
    // The farthest-point traversal of spread_cases(), step for step.
    for (std::size_t c = 0; c < static_cast<std::size_t>(m); ++c) {
      const std::size_t pick = next;
      taken[pick] = 1;
      chosen[c] = static_cast<int>(pick);
      from.to(features_of(ca, pick), count_of(ca, pick), d.data());
      std::size_t best = n;
      unsigned best_distance = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (c == 0 || d[i] < nearest[i]) nearest[i] = d[i];
        if (!taken[i] && (best == n || nearest[i] > best_distance)) {
          best = i;
          best_distance = nearest[i];
        }
      }
      next = best;
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool sparse_kernel_link(const sparse_cases& cases, const sparse_cases& vectors,
                        const double* weights, int k, double lambda, form f, double* link) {
  if (cases.p != vectors.p || k < 0) return false;
  const std::size_t n = static_cast<std::size_t>(cases.n), m = static_cast<std::size_t>(vectors.n);
  by_case cc;
  std::vector<unsigned> d;
  std::vector<double> table;
  try {
    // Each case's distances to the vectors.
    distances_from from(vectors);
    list_by_case(cases, cc);
    d.resize(m + 1);
    table.resize(static_cast<std::size_t>(cases.p) + 1);
    value_table(cases.p, lambda, f, table.data());
    for (std::size_t i = 0; i < n; ++i) {
      from.to(features_of(cc, i), count_of(cc, i), d.data());
      // Summed over the vectors in increasing order from 0.0, as on packed cases.
      for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
        const double* wc = weights + c * m;
        double s = 0.0;
        for (std::size_t j = 0; j < m; ++j) s = s + wc[j] * table[d[j]];
        link[i + c * n] = s;
      }
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool sparse_kernel_variance(const sparse_cases& cases, const sparse_cases& vectors,
                            const double* features, int q, int k, const posterior_part* parts,
                            double lambda, form f, double* variance) {
  if (cases.p != vectors.p || k < 0 || q < 0 || (q > 0 && !features)) return false;
  const int m = vectors.n;
  const std::ptrdiff_t widest_size = detail::widest_part(parts, k, m + q);
  if (widest_size < 0) return false;
  const std::size_t widest = static_cast<std::size_t>(widest_size);
  const std::size_t n = static_cast<std::size_t>(cases.n), members = static_cast<std::size_t>(m);
  by_case cc;
  std::vector<unsigned> d;
  std::vector<double> table, scratch;
  std::vector<std::vector<double>> transposed;
  try {
    distances_from from(vectors);
    list_by_case(cases, cc);
    d.resize(members + 1);
    table.resize(static_cast<std::size_t>(cases.p) + 1);
    scratch.resize(2 * widest + 1);
    detail::transpose_parts(parts, k, transposed);
    value_table(cases.p, lambda, f, table.data());
    for (std::size_t i = 0; i < n; ++i) {
      from.to(features_of(cc, i), count_of(cc, i), d.data());
      for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c)
        variance[i + c * n] = detail::case_variance(
            parts[c], transposed[c].data(), d.data(), members, table.data(),
            q ? features + i : nullptr, n, static_cast<std::size_t>(q), scratch.data());
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace aa
