// The prediction pass, the spread-out choice of candidates and the pair
// counts behind the default lambda, all on the packed 0/1 cases: the linear predictor must be the kernel matrix times the
// weights summed as a reference matrix-vector product sums it, bit for bit,
// and any value other than 0 or 1 must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "aa_kernel.h"
#include "prediction.h"
#include "summaries.h"

namespace {

std::vector<double> random_cases(int n, int p, unsigned seed) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution bit(0.4);
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (double& v : x) v = bit(gen) ? 1.0 : 0.0;
  return x;
}

// link = kernel * weights, each entry summed over the vectors from 0.0.
std::vector<double> reference_link(const std::vector<double>& cases, int n, int p,
                                   const std::vector<double>& vectors, int m,
                                   const std::vector<double>& weights, int k,
                                   double lambda, aa::form f) {
  std::vector<double> kernel(static_cast<std::size_t>(n) * m);
  aa::fill_cross(cases.data(), n, vectors.data(), m, p, lambda, f, kernel.data(),
                 aa::route::general);
  std::vector<double> link(static_cast<std::size_t>(n) * k);
  for (int c = 0; c < k; ++c)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s = s + weights[j + c * m] * kernel[i + j * n];
      link[i + c * n] = s;
    }
  return link;
}

TEST(KernelLink, EqualsTheKernelTimesTheWeightsBitForBit) {
  struct shape { int n, p, m, k; aa::form f; };
  // Widths of one to five words, several classes, no vectors at all.
  const shape shapes[] = {{1, 1, 1, 1, aa::form::raw},       {37, 50, 9, 1, aa::form::scaled},
                          {600, 180, 83, 1, aa::form::scaled}, {513, 128, 20, 3, aa::form::raw},
                          {70, 200, 11, 2, aa::form::scaled},  {40, 300, 7, 1, aa::form::scaled},
                          {25, 64, 0, 1, aa::form::scaled}};
  unsigned seed = 1;
  for (const shape& s : shapes) {
    const std::vector<double> cases = random_cases(s.n, s.p, seed++);
    const std::vector<double> vectors = random_cases(s.m, s.p, seed++);
    std::vector<double> weights(static_cast<std::size_t>(s.m) * s.k);
    std::mt19937 gen(seed++);
    std::normal_distribution<double> normal(0.0, 3.0);
    for (double& w : weights) w = normal(gen);
    const double lambda = 0.5 + 1.0 / s.p;
    std::vector<double> link(static_cast<std::size_t>(s.n) * s.k, -1.0);
    ASSERT_TRUE(aa::kernel_link(cases.data(), s.n, s.p, vectors.data(), s.m, weights.data(),
                                s.k, lambda, s.f, link.data()));
    const std::vector<double> want =
        reference_link(cases, s.n, s.p, vectors, s.m, weights, s.k, lambda, s.f);
    ASSERT_EQ(std::memcmp(link.data(), want.data(), link.size() * sizeof(double)), 0)
        << "n " << s.n << " p " << s.p << " m " << s.m;

    // R's integers and logicals give the same numbers.
    std::vector<int> as_int(cases.begin(), cases.end());
    std::vector<double> from_int(link.size(), -1.0);
    ASSERT_TRUE(aa::kernel_link(as_int.data(), s.n, s.p, vectors.data(), s.m, weights.data(),
                                s.k, lambda, s.f, from_int.data()));
    EXPECT_EQ(std::memcmp(from_int.data(), link.data(), link.size() * sizeof(double)), 0);
  }
}

TEST(KernelLink, RefusesAnyValueOtherThanZeroOrOne) {
  const int n = 700, p = 70, m = 5;
  const std::vector<double> vectors = random_cases(m, p, 3);
  const std::vector<double> weights(m, 1.0);
  const double bad[] = {0.5, 2.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::vector<double> cases = random_cases(n, p, 4);
    cases[cases.size() - 1] = v;  // the last value read
    std::vector<double> link(n, -1.0);
    EXPECT_FALSE(aa::kernel_link(cases.data(), n, p, vectors.data(), m, weights.data(), 1,
                                 0.6, aa::form::scaled, link.data()));
    for (double l : link) ASSERT_EQ(l, -1.0);  // nothing written
  }
  std::vector<int> cases(static_cast<std::size_t>(n) * p, 0);
  cases[12] = std::numeric_limits<int>::min();  // R's NA_integer_
  std::vector<double> link(n, -1.0);
  EXPECT_FALSE(aa::kernel_link(cases.data(), n, p, vectors.data(), m, weights.data(), 1, 0.6,
                               aa::form::scaled, link.data()));
}

