// The faster products of the .Call path (product_options, run_options): each
// against the whole product it stands for, and whole runs with them against
// the run of the .C routine's arithmetic.
//
// The reference BLAS that these tests link forms every element of a dgemm,
// dgemv or block of dgemm as the same dot product in the same order, which is
// what makes the half Gram and the vector products exact replacements there;
// the square roots of the dsyrk route are not, so that one is compared
// within a tolerance.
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

std::vector<double> random_values(int rows, int cols, std::uint64_t seed) {
  lcg g{seed};
  std::vector<double> v(matrix::count(rows, cols));
  for (double& x : v) x = g.next() - 0.3;
  return v;
}

matrix random_matrix(int rows, int cols, std::uint64_t seed) {
  return make(rows, cols, random_values(rows, cols, seed));
}

product_options fast(int threads = 1) {
  product_options o;
  o.half_gram = true;
  o.vector_products = true;
  o.threads = threads;
  return o;
}

TEST(RunOptions, VectorProductsGiveTheWholeProductsValuesAndShape) {
  const matrix a = random_matrix(23, 7, 1);
  const matrix column23 = random_matrix(23, 1, 2);
  const matrix column7 = random_matrix(7, 1, 3);
  const matrix wide = random_matrix(7, 3, 4);
  struct row {
    const matrix* left;
    const matrix* right;
    int mode;
    const char* what;
  };
  // One column on the right (A x, A' x), one on the left (x' B, a 1 x n row),
  // and a product with no single column, which must stay with dgemm.
  const row rows[] = {{&a, &column7, 0, "A x"},
                      {&a, &column23, 1, "A' x"},
                      {&column23, &a, 1, "x' A"},
                      {&a, &wide, 0, "A B"}};
  for (const row& r : rows) {
    matrix whole, fast_result;
    mprod(*r.left, *r.right, whole, r.mode, 1.0);
    product(*r.left, *r.right, fast_result, r.mode, fast());
    EXPECT_EQ(fast_result.rows, whole.rows) << r.what;
    EXPECT_EQ(fast_result.cols, whole.cols) << r.what;
    EXPECT_EQ(values(fast_result), values(whole)) << r.what;
    matrix plain;
    product(*r.left, *r.right, plain, r.mode, product_options{});
    EXPECT_EQ(values(plain), values(whole)) << r.what;
  }
}

TEST(RunOptions, HalfGramKeepsTheUpperTriangleAndMirrorsIt) {
  // Sizes around the column blocks: below two blocks (the whole product),
  // exactly two, and a ragged last block.
  for (int m : {5, 32, 45}) {
    const matrix phi = random_matrix(61, m, 10 + m);
    matrix b_phi(61, m);
    lcg g{99};
    std::vector<double> beta(61);
    for (double& b : beta) b = g.next();
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < 61; ++i) b_phi.data[i + 61 * j] = phi.data[i + 61 * j] * beta[i];
    matrix whole, half, by_syrk;
    mprod(b_phi, phi, whole, 1, 1.0);
    gram(b_phi, phi, half, fast());
    ASSERT_EQ(half.rows, m);
    ASSERT_EQ(half.cols, m);
    matrix root_b_phi(61, m);
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < 61; ++i)
        root_b_phi.data[i + 61 * j] = phi.data[i + 61 * j] * std::sqrt(beta[i]);
    syrk_product(root_b_phi, by_syrk);
    for (int j = 0; j < m; ++j) {
      for (int i = 0; i <= j; ++i) {
        const double want = whole.data[i + m * j];
        EXPECT_EQ(half.data[i + m * j], want) << m << ": " << i << ", " << j;
        EXPECT_EQ(half.data[j + m * i], want) << m << ": mirror of " << i << ", " << j;
        EXPECT_NEAR(by_syrk.data[i + m * j], want, 1e-13 * (1.0 + std::fabs(want)));
        EXPECT_EQ(by_syrk.data[j + m * i], by_syrk.data[i + m * j]);
      }
    }
  }
}

