// Sparse cases (compressed columns of their ones) against the same cases as
// dense 0/1 arrays: every fill, count, spread and prediction pass must give
// the packed route's numbers bit for bit, on shapes that reach the corners
// of the sparse code (cases and features without ones, a single case, one
// word and many, ties in the traversal), and malformed columns must be told
// apart from sound ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "aa_kernel.h"
#include "prediction.h"
#include "sparse.h"
#include "summaries.h"

namespace {

// n x p 0/1 cases at `density` ones (column-major), with case `empty` and
// feature `blank` left without ones when they lie inside.
std::vector<double> random_cases(int n, int p, double density, unsigned seed, int empty = -1,
                                 int blank = -1) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution bit(density);
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < n; ++i)
      x[i + static_cast<std::size_t>(k) * n] = (i != empty && k != blank && bit(gen)) ? 1.0 : 0.0;
  return x;
}

// The compressed columns of a dense 0/1 array, holding their own storage.
struct csc {
  std::vector<int> start, row;
  aa::sparse_cases view;
};

csc compress(const std::vector<double>& x, int n, int p) {
  csc out;
  out.start.push_back(0);
  for (int k = 0; k < p; ++k) {
    for (int i = 0; i < n; ++i)
      if (x[i + static_cast<std::size_t>(k) * n] == 1.0) out.row.push_back(i);
    out.start.push_back(static_cast<int>(out.row.size()));
  }
  out.row.push_back(0);  // never read: keeps data() valid for no entries
  out.view = aa::sparse_cases{n, p, out.start.data(), out.row.data()};
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct shape {
  int n, p;
  double density;
};

// One word, a word and a bit, many words; dense enough to tie, sparse
// enough to leave cases empty; a single case. The shapes above an eighth of
// ones take the packed count, the others the count of common ones.
const shape shapes[] = {{1, 5, 0.5},   {9, 64, 0.3},     {40, 65, 0.05},
                        {70, 300, 0.02}, {33, 1000, 0.01}, {25, 7, 0.6}};

TEST(SparseCases, KernelFillsAreThePackedFills) {
  unsigned seed = 1;
  for (const shape& s : shapes) {
    const std::vector<double> a = random_cases(s.n, s.p, s.density, seed++, s.n / 2, s.p - 1);
    const int m = s.n / 3 + 1;
    const std::vector<double> b = random_cases(m, s.p, s.density, seed++, 0);
    const csc sa = compress(a, s.n, s.p), sb = compress(b, m, s.p);
    for (double lambda : {0.3, 0.5 + 1.0 / s.p, 0.9})
      for (aa::form f : {aa::form::raw, aa::form::scaled}) {
        std::vector<double> want(static_cast<std::size_t>(s.n) * s.n);
        std::vector<double> got(want.size(), -1.0);
        aa::fill_symmetric(a.data(), s.n, s.p, lambda, f, want.data());
        ASSERT_TRUE(aa::sparse_fill_symmetric(sa.view, lambda, f, got.data()));
        EXPECT_TRUE(same_bits(got, want)) << "symmetric n " << s.n << " p " << s.p;
        std::vector<double> want_cross(static_cast<std::size_t>(s.n) * m);
        std::vector<double> got_cross(want_cross.size(), -1.0);
        aa::fill_cross(a.data(), s.n, b.data(), m, s.p, lambda, f, want_cross.data());
        ASSERT_TRUE(aa::sparse_fill_cross(sa.view, sb.view, lambda, f, got_cross.data()));
        EXPECT_TRUE(same_bits(got_cross, want_cross)) << "cross n " << s.n << " p " << s.p;
      }
  }
}

TEST(SparseCases, RefusesCrossKernelsOfDifferentWidths) {
  const std::vector<double> a = random_cases(4, 10, 0.3, 2), b = random_cases(3, 11, 0.3, 3);
  const csc sa = compress(a, 4, 10), sb = compress(b, 3, 11);
  std::vector<double> out(12, -1.0);
  EXPECT_FALSE(aa::sparse_fill_cross(sa.view, sb.view, 0.6, aa::form::scaled, out.data()));
  for (double v : out) EXPECT_EQ(v, -1.0);
}

TEST(SparseCases, SummariesAreThoseOfThePackedCases) {
  unsigned seed = 40;
  for (const shape& s : shapes) {
    const std::vector<double> a = random_cases(s.n, s.p, s.density, seed++, 0, 1);
    const csc sa = compress(a, s.n, s.p);
    std::vector<double> want(static_cast<std::size_t>(s.p) + 1), got(want.size(), -1.0);
    ASSERT_TRUE(aa::disagreement_counts(a.data(), s.n, s.p, want.data()));
    ASSERT_TRUE(aa::sparse_disagreement_counts(sa.view, got.data()));
    EXPECT_TRUE(same_bits(got, want)) << "counts n " << s.n << " p " << s.p;
    // Every length of traversal, up to all the cases (copies and ties
    // included: the dense shapes hold both).
    for (int m : {1, (s.n + 1) / 2, s.n}) {
      std::vector<int> want_chosen(static_cast<std::size_t>(m)), got_chosen(want_chosen.size());
      ASSERT_TRUE(aa::spread_cases(a.data(), s.n, s.p, m, want_chosen.data()));
      ASSERT_TRUE(aa::sparse_spread_cases(sa.view, m, got_chosen.data()));
      EXPECT_EQ(got_chosen, want_chosen) << "spread n " << s.n << " p " << s.p << " m " << m;
    }
  }
  // A majority of ones in most features moves the traversal's start.
  const std::vector<double> a = random_cases(30, 20, 0.8, 99);
  const csc sa = compress(a, 30, 20);
  std::vector<int> want(5), got(5);
  ASSERT_TRUE(aa::spread_cases(a.data(), 30, 20, 5, want.data()));
  ASSERT_TRUE(aa::sparse_spread_cases(sa.view, 5, got.data()));
  EXPECT_EQ(got, want);
}

TEST(SparseCases, PredictionPassesAreThoseOfThePackedCases) {
  unsigned seed = 70;
  std::mt19937 gen(5);
  std::normal_distribution<double> normal(0.0, 2.0);
  for (const shape& s : shapes) {
    const int m = s.n / 4 + 1, k = 2, q = 2;
    const std::vector<double> cases = random_cases(s.n, s.p, s.density, seed++, s.n - 1);
    const std::vector<double> vectors = random_cases(m, s.p, s.density, seed++);
    const csc sc = compress(cases, s.n, s.p), sv = compress(vectors, m, s.p);
    std::vector<double> weights(static_cast<std::size_t>(m) * k);
    for (double& w : weights) w = normal(gen);
    const double lambda = 0.5 + 2.0 / s.p;
    std::vector<double> want(static_cast<std::size_t>(s.n) * k), got(want.size(), -1.0);
    ASSERT_TRUE(aa::kernel_link(cases.data(), s.n, s.p, vectors.data(), m, weights.data(), k,
                                lambda, aa::form::scaled, want.data()));
    ASSERT_TRUE(aa::sparse_kernel_link(sc.view, sv.view, weights.data(), k, lambda,
                                       aa::form::scaled, got.data()));
    EXPECT_TRUE(same_bits(got, want)) << "link n " << s.n << " p " << s.p;

    // Two models: one on every vector, the features and the constant; one
    // on a few positions in another order.
    std::vector<double> features(static_cast<std::size_t>(s.n) * q);
    for (double& v : features) v = normal(gen);
    std::vector<int> all;
    for (int a = 0; a <= m + q; ++a) all.push_back(a);
    const std::vector<int> few = {m + q, 0, m};
    auto sigma_of = [&](std::size_t size) {
      std::vector<double> g(size * size), out(size * size, 0.0);
      for (double& v : g) v = normal(gen);
      for (std::size_t a = 0; a < size; ++a)
        for (std::size_t b = 0; b < size; ++b)
          for (std::size_t c = 0; c < size; ++c) out[a + b * size] += g[a + c * size] * g[b + c * size];
      return out;
    };
    const std::vector<double> sigma_all = sigma_of(all.size()), sigma_few = sigma_of(few.size());
    const aa::posterior_part parts[] = {
        {static_cast<int>(all.size()), all.data(), sigma_all.data()},
        {static_cast<int>(few.size()), few.data(), sigma_few.data()}};
    std::vector<double> want_var(static_cast<std::size_t>(s.n) * 2), got_var(want_var.size(), -1.0);
    ASSERT_TRUE(aa::kernel_variance(cases.data(), s.n, s.p, vectors.data(), m, features.data(), q,
                                    2, parts, lambda, aa::form::scaled, want_var.data()));
    ASSERT_TRUE(aa::sparse_kernel_variance(sc.view, sv.view, features.data(), q, 2, parts,
                                           lambda, aa::form::scaled, got_var.data()));
    EXPECT_TRUE(same_bits(got_var, want_var)) << "variance n " << s.n << " p " << s.p;
    // A position past the constant is refused, with nothing written.
    const std::vector<int> past = {m + q + 1};
    const aa::posterior_part bad[] = {{1, past.data(), sigma_few.data()}};
    std::vector<double> untouched(static_cast<std::size_t>(s.n), -1.0);
    EXPECT_FALSE(aa::sparse_kernel_variance(sc.view, sv.view, features.data(), q, 1, bad, lambda,
                                            aa::form::scaled, untouched.data()));
    for (double v : untouched) ASSERT_EQ(v, -1.0);
  }
}

TEST(SparseCases, ValidityOfTheColumns) {
  // 3 cases x 3 features: feature 0 holds cases 0 and 2, feature 1 none,
  // feature 2 case 1.
  struct variant {
    const char* what;
    int n;
    std::vector<int> start, row;
    bool valid;
  };
  const variant variants[] = {
      {"sound", 3, {0, 2, 2, 3}, {0, 2, 1}, true},
      {"no entries at all", 3, {0, 0, 0, 0}, {0}, true},
      {"no cases, no entries", 0, {0, 0, 0, 0}, {0}, true},
      {"a case number past the last", 3, {0, 2, 2, 3}, {0, 3, 1}, false},
      {"a negative case number", 3, {0, 2, 2, 3}, {-1, 2, 1}, false},
      {"a case twice in a feature", 3, {0, 2, 2, 3}, {2, 2, 1}, false},
      {"case numbers out of order", 3, {0, 2, 2, 3}, {2, 0, 1}, false},
      {"offsets that decrease", 3, {0, 2, 1, 3}, {0, 2, 1}, false},
      {"offsets not from 0", 3, {1, 2, 2, 3}, {0, 2, 1}, false},
  };
  for (const variant& v : variants) {
    const aa::sparse_cases x{v.n, 3, v.start.data(), v.row.data()};
    EXPECT_EQ(aa::sparse_valid(x), v.valid) << v.what;
  }
}

}  // namespace
