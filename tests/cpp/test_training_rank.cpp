// A Bernoulli start whose least-squares fit is rank deficient. The LAPACK
// in use solves even an all-zero column (it returns the zero solution), so
// the failure is produced here by a stand-in for dgels_ that this executable
// links in place of LAPACK's: it answers the workspace query and reports a
// zero diagonal element of the triangular factor on the solve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_stub.h"
#include "run_support.h"
#include "statistics.h"
#include "training.h"
#include "velbrook.h"

namespace {
int solves = 0;
}

extern "C" void dgels_(const char*, const int*, const int*, const int*, double*,
                       const int*, double*, const int*, double* work,
                       const int* lwork, int* info, std::size_t) {
  if (*lwork == -1) {
    work[0] = 1.0;
    *info = 0;
    return;
  }
  ++solves;
  *info = 1;
}

namespace {

TEST(RankDeficientStart, EndsTheRunLikeAFailedFirstStatisticsCall) {
  // Column 2 is the best aligned with the signed labels (+1, -1, +1).
  const std::vector<double> basis = {1, 1, 0, 1, 0, 1, 0, 1, 1};
  const std::vector<double> targets = {1, 0, 1};
  const int n = 3, m = 3, limit = 50, likelihood = 1;
  const double noise = 1.0, min_delta = 0.1;
  std::vector<int> used(m, kSentinelIndex);
  std::vector<double> weights(m, kSentinelWeight);
  console::clear();
  solves = 0;
  initial(basis.data(), targets.data(), &n, &m, used.data(), weights.data(), &limit,
          &likelihood, &noise, &min_delta);
  EXPECT_EQ(solves, 1);
  // The solver's three lines and nothing after them: no alpha, no trace.
  EXPECT_EQ(console::text(),
            "Initialise\n"
            "Initialising with maximally aligned basis vector (2)\n"
            "The diagonal element 1 of the triangular factor "
            "of A is zero, so that A does not have full rank;\n"
            "the least squares solution could not be computed.\n");
  EXPECT_EQ(used, std::vector<int>(m, kSentinelIndex));
  EXPECT_EQ(weights, std::vector<double>(m, kSentinelWeight));

  console::clear();
  const buffered_run run = run_buffered(basis.data(), targets.data(), n, m, limit,
                                        likelihood, noise, min_delta);
  EXPECT_FALSE(run.report.ok());
  EXPECT_EQ(run.report.reason, velbrook::failure::rank_deficient);
  // The reason, in the solver's words, as one line.
  EXPECT_STREQ(run.report.message,
               "The diagonal element 1 of the triangular factor of A is zero, so that A "
               "does not have full rank; the least squares solution could not be computed.");
  EXPECT_TRUE(run.untouched());
}

TEST(RankDeficientStart, StartFunctionPassesTheStatusOn) {
  const std::vector<double> column = {1, 0}, logit = {1, 0};
  const matrix phi(2, 1, column.data()), logit_targets(2, 1, logit.data());
  matrix mu, alpha;
  console::clear();
  EXPECT_EQ(bernoulli_start(phi, logit_targets, mu, alpha), 1);
  EXPECT_EQ(alpha.rows, 0);
}

}  // namespace
