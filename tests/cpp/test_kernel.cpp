#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "velbrook.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> train_kernel(const std::vector<double>& cases, int n, int p,
                                 double lambda) {
  std::vector<double> k(static_cast<std::size_t>(n) * n, kNaN);
  aakernel(cases.data(), &lambda, k.data(), &n, &p);
  return k;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two cases as rows of a column-major 2 x 3 array: (0,1,1) and (1,1,0).
const std::vector<double> kPair = {0, 1, 1, 1, 1, 0};

TEST(Kernel, WorkedValue) {
  const std::vector<double> k = train_kernel(kPair, 2, 3, 0.8);
  EXPECT_DOUBLE_EQ(k[1], 0.2 * 0.2 * 0.8);
  EXPECT_DOUBLE_EQ(k[2], 0.2 * 0.2 * 0.8);
  EXPECT_DOUBLE_EQ(k[0], std::pow(0.8, 3));
}

TEST(Kernel, SpecialLambdasAndNoFeatures) {
  struct Case { double lambda; int p; double diagonal, off; };
  const Case cases[] = {
      {0.5, 3, 0.125, 0.125},  // every entry 0.5^p
      {1.0, 3, 1.0, 0.0},      // identical cases only
      {0.0, 3, 0.0, 0.0},      // 1 only where every feature disagrees
      {0.8, 0, 1.0, 1.0},      // no features: d = 0, every entry 1
  };
  for (const Case& c : cases) {
    const std::vector<double> k = train_kernel(kPair, 2, c.p, c.lambda);
    EXPECT_EQ(k[0], c.diagonal) << "lambda " << c.lambda << " p " << c.p;
    EXPECT_EQ(k[3], c.diagonal);
    EXPECT_EQ(k[1], c.off);
  }
  // lambda 0 with every feature disagreeing gives exactly 1.
  const std::vector<double> opposite = {0, 1, 1, 0};
  EXPECT_EQ(train_kernel(opposite, 2, 2, 0.0)[1], 1.0);
}

TEST(Kernel, RealValuedDistanceAndNaN) {
  // Feature pair 0.5 and 0 adds 0.5; with lambda 0 and d > p the entry is +inf.
  const std::vector<double> half = {0.5, 0.0};
  const std::vector<double> k = train_kernel(half, 2, 1, 0.8);
  EXPECT_DOUBLE_EQ(k[1], std::pow(0.2, 0.5) * std::pow(0.8, 0.5));
  const std::vector<double> far = {3.0, 0.0};
  EXPECT_EQ(train_kernel(far, 2, 1, 0.0)[1], std::numeric_limits<double>::infinity());

  const std::vector<double> with_nan = {0, kNaN, 1, 1, 0, 1};  // case 1 has a NaN
  const std::vector<double> kn = train_kernel(with_nan, 3, 2, 0.7);
  EXPECT_TRUE(std::isnan(kn[1 + 3 * 1]));  // its own diagonal
  EXPECT_TRUE(std::isnan(kn[0 + 3 * 1]));
  EXPECT_TRUE(std::isnan(kn[1 + 3 * 2]));
  EXPECT_FALSE(std::isnan(kn[0 + 3 * 2]));
}

TEST(Kernel, ZeroSizesWriteNothing) {
  std::vector<double> out(4, -7.0);
  const double lambda = 0.7;
  const double cases[] = {0, 1, 1, 0};
  int p = 2;
  for (int n : {0}) {
    aakernel(cases, &lambda, out.data(), &n, &p);
    int one = 1;
    aapredict(cases, cases, &lambda, out.data(), &n, &p, &one);
    aapredict(cases, cases, &lambda, out.data(), &one, &p, &n);
  }
  for (double v : out) EXPECT_EQ(v, -7.0);
}

TEST(Kernel, SymmetricAndIdenticalToPredictOnSameCases) {
  std::mt19937 rng(7);
  std::bernoulli_distribution bit(0.4);
  int n = 37, p = 53;
  std::vector<double> cases(static_cast<std::size_t>(n) * p);
  for (double& v : cases) v = bit(rng) ? 1.0 : 0.0;
  cases[5] = 0.25;  // one non-binary value takes the general formula
  for (double lambda : {0.3, 0.51, 0.8}) {
    const std::vector<double> k = train_kernel(cases, n, p, lambda);
    std::vector<double> kp(k.size(), kNaN);
    aapredict(cases.data(), cases.data(), &lambda, kp.data(), &n, &p, &n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        ASSERT_TRUE(same_bits(k[i + n * j], k[j + n * i]));
        ASSERT_TRUE(same_bits(k[i + n * j], kp[i + n * j]));
      }
  }
}

TEST(Kernel, PredictLayoutRowsAreNewCases) {
  // Three new cases against two training cases, p = 2, lambda = 0.9.
  const double train[] = {0, 1, 0, 1};    // (0,0), (1,1)
  const double fresh[] = {0, 1, 1, 0, 1, 0};  // (0,0), (1,1), (1,0)
  int m = 3, n = 2, p = 2;
  const double lambda = 0.9;
  std::vector<double> k(6, kNaN);
  aapredict(fresh, train, &lambda, k.data(), &m, &p, &n);
  const double same = 0.81, one_off = 0.09, two_off = 0.01;
  const std::vector<double> expected = {same, two_off, one_off, two_off, same, one_off};
  for (int e = 0; e < 6; ++e) EXPECT_DOUBLE_EQ(k[e], expected[e]) << e;
}

}  // namespace
