// The packed 0/1 path of the kernel against the general loop: every entry must
// agree bit for bit, on every route, for both forms and both fills, and any
// value other than 0 or 1 must send the call down the general loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "aa_kernel.h"
#include "velbrook.h"

namespace {

using aa::form;
using aa::route;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A NaN with a payload no kernel value has, so an entry left unwritten shows.
double sentinel() {
  const std::uint64_t bits = 0x7ff8dead0000beefULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Index of the first entry whose bits differ, or -1.
long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t e = 0; e < a.size(); ++e)
    if (std::memcmp(&a[e], &b[e], sizeof(double)) != 0) return static_cast<long>(e);
  return -1;
}

std::vector<double> random_cases(std::mt19937& rng, int rows, int p, double density) {
  std::bernoulli_distribution bit(density);
  std::vector<double> x(static_cast<std::size_t>(rows) * p);
  for (double& v : x) v = bit(rng) ? 1.0 : 0.0;
  return x;
}

// Cases shaped like real binary data: a few prototypes, each case a prototype
// with a handful of features flipped, plus exact duplicates, the complement of
// a case (distance p) and the all-zero and all-one cases.
std::vector<double> structured_cases(std::mt19937& rng, int rows, int p) {
  std::vector<double> x(static_cast<std::size_t>(rows) * p);
  auto at = [&](int i, int k) -> double& { return x[i + static_cast<std::size_t>(k) * rows]; };
  std::vector<std::vector<double>> prototypes;
  for (int c = 0; c < 4; ++c) prototypes.push_back(random_cases(rng, 1, p, 0.25 + 0.15 * c));
  std::uniform_int_distribution<int> pick(0, 3);
  std::bernoulli_distribution flip(0.05);
  for (int i = 0; i < rows; ++i) {
    const std::vector<double>& proto = prototypes[pick(rng)];
    for (int k = 0; k < p; ++k) at(i, k) = flip(rng) ? 1.0 - proto[k] : proto[k];
  }
  if (rows >= 6) {
    for (int k = 0; k < p; ++k) {
      at(1, k) = at(0, k);        // duplicate
      at(2, k) = 1.0 - at(0, k);  // complement
      at(3, k) = 0.0;
      at(4, k) = 1.0;
      at(rows - 1, k) = at(3, k);  // duplicate far from its twin
    }
  }
  return x;
}

std::vector<double> symmetric(const std::vector<double>& x, int n, int p,
                              double lambda, form f, route r) {
  std::vector<double> k(static_cast<std::size_t>(n) * n, sentinel());
  aa::fill_symmetric(x.data(), n, p, lambda, f, k.data(), r);
  return k;
}

std::vector<double> cross(const std::vector<double>& a, int m,
                          const std::vector<double>& b, int n, int p,
                          double lambda, form f, route r) {
  std::vector<double> k(static_cast<std::size_t>(m) * n, sentinel());
  aa::fill_cross(a.data(), m, b.data(), n, p, lambda, f, k.data(), r);
  return k;
}

const double kLambdas[] = {0.0, 0.2, 0.5, 0.505, 0.8, 0.99, 1.0, 1.5, -0.25};
const form kForms[] = {form::raw, form::scaled};
const route kFastRoutes[] = {route::automatic, route::portable};

std::string label(int n, int p, double lambda, form f, route r) {
  return "n " + std::to_string(n) + " p " + std::to_string(p) + " lambda " +
         std::to_string(lambda) + (f == form::raw ? " raw" : " scaled") +
         (r == route::automatic ? " automatic" : " portable");
}

// Sizes around the word width (64 features) and the tile sides (128 cases for
// the symmetric fill, 256 rows for the cross fill), every word count that has
// a loop of its own (1 to 4) and the general one with and without a remainder
// (5 and 7 words), plus DNA's 180 features.
struct Shape { int n, m, p; };
const Shape kShapes[] = {
    {1, 1, 5},      {2, 3, 0},       {7, 5, 1},      {63, 65, 64},
    {64, 64, 65},   {129, 129, 63},  {130, 257, 180}, {200, 70, 256},
    {97, 300, 300}, {90, 40, 420},
};

TEST(KernelFast, MatchesGeneralLoopOnRandomData) {
  std::mt19937 rng(2024);
  for (const Shape& s : kShapes) {
    for (double density : {0.1, 0.5}) {
      const std::vector<double> x = random_cases(rng, s.n, s.p, density);
      const std::vector<double> y = random_cases(rng, s.m, s.p, density);
      for (double lambda : kLambdas)
        for (form f : kForms) {
          const std::vector<double> ks = symmetric(x, s.n, s.p, lambda, f, route::general);
          const std::vector<double> kc = cross(y, s.m, x, s.n, s.p, lambda, f, route::general);
          for (route r : kFastRoutes) {
            const std::string what = label(s.n, s.p, lambda, f, r);
            ASSERT_EQ(first_difference(symmetric(x, s.n, s.p, lambda, f, r), ks), -1)
                << "symmetric " << what;
            ASSERT_EQ(first_difference(cross(y, s.m, x, s.n, s.p, lambda, f, r), kc), -1)
                << "cross m " << s.m << " " << what;
          }
        }
    }
  }
}

