// The kernel entry points refuse negative sizes and a kernel parameter outside
// [0, 1] through R's error() (an exception under the test stand-in) before
// they write anything; zero sizes still write nothing and return.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "console_stub.h"
#include "velbrook.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string aakernel_error(int n, int p, double lambda) {
  std::vector<double> cases(16, 0.0), out(16, -1.0);
  try {
    aakernel(cases.data(), &lambda, out.data(), &n, &p);
  } catch (const r_error& e) {
    for (double v : out) EXPECT_EQ(v, -1.0);
    return e.what();
  }
  return "";
}

std::string aapredict_error(int m, int p, int n, double lambda) {
  std::vector<double> a(16, 0.0), b(16, 0.0), out(16, -1.0);
  try {
    aapredict(a.data(), b.data(), &lambda, out.data(), &m, &p, &n);
  } catch (const r_error& e) {
    for (double v : out) EXPECT_EQ(v, -1.0);
    return e.what();
  }
  return "";
}

TEST(KernelArguments, RefusedBeforeWriting) {
  EXPECT_EQ(aakernel_error(-5, 2, 0.7), "aakernel: 'n_cases' must not be negative, not -5");
  EXPECT_EQ(aakernel_error(2, -3, 0.7), "aakernel: 'n_features' must not be negative, not -3");
  EXPECT_EQ(aakernel_error(2, 2, 1.7), "aakernel: 'lambda' must be in [0, 1], not 1.7");
  EXPECT_EQ(aakernel_error(2, 2, -0.1), "aakernel: 'lambda' must be in [0, 1], not -0.1");
  EXPECT_EQ(aakernel_error(2, 2, kNaN), "aakernel: 'lambda' must be in [0, 1], not nan");
  EXPECT_EQ(aapredict_error(-1, 2, 2, 0.7), "aapredict: 'n_new' must not be negative, not -1");
  EXPECT_EQ(aapredict_error(2, -1, 2, 0.7), "aapredict: 'n_features' must not be negative, not -1");
  EXPECT_EQ(aapredict_error(2, 2, -1, 0.7), "aapredict: 'n_cases' must not be negative, not -1");
  EXPECT_EQ(aapredict_error(2, 2, 2, INFINITY), "aapredict: 'lambda' must be in [0, 1], not inf");
}

TEST(KernelArguments, EdgesOfTheRangeAreAccepted) {
  EXPECT_EQ(aakernel_error(0, 2, 0.7), "");
  EXPECT_EQ(aakernel_error(2, 0, 0.0), "");
  EXPECT_EQ(aakernel_error(2, 2, 1.0), "");
  EXPECT_EQ(aapredict_error(0, 2, 0, 0.5), "");
}

}  // namespace