TEST(SpreadCases, TakesTheFarthestCaseEachTime) {
  // Three groups of identical cases: three picks take one of each, the
  // largest group first (it holds the majority), then the lowest index of a
  // tie; more picks than distinct cases go on with the lowest untaken index.
  const int p = 8;
  const double a[p] = {1, 1, 1, 1, 0, 0, 0, 0}, b[p] = {0, 0, 0, 0, 1, 1, 1, 1},
               c[p] = {1, 1, 0, 0, 0, 0, 1, 1};
  const int group[] = {1, 0, 0, 2, 0, 1, 0, 2};
  const int n = 8;
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < p; ++k)
      x[i + k * n] = (group[i] == 0 ? a : group[i] == 1 ? b : c)[k];
  std::vector<int> chosen(n, -1);
  ASSERT_TRUE(aa::spread_cases(x.data(), n, p, 3, chosen.data()));
  EXPECT_EQ(chosen[0], 1);  // group 0 is the majority
  EXPECT_EQ(chosen[1], 0);  // b is 8 away from a, c only 4
  EXPECT_EQ(chosen[2], 3);
  ASSERT_TRUE(aa::spread_cases(x.data(), n, p, n, chosen.data()));
  EXPECT_EQ(std::set<int>(chosen.begin(), chosen.end()).size(), static_cast<std::size_t>(n));

  x[5] = 0.5;
  EXPECT_FALSE(aa::spread_cases(x.data(), n, p, 2, chosen.data()));
  EXPECT_FALSE(aa::spread_cases(x.data(), n, p, 0, chosen.data()));
  EXPECT_FALSE(aa::spread_cases(x.data(), n, p, n + 1, chosen.data()));
}

TEST(DisagreementCounts, CountEveryPairAtItsDistance) {
  // Widths of one to five 64-bit words (the unrolled and the general loops),
  // against a pair-by-pair count.
  for (int p : {1, 64, 130, 200, 257, 333}) {
    const int n = 23;
    const std::vector<double> x = random_cases(n, p, 31u + p);
    std::vector<double> expected(p + 1, 0.0), counts(p + 1, -1.0);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        int d = 0;
        for (int k = 0; k < p; ++k) d += x[i + k * n] != x[j + k * n];
        expected[d] += 1;
      }
    ASSERT_TRUE(aa::disagreement_counts(x.data(), n, p, counts.data())) << p;
    EXPECT_EQ(counts, expected) << p;
  }
  // One case has no pairs; a value that is not 0 or 1 writes nothing.
  std::vector<double> one = {1, 0, 1}, counts(4, -1.0);
  ASSERT_TRUE(aa::disagreement_counts(one.data(), 1, 3, counts.data()));
  EXPECT_EQ(counts, std::vector<double>(4, 0.0));
  std::vector<double> bad = {1, 0, 0.5, 1}, untouched(3, -1.0);
  EXPECT_FALSE(aa::disagreement_counts(bad.data(), 2, 2, untouched.data()));
  EXPECT_EQ(untouched, std::vector<double>(3, -1.0));
}

TEST(ColumnCooccurrences, CountCommonOnesOfChosenColumns) {
  // Case counts that end inside a word, on a word and past one; columns
  // chosen out of order and one of them twice.
  for (int n : {1, 63, 64, 130}) {
    const int p = 7;
    const std::vector<double> x = random_cases(n, p, 57u + n);
    const std::vector<int> cols = {6, 0, 3, 3, 5};
    const int k = static_cast<int>(cols.size());
    std::vector<double> expected(k * k, 0.0), counts(k * k, -1.0);
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b)
        for (int i = 0; i < n; ++i)
          expected[a + b * k] += x[i + cols[a] * n] * x[i + cols[b] * n];
    ASSERT_TRUE(aa::column_cooccurrences(x.data(), n, p, cols.data(), k, counts.data())) << n;
    EXPECT_EQ(counts, expected) << n;
  }
  // A value that is not 0 or 1 in a chosen column, or a column out of range,
  // is refused; one outside the chosen columns is not read.
  const std::vector<double> x = {1, 0, 0.5, 1, 0, 1};
  std::vector<double> counts(4, -1.0);
  const std::vector<int> with_half = {0, 1}, without = {0, 2}, outside = {0, 3};
  EXPECT_FALSE(aa::column_cooccurrences(x.data(), 2, 3, with_half.data(), 2, counts.data()));
  EXPECT_FALSE(aa::column_cooccurrences(x.data(), 2, 3, outside.data(), 2, counts.data()));
  ASSERT_TRUE(aa::column_cooccurrences(x.data(), 2, 3, without.data(), 2, counts.data()));
  EXPECT_EQ(counts, (std::vector<double>{1, 0, 0, 1}));
}

}  // namespace