TEST(KernelFast, MatchesGeneralLoopOnStructuredData) {
  std::mt19937 rng(99);
  struct Case { int n, p; };
  for (const Case c : {Case{150, 180}, Case{70, 65}, Case{40, 1000}}) {
    const std::vector<double> x = structured_cases(rng, c.n, c.p);
    const std::vector<double> y = structured_cases(rng, c.n / 2 + 3, c.p);
    const int m = c.n / 2 + 3;
    for (double lambda : {0.3, 0.505, 0.7})
      for (form f : kForms)
        for (route r : kFastRoutes) {
          const std::string what = label(c.n, c.p, lambda, f, r);
          ASSERT_EQ(first_difference(symmetric(x, c.n, c.p, lambda, f, r),
                                     symmetric(x, c.n, c.p, lambda, f, route::general)),
                    -1) << what;
          ASSERT_EQ(first_difference(cross(y, m, x, c.n, c.p, lambda, f, r),
                                     cross(y, m, x, c.n, c.p, lambda, f, route::general)),
                    -1) << what;
        }
  }
}

TEST(KernelFast, LargeResultsMatchGeneralLoop) {
  // Results of more than a million entries are written with streaming stores.
  std::mt19937 rng(41);
  const int n = 1100, m = 1030, p = 70;
  const std::vector<double> x = random_cases(rng, n, p, 0.3);
  const std::vector<double> y = random_cases(rng, m, p, 0.3);
  for (route r : kFastRoutes) {
    EXPECT_EQ(first_difference(symmetric(x, n, p, 0.505, form::raw, r),
                               symmetric(x, n, p, 0.505, form::raw, route::general)),
              -1);
    EXPECT_EQ(first_difference(cross(y, m, x, n, p, 0.505, form::scaled, r),
                               cross(y, m, x, n, p, 0.505, form::scaled, route::general)),
              -1);
  }
}

TEST(KernelFast, KnownValuesOnThePackedPath) {
  // Duplicate, complement and the p = 0 case, where the table has one entry.
  std::mt19937 rng(5);
  const int n = 70, p = 180;
  const std::vector<double> x = structured_cases(rng, n, p);
  const double lambda = 0.8;
  const std::vector<double> k = symmetric(x, n, p, lambda, form::raw, route::automatic);
  const double diagonal = std::pow(lambda, 180.0);
  EXPECT_EQ(k[0], diagonal);
  EXPECT_EQ(k[0 + 1 * n], diagonal);                       // duplicate
  EXPECT_EQ(k[0 + 2 * n], std::pow(1.0 - lambda, 180.0));  // complement
  EXPECT_EQ(k[3 + (n - 1) * n], diagonal);

  const std::vector<double> s = symmetric(x, n, p, lambda, form::scaled, route::automatic);
  EXPECT_EQ(s[0 + 1 * n], 1.0);
  EXPECT_EQ(s[0 + 2 * n], std::pow((1.0 - lambda) / lambda, 180.0));

  const std::vector<double> none = symmetric(x, 3, 0, 0.3, form::raw, route::automatic);
  for (double v : none) EXPECT_EQ(v, 1.0);
}

TEST(KernelFast, NonBinaryValuesTakeTheGeneralLoop) {
  // One odd value anywhere (first entry, last entry, only in the second array of
  // the cross fill) must give the general loop's numbers, which a packed path
  // reading it as a 1 (or a 0) would not.
  struct Case { const char* name; double odd; };
  const Case odd_values[] = {{"half", 0.5}, {"two", 2.0}, {"minus one", -1.0},
                             {"NaN", kNaN}, {"infinity", kInf}, {"tiny", 1e-300}};
  std::mt19937 rng(17);
  const int n = 67, m = 31, p = 70;
  for (const Case& c : odd_values) {
    for (std::size_t where : {std::size_t{0}, static_cast<std::size_t>(n) * p - 1}) {
      std::vector<double> x = random_cases(rng, n, p, 0.4);
      x[where] = c.odd;
      const std::vector<double> y = random_cases(rng, m, p, 0.4);
      for (form f : kForms) {
        EXPECT_EQ(first_difference(symmetric(x, n, p, 0.7, f, route::automatic),
                                   symmetric(x, n, p, 0.7, f, route::general)),
                  -1) << c.name << " at " << where;
        // x as either array of the cross fill.
        EXPECT_EQ(first_difference(cross(y, m, x, n, p, 0.7, f, route::automatic),
                                   cross(y, m, x, n, p, 0.7, f, route::general)),
                  -1) << c.name << " at " << where;
        EXPECT_EQ(first_difference(cross(x, n, y, m, p, 0.7, f, route::automatic),
                                   cross(x, n, y, m, p, 0.7, f, route::general)),
                  -1) << c.name << " at " << where;
      }
    }
  }
  // A half-way feature adds 0.5 to the distance.
  const std::vector<double> half = {0.5, 0.0, 1.0, 1.0};  // 2 cases x 2 features
  const std::vector<double> k = symmetric(half, 2, 2, 0.8, form::raw, route::automatic);
  EXPECT_EQ(k[1], std::pow(1.0 - 0.8, 0.5) * std::pow(0.8, 2.0 - 0.5));
  // A NaN poisons its own row and column and nothing else.
  std::vector<double> x = random_cases(rng, n, p, 0.5);
  x[5 + static_cast<std::size_t>(n) * 3] = kNaN;
  const std::vector<double> kn = symmetric(x, n, p, 0.6, form::raw, route::automatic);
  for (int j = 0; j < n; ++j) {
    EXPECT_TRUE(std::isnan(kn[5 + static_cast<std::size_t>(j) * n])) << j;
    if (j != 5) EXPECT_FALSE(std::isnan(kn[6 + static_cast<std::size_t>(j) * n])) << j;
  }
}