TEST(RunOptions, ThreadedRowScalingGivesTheSerialValues) {
  // Enough columns for every thread to have some, and a ragged share.
  const int n = 1000, m = 7;
  const matrix phi = random_matrix(n, m, 21);
  const matrix beta = random_matrix(n, 1, 22);
  matrix serial, threaded;
  scale_rows(phi, beta, serial, 2);
  scale_rows(phi, beta, threaded, 2, 3);
  ASSERT_EQ(threaded.rows, n);
  ASSERT_EQ(threaded.cols, m + 2);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(threaded.data[i + n * j], serial.data[i + n * j]) << i << ", " << j;
}

TEST(RunOptions, PassesTakeThreadsOnlyForLargeArrays) {
  product_options o;
  o.threads = 4;
  EXPECT_EQ(pass_threads(o, 100), 1);
  EXPECT_EQ(pass_threads(o, 2 * pass_grain - 1), 1);
  EXPECT_EQ(pass_threads(o, 3 * pass_grain), 3);
  EXPECT_EQ(pass_threads(o, 100 * pass_grain), 4);
  EXPECT_EQ(pass_threads(product_options{}, 100 * pass_grain), 1);
}

struct options_run {
  buffered_run run;
  std::string console;
};

options_run run_with(const problem& p, int likelihood, const run_options& options) {
  options_run r{buffered_run(p.m), ""};
  model_buffers out;
  out.columns = r.run.used.data();
  out.weights = r.run.weights.data();
  console::clear();
  run_training(p.basis.data(), p.targets.data(), p.n, p.m, 500,
               static_cast<training::likelihood>(likelihood),
               likelihood == 1 ? 1.0 : 0.3, 0.01, r.run.report, fixed_buffers, &out,
               nullptr, nullptr, options);
  r.console = console::text();
  return r;
}

// The products that stand in exactly give the .C routine's run itself,
// console included, on any number of threads; the dsyrk Hessian gives the same
// model with weights that agree to rounding.
TEST(RunOptions, RunsKeepTheModelOfTheCRoutinesArithmetic) {
  struct row {
    int likelihood;
    bool syrk;
    int threads;
    bool large;  // a basis of enough elements for the passes to take threads
  };
  const row rows[] = {{0, false, 1, false}, {0, false, 3, false}, {1, false, 1, false},
                      {1, false, 4, true},  {1, true, 1, false},  {1, true, 4, true}};
  const problem classes = class_problem(90, 11);
  const problem many_classes = class_problem(420, 12);
  const problem sinc = sinc_problem(70, 5);
  for (const row& r : rows) {
    const problem& p = r.likelihood == 0 ? sinc : r.large ? many_classes : classes;
    const options_run plain = run_with(p, r.likelihood, run_options{});
    ASSERT_TRUE(plain.run.report.ok());
    run_options options;
    options.products = fast(r.threads);
    options.products.syrk_gram = r.syrk;
    const options_run quick = run_with(p, r.likelihood, options);
    const std::string info = std::to_string(r.likelihood) + (r.syrk ? " syrk " : " ") +
                             std::to_string(r.threads);
    ASSERT_TRUE(quick.run.report.ok()) << info;
    EXPECT_EQ(quick.run.used, plain.run.used) << info;
    EXPECT_EQ(quick.run.report.iterations, plain.run.report.iterations) << info;
    EXPECT_EQ(quick.run.report.counts.total(), plain.run.report.counts.total()) << info;
    if (!r.syrk) {
      EXPECT_EQ(quick.console, plain.console) << info;
      EXPECT_EQ(quick.run.weights, plain.run.weights) << info;
      EXPECT_EQ(quick.run.report.log_ml, plain.run.report.log_ml) << info;
    } else {
      for (std::size_t k = 0; k < plain.run.weights.size(); ++k)
        EXPECT_NEAR(quick.run.weights[k], plain.run.weights[k],
                    1e-10 * (1.0 + std::fabs(plain.run.weights[k])))
            << info << " weight " << k;
      EXPECT_NEAR(quick.run.report.log_ml, plain.run.report.log_ml,
                  1e-10 * std::fabs(plain.run.report.log_ml))
          << info;
    }
  }
}

}  // namespace
