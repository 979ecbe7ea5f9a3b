// A closed-form run that keeps the Gram basis' basis of its candidates
// (run_options::candidate_gram): the same model as the run that sums over
// the cases, to rounding; no effect on a Laplace run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "console_stub.h"
#include "linalg.h"
#include "problems.h"
#include "run_support.h"
#include "statistics.h"
#include "test_util.h"
#include "training.h"

using namespace training;

namespace {

struct gram_run {
  buffered_run run;
  std::string console;
};

gram_run run_with(const problem& p, int likelihood, const run_options& options) {
  gram_run r{buffered_run(p.m), ""};
  model_buffers out;
  out.columns = r.run.used.data();
  out.weights = r.run.weights.data();
  console::clear();
  run_training(p.basis.data(), p.targets.data(), p.n, p.m, 500,
               static_cast<training::likelihood>(likelihood), likelihood == 1 ? 1.0 : 0.3,
               0.01, r.run.report, fixed_buffers, &out, nullptr, nullptr, options);
  r.console = console::text();
  return r;
}

// The Gram's sums are the products' sums added in another order, so the run
// is the same run (columns, iterations, actions) with weights and evidence
// equal to rounding; with weighted cases too (the Gram of the rows scaled by
// the weights' square roots), and with the faster products.
TEST(CandidateGram, GaussianRunsAreTheRunWithoutItToRounding) {
  struct row {
    const char* what;
    bool weighted;
    bool fast;
  };
  const row rows[] = {{"plain", false, false}, {"weighted", true, false},
                      {"faster products", false, true}};
  const problem p = sinc_problem(80, 2.0, 0.2, 9);
  std::vector<double> weights(p.n);
  for (int i = 0; i < p.n; ++i) weights[i] = 1.0 + (i % 3);
  for (const row& r : rows) {
    run_options plain;
    if (r.weighted) plain.case_weights = weights.data();
    if (r.fast) {
      plain.products.half_gram = true;
      plain.products.vector_products = true;
    }
    run_options with_gram = plain;
    with_gram.candidate_gram = true;
    const gram_run a = run_with(p, 0, plain), b = run_with(p, 0, with_gram);
    ASSERT_TRUE(a.run.report.ok()) << r.what;
    ASSERT_TRUE(b.run.report.ok()) << r.what;
    EXPECT_EQ(b.run.used, a.run.used) << r.what;
    EXPECT_EQ(b.run.report.iterations, a.run.report.iterations) << r.what;
    EXPECT_EQ(b.run.report.counts.added, a.run.report.counts.added) << r.what;
    EXPECT_EQ(b.run.report.counts.deleted, a.run.report.counts.deleted) << r.what;
    EXPECT_GT(a.run.report.counts.added, 3) << r.what;
    for (int k = 0; k < a.run.report.model_size; ++k)
      EXPECT_NEAR(b.run.weights[k], a.run.weights[k], 1e-9 * (1.0 + std::fabs(a.run.weights[k])))
          << r.what << " weight " << k;
    EXPECT_NEAR(b.run.report.log_ml, a.run.report.log_ml, 1e-9 * std::fabs(a.run.report.log_ml))
        << r.what;
    EXPECT_NEAR(b.run.report.beta, a.run.report.beta, 1e-9 * a.run.report.beta) << r.what;
  }
}

// The Gram the run keeps and what it reads from it: basis' basis of the
// scaled columns, the first member's basis' phi its column.
TEST(CandidateGram, TheStartKeepsTheCandidatesGram) {
  const problem p = sinc_problem(40, 2.0, 0.2, 3);
  training_state s;
  s.kind = likelihood::gaussian;
  s.n_cases = p.n;
  s.n_basis = p.m;
  s.noise_std = 0.3;
  s.max_iterations = 100;
  s.min_delta_log_alpha = 0.01;
  s.options.candidate_gram = true;
  prepare_inputs(s, p.basis.data(), p.targets.data());
  ASSERT_EQ(start_model(s), failure::none);
  matrix want;
  mprod(s.basis, s.basis, want, 1, 1.0);
  ASSERT_EQ(s.gram.rows, p.m);
  ASSERT_EQ(s.gram.cols, p.m);
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(s.gram.data[k], want.data[k], 1e-13) << k;
  matrix basis_phi;
  mprod(s.basis, s.phi, basis_phi, 1, 1.0);
  ASSERT_EQ(s.basis_phi.rows, p.m);
  ASSERT_EQ(s.basis_phi.cols, 1);
  for (int i = 0; i < p.m; ++i) EXPECT_NEAR(s.basis_phi.data[i], basis_phi.data[i], 1e-13) << i;
}

// A Laplace run has no Gram to read (its sums weigh the cases by B): the
// option leaves its run alone, to the bit, and keeps no Gram.
TEST(CandidateGram, LaplaceRunsAreUnchanged) {
  const problem p = class_problem(90, 11);
  run_options with_gram;
  with_gram.candidate_gram = true;
  const gram_run a = run_with(p, 1, run_options{}), b = run_with(p, 1, with_gram);
  ASSERT_TRUE(a.run.report.ok());
  EXPECT_EQ(b.console, a.console);
  EXPECT_EQ(b.run.used, a.run.used);
  EXPECT_EQ(b.run.weights, a.run.weights);

  training_state s;
  s.kind = likelihood::bernoulli;
  s.n_cases = p.n;
  s.n_basis = p.m;
  s.max_iterations = 10;
  s.options.candidate_gram = true;
  prepare_inputs(s, p.basis.data(), p.targets.data());
  ASSERT_EQ(start_model(s), failure::none);
  EXPECT_EQ(s.gram.rows, 0);
}

}  // namespace