TEST(KernelFast, NegativeZeroCountsAsZero) {
  std::mt19937 rng(3);
  const int n = 40, p = 90;
  std::vector<double> x = random_cases(rng, n, p, 0.5);
  for (std::size_t e = 0; e < x.size(); e += 7)
    if (x[e] == 0.0) x[e] = -0.0;
  EXPECT_EQ(first_difference(symmetric(x, n, p, 0.65, form::raw, route::automatic),
                             symmetric(x, n, p, 0.65, form::raw, route::general)),
            -1);
}

TEST(KernelFast, EntryPointsAgreeWithGeneralLoopAndEachOther) {
  std::mt19937 rng(11);
  int n = 131, m = 77, p = 180;
  const std::vector<double> x = structured_cases(rng, n, p);
  const std::vector<double> y = random_cases(rng, m, p, 0.3);
  for (double lambda : {0.3, 0.505, 0.9}) {
    std::vector<double> k(static_cast<std::size_t>(n) * n, sentinel());
    aakernel(x.data(), &lambda, k.data(), &n, &p);
    EXPECT_EQ(first_difference(k, symmetric(x, n, p, lambda, form::raw, route::general)), -1);

    std::vector<double> same(k.size(), sentinel());
    aapredict(x.data(), x.data(), &lambda, same.data(), &n, &p, &n);
    EXPECT_EQ(first_difference(same, k), -1);

    std::vector<double> kc(static_cast<std::size_t>(m) * n, sentinel());
    aapredict(y.data(), x.data(), &lambda, kc.data(), &m, &p, &n);
    EXPECT_EQ(first_difference(kc, cross(y, m, x, n, p, lambda, form::raw, route::general)), -1);
  }
}

TEST(KernelFast, WideDataInTheScaledFormStaysNormal) {
  // At 4096 features the raw form underflows to subnormals or zero while the
  // scaled form keeps the near pairs at ordinary magnitudes; both paths agree.
  std::mt19937 rng(8);
  const int n = 20, p = 4096;
  std::vector<double> x = random_cases(rng, n, p, 0.5);
  for (int k = 0; k < p; ++k) x[1 + static_cast<std::size_t>(k) * n] = x[static_cast<std::size_t>(k) * n];
  x[1 + 7 * static_cast<std::size_t>(n)] = 1.0 - x[7 * static_cast<std::size_t>(n)];  // one feature apart
  const std::vector<double> s = symmetric(x, n, p, 0.6, form::scaled, route::automatic);
  EXPECT_EQ(first_difference(s, symmetric(x, n, p, 0.6, form::scaled, route::general)), -1);
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], (1.0 - 0.6) / 0.6);
  EXPECT_EQ(symmetric(x, n, p, 0.6, form::raw, route::automatic)[0], std::pow(0.6, 4096.0));
}

TEST(KernelFast, HardwareAndPortableCountsAgreeOnEveryBitPattern) {
  // Words with every bit position set and clear in turn, so that a bit count
  // wrong for one position shows as a wrong distance.
  const int p = 128, n = 2 * p + 1;
  std::vector<double> x(static_cast<std::size_t>(n) * p, 0.0);
  for (int i = 0; i < p; ++i) {
    x[static_cast<std::size_t>(i) + static_cast<std::size_t>(i) * n] = 1.0;  // one bit
    for (int k = 0; k < p; ++k)                                             // all but one
      if (k != i) x[static_cast<std::size_t>(p + i) + static_cast<std::size_t>(k) * n] = 1.0;
  }
  for (int k = 0; k < p; k += 3) x[static_cast<std::size_t>(n - 1) + static_cast<std::size_t>(k) * n] = 1.0;
  const std::vector<double> general = symmetric(x, n, p, 0.7, form::raw, route::general);
  for (route r : kFastRoutes)
    EXPECT_EQ(first_difference(symmetric(x, n, p, 0.7, form::raw, r), general), -1)
        << (r == route::automatic ? "automatic" : "portable") << " (hardware popcount "
        << aa::hardware_popcount() << ")";
}

}  // namespace
