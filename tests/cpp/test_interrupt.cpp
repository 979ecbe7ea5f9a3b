// A host that asks the run to stop (R's Ctrl-C): the run ends before its next
// iteration, releases everything, writes nothing and says so once.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console_stub.h"
#include "run_support.h"
#include "training.h"
#include "velbrook.h"

using namespace training;

namespace {

// A Bernoulli problem on the kernel of 40 random 0/1 cases whose label
// follows their first two features.
struct problem {
  int n = 40;
  std::vector<double> basis, targets;
  problem() {
    const int p = 12;
    std::vector<double> cases(static_cast<std::size_t>(n) * p);
    unsigned state = 12345u;
    for (double& v : cases) {
      state = state * 1103515245u + 12345u;
      v = (state >> 16) & 1u ? 1.0 : 0.0;
    }
    basis.resize(static_cast<std::size_t>(n) * n);
    const double lambda = 0.6;
    aakernel(cases.data(), &lambda, basis.data(), &n, &p);
    for (int i = 0; i < n; ++i) targets.push_back(cases[i] + cases[i + n] >= 1.0 ? 1.0 : 0.0);
  }
};

int calls = 0;
int stop_at = 0;
bool stop_when_asked() { return ++calls >= stop_at; }
bool never() { ++calls; return false; }

buffered_run run(const problem& p, interrupt_check check) {
  calls = 0;
  return run_buffered(p.basis.data(), p.targets.data(), p.n, p.n, 200, 1, 1.0, 0.01, check);
}

TEST(Interrupt, StopsBeforeTheNextIterationAndWritesNothing) {
  const problem p;
  console::clear();
  const buffered_run free_run = run(p, never);
  ASSERT_TRUE(free_run.report.ok());
  const int iterations = free_run.report.iterations;
  ASSERT_GT(iterations, 3);
  // Asked once before every iteration that runs.
  EXPECT_EQ(calls, iterations);

  for (int k : {1, 2, iterations}) {
    console::clear();
    stop_at = k;
    const buffered_run o = run(p, stop_when_asked);
    EXPECT_FALSE(o.report.ok()) << "stopped at call " << k;
    EXPECT_EQ(o.report.reason, failure::interrupted);
    EXPECT_EQ(calls, k);
    EXPECT_TRUE(o.untouched());
    const std::string& text = console::text();
    const std::string line =
        "** Interrupted at iteration " + std::to_string(k - 1) + ": no results written";
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
    // The report says the same, and only that.
    EXPECT_EQ(o.report.message, line);
    EXPECT_EQ(text.find("Action Summary"), std::string::npos);
  }

  // Nothing of the stopped runs lingers: the same call now gives the free
  // run's model exactly.
  const buffered_run again = run(p, nullptr);
  ASSERT_TRUE(again.report.ok());
  EXPECT_EQ(again.used, free_run.used);
  EXPECT_EQ(again.weights, free_run.weights);
}

}  // namespace
