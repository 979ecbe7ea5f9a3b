// Randomized stress of the three .C entry points on the shapes and data a
// caller can produce: random sizes (zero and negative ones too), duplicated
// cases and columns, constant and all-zero features and columns, constant
// targets, out-of-range kernel parameters and the odd non-binary value. Every
// case is built from its own seed, so a failure names the seed that replays
// it. A case count and a time budget bound each test: on a slow machine the
// budget ends it early, with fewer cases. Degenerate inputs that these cases
// found to break a run are kept below as fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "aa_kernel.h"
#include "console_stub.h"
#include "run_support.h"
#include "trace.h"
#include "velbrook.h"
#include "test_util.h"

namespace {

const double kBudgetSeconds = 20.0;

struct stress_random {
  std::uint64_t state;
  explicit stress_random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
  // Uniform integer in [lo, hi].
  int between(int lo, int hi) {
    return lo + static_cast<int>(uniform() * (hi - lo + 1));
  }
  bool chance(double p) { return uniform() < p; }
};

class budget {
 public:
  budget() : start_(std::chrono::steady_clock::now()) {}
  bool spent() const {
    const std::chrono::duration<double> used = std::chrono::steady_clock::now() - start_;
    return used.count() > kBudgetSeconds;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// rows x cols 0/1 cases, column-major, with duplicated cases and constant
// features mixed in.
std::vector<double> binary_cases(stress_random& r, int rows, int cols) {
  std::vector<double> x(static_cast<std::size_t>(std::max(rows, 0)) * cols);
  const double density = r.uniform();
  for (double& v : x) v = r.chance(density) ? 1.0 : 0.0;
  const std::size_t stride = static_cast<std::size_t>(std::max(rows, 0));
  if (rows > 1 && r.chance(0.5)) {
    const int copies = r.between(1, rows / 2 + 1);
    for (int c = 0; c < copies; ++c) {
      const int from = r.between(0, rows - 1), to = r.between(0, rows - 1);
      for (int k = 0; k < cols; ++k) x[to + stride * k] = x[from + stride * k];
    }
  }
  if (cols > 0 && r.chance(0.5)) {
    const int constant = r.between(1, cols / 3 + 1);
    for (int c = 0; c < constant; ++c) {
      const int k = r.between(0, cols - 1);
      const double v = r.chance(0.5) ? 1.0 : 0.0;
      for (int i = 0; i < rows; ++i) x[i + stride * k] = v;
    }
  }
  return x;
}

// ---------------------------------------------------------------------------
// Kernel entry points

// An output array with guard entries on both sides: entries the routine must
// not write keep the guard pattern.
struct guarded {
  static const int kGuard = 8;
  std::vector<double> storage;
  explicit guarded(std::size_t entries)
      : storage(entries + 2 * kGuard, -4.25) {}
  double* data() { return storage.data() + kGuard; }
  const double* data() const { return storage.data() + kGuard; }
  double at(std::size_t k) const { return data()[k]; }
  bool guards_intact() const {
    for (int k = 0; k < kGuard; ++k)
      if (storage[k] != -4.25 || storage[storage.size() - 1 - k] != -4.25) return false;
    return true;
  }
  bool untouched() const {
    for (double v : storage)
      if (v != -4.25) return false;
    return true;
  }
};

double pick_lambda(stress_random& r) {
  const double special[] = {0.0, 1.0, 0.5, 0.505, 1.5, -0.25, 1e300};
  if (r.chance(0.3)) return special[r.between(0, 6)];
  return r.uniform();
}

// What went wrong in one kernel case, or "" when every invariant holds.
std::string kernel_case(std::uint64_t seed) {
  stress_random r(seed);
  std::ostringstream fault;
  const int n = r.chance(0.06) ? r.between(-3, 0) : r.between(1, 70);
  const int p = r.chance(0.3) ? 62 + r.between(0, 4) : r.between(0, 200);
  const double lambda = pick_lambda(r);
  std::vector<double> cases = binary_cases(r, n, p);
  // Now and then one value that is not 0 or 1, which sends a call down the
  // general loop.
  if (n > 0 && p > 0 && r.chance(0.15)) {
    const double odd[] = {0.5, 2.0, -0.0, std::numeric_limits<double>::quiet_NaN()};
    cases[r.between(0, static_cast<int>(cases.size()) - 1)] = odd[r.between(0, 3)];
  }
  const std::size_t rows = static_cast<std::size_t>(std::max(n, 0));

  guarded k(rows * rows);
  // Negative sizes and a lambda outside [0, 1] are refused before anything
  // is written.
  if (n < 0 || !(lambda >= 0.0 && lambda <= 1.0)) {
    bool refused = false;
    try {
      aakernel(cases.data(), &lambda, k.data(), &n, &p);
    } catch (const r_error&) {
      refused = true;
    }
    if (!refused) fault << "aakernel accepted n = " << n << ", lambda = " << lambda << "; ";
    if (!k.untouched()) fault << "aakernel wrote before refusing; ";
    return fault.str();
  }
  aakernel(cases.data(), &lambda, k.data(), &n, &p);
  if (!k.guards_intact()) fault << "aakernel wrote outside its n x n output; ";
  if (n <= 0) {
    if (!k.untouched()) fault << "aakernel wrote with n = " << n << "; ";
    return fault.str();
  }
  for (std::size_t j = 0; j < rows; ++j)
    for (std::size_t i = 0; i < j; ++i)
      if (bits(k.at(i + j * rows)) != bits(k.at(j + i * rows))) {
        fault << "aakernel not symmetric at (" << i << ", " << j << "); ";
        i = j = rows;
      }

  guarded general(rows * rows);
  aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::raw, general.data(),
                     aa::route::general);
  if (std::memcmp(general.data(), k.data(), rows * rows * sizeof(double)) != 0)
    fault << "aakernel differs from the general loop; ";

  guarded same(rows * rows);
  aapredict(cases.data(), cases.data(), &lambda, same.data(), &n, &p, &n);
  if (!same.guards_intact()) fault << "aapredict wrote outside its output; ";
  if (std::memcmp(same.data(), k.data(), rows * rows * sizeof(double)) != 0)
    fault << "aapredict on the training cases differs from aakernel; ";

  // New cases drawn from the training cases (repeats allowed): each row of
  // the result is that case's row of the training kernel.
  const int m = r.chance(0.06) ? r.between(-2, 0) : r.between(1, 50);
  const std::size_t new_rows = static_cast<std::size_t>(std::max(m, 0));
  std::vector<int> source(new_rows);
  std::vector<double> fresh(new_rows * p);
  for (std::size_t i = 0; i < new_rows; ++i) {
    source[i] = r.between(0, n - 1);
    for (int f = 0; f < p; ++f)
      fresh[i + new_rows * f] = cases[source[i] + rows * f];
  }
  guarded cross(new_rows * rows);
  if (m < 0) {
    bool refused = false;
    try {
      aapredict(fresh.data(), cases.data(), &lambda, cross.data(), &m, &p, &n);
    } catch (const r_error&) {
      refused = true;
    }
    if (!refused) fault << "aapredict accepted n_new = " << m << "; ";
    if (!cross.untouched()) fault << "aapredict wrote before refusing; ";
    return fault.str();
  }
  aapredict(fresh.data(), cases.data(), &lambda, cross.data(), &m, &p, &n);
  if (!cross.guards_intact()) fault << "aapredict wrote outside its m x n output; ";
  if (m <= 0) {
    if (!cross.untouched()) fault << "aapredict wrote with n_new = " << m << "; ";
    return fault.str();
  }
  for (std::size_t i = 0; i < new_rows; ++i)
    for (std::size_t j = 0; j < rows; ++j)
      if (bits(cross.at(i + j * new_rows)) != bits(k.at(source[i] + j * rows))) {
        fault << "aapredict row " << i << " differs from training row " << source[i] << "; ";
        i = new_rows;
        break;
      }
  return fault.str();
}

TEST(Stress, KernelEntryPoints) {
  const budget time;
  int cases = 0;
  for (std::uint64_t seed = 1; seed <= 5000 && !time.spent(); ++seed, ++cases) {
    const std::string fault = kernel_case(seed);
    ASSERT_EQ(fault, "") << "kernel case seed " << seed;
  }
  RecordProperty("cases", cases);
}

// ---------------------------------------------------------------------------
// Training entry point

const char* const kNonFiniteLine =
    "** Error: the weights of the model are not finite; no results written\n";

struct training_case {
  int n = 0, m = 0, likelihood = 1, max_iterations = 1;
  double noise_std = 1.0, min_delta_log_alpha = 0.0;
  std::vector<double> basis, targets;
  std::string description;
};

// A random basis: the kernel of random binary cases against themselves or
// against a random choice of them (so M may differ from N), with duplicated,
// all-zero, constant and rescaled columns mixed in, and random or constant
// targets.
training_case make_training_case(std::uint64_t seed) {
  stress_random r(seed);
  training_case c;
  std::ostringstream what;
  c.n = r.between(2, 30);
  const int p = r.between(1, 40);
  const std::vector<double> cases = binary_cases(r, c.n, p);
  const double lambda = 0.5 + 0.4 * r.uniform();
  const std::size_t n = static_cast<std::size_t>(c.n);
  if (r.chance(0.5)) {
    c.m = c.n;
    c.basis.resize(n * n);
    aakernel(cases.data(), &lambda, c.basis.data(), &c.n, &p);
    what << "square kernel";
  } else {
    c.m = r.between(1, 35);
    std::vector<double> centres(static_cast<std::size_t>(c.m) * p);
    for (int j = 0; j < c.m; ++j) {
      const int from = r.between(0, c.n - 1);
      for (int f = 0; f < p; ++f)
        centres[j + static_cast<std::size_t>(c.m) * f] = cases[from + n * f];
    }
    c.basis.resize(n * c.m);
    aapredict(cases.data(), centres.data(), &lambda, c.basis.data(), &c.n, &p, &c.m);
    what << "kernel against " << c.m << " centres";
  }
  const int edits = r.chance(0.6) ? r.between(1, 4) : 0;
  for (int e = 0; e < edits; ++e) {
    double* column = c.basis.data() + n * r.between(0, c.m - 1);
    switch (r.between(0, 3)) {
      case 0: {  // a duplicate of another column
        const double* from = c.basis.data() + n * r.between(0, c.m - 1);
        std::copy(from, from + n, column);
        what << ", duplicated column";
        break;
      }
      case 1:
        std::fill(column, column + n, 0.0);
        what << ", zero column";
        break;
      case 2:
        std::fill(column, column + n, 1.0);
        what << ", constant column";
        break;
      default: {
        const double factor = std::pow(10.0, r.between(-3, 3));
        for (std::size_t i = 0; i < n; ++i) column[i] *= factor;
        what << ", rescaled column";
      }
    }
  }

  c.likelihood = r.chance(0.5) ? 1 : 0;
  const int kind = r.between(0, 3);
  for (std::size_t i = 0; i < n; ++i) {
    double t;
    if (kind == 0) {  // constant
      t = c.likelihood == 1 ? (seed % 2 ? 1.0 : 0.0) : (seed % 2 ? 0.75 : 0.0);
    } else if (kind == 1) {  // follows the first feature
      t = cases[i] + (c.likelihood == 0 ? 0.1 * (r.uniform() - 0.5) : 0.0);
    } else {  // unrelated to the cases
      t = c.likelihood == 1 ? (r.chance(0.5) ? 1.0 : 0.0) : 2.0 * r.uniform() - 1.0;
    }
    c.targets.push_back(t);
  }
  what << (kind == 0 ? ", constant targets" : kind == 1 ? ", targets follow a feature"
                                                        : ", random targets");
  c.max_iterations = r.chance(0.2) ? r.between(1, 5) : r.between(6, 400);
  const double min_changes[] = {0.0, 1e-3, 0.1, 1.0};
  c.min_delta_log_alpha = min_changes[r.between(0, 3)];
  c.noise_std = 0.05 + 2.0 * r.uniform();
  what << (c.likelihood == 1 ? ", Bernoulli" : ", Gaussian") << ", N = " << c.n
       << ", M = " << c.m << ", limit " << c.max_iterations;
  c.description = what.str();
  return c;
}

struct run_output {
  std::vector<int> used;
  std::vector<double> weights;
  std::string console;
};

run_output run(const training_case& c) {
  run_output o{std::vector<int>(c.m, kSentinelIndex),
               std::vector<double>(c.m, kSentinelWeight), ""};
  console::clear();
  initial(c.basis.data(), c.targets.data(), &c.n, &c.m, o.used.data(), o.weights.data(),
          &c.max_iterations, &c.likelihood, &c.noise_std, &c.min_delta_log_alpha);
  o.console = console::text();
  return o;
}

// The ways a run ends without results, each with its last console line.
bool ends_as_failure(const std::string& text) {
  const std::size_t last = text.rfind('\n', text.size() - 2);
  const std::string line = text.substr(last == std::string::npos ? 0 : last + 1);
  return line.rfind("***Warning ** Ill conditioned Hessian (", 0) == 0 ||
         line == "** Warning Problem with Cholskey Decomposition\n" ||
         line == kNonFiniteLine ||
         line == "the least squares solution could not be computed.\n";
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string training_fault(const training_case& c) {
  std::ostringstream fault;
  const std::vector<double> basis = c.basis, targets = c.targets;
  run_output o;
  try {
    o = run(c);
  } catch (...) {
    return "an exception escaped initial";
  }
  if (c.basis != basis || c.targets != targets) fault << "inputs changed; ";

  int size = 0;
  while (size < c.m && o.used[size] != kSentinelIndex) ++size;
  const bool written = size > 0;
  if (written != ends_with(o.console, " likelihood updates\n"))
    fault << (written ? "results without an action summary; " : "a summary without results; ");
  if (!written && !ends_as_failure(o.console)) fault << "no results and no reason given; ";
  const int added = summary_count(o.console, "Added");
  if (written && size != 1 + added - summary_count(o.console, "Deleted"))
    fault << "model size " << size << " disagrees with the action summary; ";

  std::set<int> distinct;
  for (int k = 0; k < size; ++k) {
    if (o.used[k] < 0 || o.used[k] >= c.m) fault << "used_out[" << k << "] = " << o.used[k] << "; ";
    distinct.insert(o.used[k]);
    if (!std::isfinite(o.weights[k])) fault << "weight " << k << " = " << o.weights[k] << "; ";
  }
  if (static_cast<int>(distinct.size()) != size) fault << "repeated columns in used_out; ";
  for (int k = size; k < c.m; ++k)
    if (o.used[k] != kSentinelIndex || o.weights[k] != kSentinelWeight)
      fault << "entry " << k << " past the model written; ";
  if (fault.tellp() == 0) {
    const std::size_t n = static_cast<std::size_t>(c.n);
    for (std::size_t i = 0; i < n; ++i) {
      double eta = 0.0;
      for (int k = 0; k < size; ++k) eta += o.weights[k] * c.basis[i + n * o.used[k]];
      if (!std::isfinite(eta)) {
        fault << "prediction " << i << " = " << eta << "; ";
        break;
      }
    }
  }

  // No state survives a call, and nothing unset decides the result.
  const run_output again = run(c);
  if (again.used != o.used || !same_bits(again.weights, o.weights) || again.console != o.console)
    fault << "a second identical call differs; ";
  if (fault.tellp() != 0) fault << "\nconsole:\n" << o.console;
  return fault.str();
}

TEST(Stress, TrainingEntryPoint) {
  const budget time;
  int cases = 0;
  for (std::uint64_t seed = 1; seed <= 4000 && !time.spent(); ++seed, ++cases) {
    const training_case c = make_training_case(seed);
    const std::string fault = training_fault(c);
    ASSERT_EQ(fault, "") << "training case seed " << seed << " (" << c.description << ")";
  }
  RecordProperty("cases", cases);
}

}  // namespace

// ---------------------------------------------------------------------------
// Degenerate data the randomized cases found

namespace {

training_case fixed_case(int n, int m, std::vector<double> basis, std::vector<double> targets,
                         double noise_std) {
  training_case c;
  c.n = n;
  c.m = m;
  c.likelihood = 0;
  c.max_iterations = 100;
  c.noise_std = noise_std;
  c.min_delta_log_alpha = 1e-3;
  c.basis = std::move(basis);
  c.targets = std::move(targets);
  return c;
}

TEST(Degenerate, EqualTargetsFittedExactlyKeepAFiniteNoiseLevel) {
  // A constant column fits equal targets exactly. The noise estimate of that
  // fit is +infinity and the cap of equal targets is too; taken as the
  // precision it made the weights NaN, reported as a converged model.
  const training_case c = fixed_case(
      6, 2, {1, 1, 1, 1, 1, 1, 0.5, 0.25, 0.25, 1, 0.75, 1}, std::vector<double>(6, 0.75), 1.0);
  const run_output o = run(c);
  ASSERT_TRUE(ends_with(o.console, " likelihood updates\n")) << o.console;
  EXPECT_EQ(o.console.find("nan"), std::string::npos) << o.console;
  EXPECT_EQ(o.used[0], 0) << o.console;
  for (int i = 0; i < c.n; ++i) {
    double fit = 0.0;
    for (int k = 0; k < c.m && o.used[k] != kSentinelIndex; ++k)
      fit += o.weights[k] * c.basis[i + c.n * o.used[k]];
    // The noise precision has grown past 1e30 before the fit became exact,
    // so the shrinkage of the weights is far below double precision.
    EXPECT_NEAR(fit, 0.75, 1e-15) << "case " << i;
  }
}

TEST(Degenerate, NonFiniteWeightsAreNotWritten) {
  // Zero targets: the first precision is -p, which the first factorisation
  // should refuse, but rounding leaves the Hessian p + alpha a hair above 0
  // at this noise level; the model that follows is NaN throughout.
  const training_case c = fixed_case(
      4, 3, {0.25, 0.5, 0.5, 0.75, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5, 0.25, 1},
      std::vector<double>(4, 0.0), 0.57578021610067642);
  const run_output o = run(c);
  EXPECT_TRUE(ends_with(o.console, kNonFiniteLine)) << o.console;
  EXPECT_EQ(o.console.find("Action Summary"), std::string::npos) << o.console;
  EXPECT_EQ(o.used, std::vector<int>(c.m, kSentinelIndex));
  EXPECT_EQ(o.weights, std::vector<double>(c.m, kSentinelWeight));
}

}  // namespace
