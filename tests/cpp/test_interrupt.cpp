// A host that asks the run to stop (R's Ctrl-C): the run ends before its next
// iteration, releases everything, writes nothing and says so once.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console_stub.h"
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

struct outcome {
  run_summary summary;
  std::vector<int> used;
  std::vector<double> weights;
};

outcome run(const problem& p, interrupt_check check) {
  outcome o{{}, std::vector<int>(p.n, -7), std::vector<double>(p.n, -7.0)};
  calls = 0;
  run_training(p.basis.data(), p.targets.data(), p.n, p.n, 200, 1, 1.0, 0.01,
               o.used.data(), o.weights.data(), o.summary, check);
  return o;
}

TEST(Interrupt, StopsBeforeTheNextIterationAndWritesNothing) {
  const problem p;
  console::clear();
  const outcome free_run = run(p, never);
  ASSERT_TRUE(free_run.summary.ok);
  const int iterations = free_run.summary.iterations;
  ASSERT_GT(iterations, 3);
  // Asked once before every iteration that runs.
  EXPECT_EQ(calls, iterations);

  for (int k : {1, 2, iterations}) {
    console::clear();
    stop_at = k;
    const outcome o = run(p, stop_when_asked);
    EXPECT_FALSE(o.summary.ok) << "stopped at call " << k;
    EXPECT_EQ(o.summary.failure, FAILURE_INTERRUPTED);
    EXPECT_EQ(calls, k);
    for (int v : o.used) EXPECT_EQ(v, -7);
    for (double v : o.weights) EXPECT_EQ(v, -7.0);
    const std::string& text = console::text();
    const std::string line =
        "** Interrupted at iteration " + std::to_string(k - 1) + ": no results written\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find("Action Summary"), std::string::npos);
  }

  // Nothing of the stopped runs lingers: the same call now gives the free
  // run's model exactly.
  const outcome again = run(p, nullptr);
  ASSERT_TRUE(again.summary.ok);
  EXPECT_EQ(again.used, free_run.used);
  EXPECT_EQ(again.weights, free_run.weights);
}

}  // namespace
