// Storage exhaustion in the middle of a training run. This executable
// replaces the global operator new and delete: while a failure is armed, the
// k-th allocation of the core throws std::bad_alloc, and every allocation and
// release is counted. Sweeping k over every allocation a whole run makes shows
// that wherever the run runs out of storage, `initial` lets no exception out,
// writes nothing, releases everything it took, prints the one line, and the
// next call works as if nothing had happened; and that the kernel routines
// give their result all the same. (The two LAPACK workspaces come from malloc
// and are outside the sweep; when one cannot be had, the same std::bad_alloc
// is thrown on the same way out.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "console_stub.h"
#include "run_support.h"
#include "trace.h"
#include "velbrook.h"
#include "test_util.h"

namespace {

struct heap_counter {
  bool armed = false;
  long long fail_at = -1;  // index of the allocation that fails; -1: none
  long long made = 0;      // allocations of the core while armed
  long long live = 0;      // of those, not released yet
  bool failed = false;
};
heap_counter heap;

// The console stand-in's own storage is not the core's: it is neither failed
// nor counted.
bool counted() { return heap.armed && !console::busy(); }

void* allocate(std::size_t size) {
  if (counted()) {
    if (heap.made == heap.fail_at) {
      heap.failed = true;
      throw std::bad_alloc();
    }
    ++heap.made;
    ++heap.live;
  }
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (counted()) --heap.live;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

const char* const kMemoryLine =
    "** Error: not enough memory for the training run; no results written\n";

struct problem {
  const char* name;
  int n, m, likelihood, max_iterations;
  double noise_std, min_delta_log_alpha;
  std::vector<double> basis, targets;
};

// An RBF basis of n random points on [-3, 3] with a copy of column 0 as an
// extra last column, so that the run meets a deferral. Targets: sin(2x) with
// noise (Gaussian) or its sign with a tenth of the labels flipped
// (Bernoulli). The seeds were picked so that each run also deletes.
problem rbf_problem(const char* name, int n, std::uint64_t seed, int likelihood) {
  problem p{name, n, n + 1, likelihood, 200, 0.3, 1e-3, {}, {}};
  lcg random{seed};
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 6.0 * random.next() - 3.0;
    const double u = random.next();
    p.targets.push_back(likelihood == 0 ? std::sin(2.0 * x[i]) + 0.2 * (u - 0.5)
                                        : ((std::sin(2.0 * x[i]) > 0.0) != (u < 0.1)));
  }
  p.basis.resize(static_cast<std::size_t>(n) * p.m);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      p.basis[i + n * j] = std::exp(-(x[i] - x[j]) * (x[i] - x[j]));
  for (int i = 0; i < n; ++i) p.basis[i + n * n] = p.basis[i];
  return p;
}

void PrintTo(const problem& p, std::ostream* os) { *os << p.name; }

struct outcome {
  std::vector<int> used;
  std::vector<double> weights;
  std::string console;
  bool escaped = false;  // an exception came out of initial

  bool untouched() const { return buffers_untouched(used, weights); }
};

// One call of the .C entry point, with the failure armed at allocation
// `fail_at` (-1: none). The console's storage is grown beforehand so that
// recording the run does not move it.
outcome run(const problem& p, long long fail_at) {
  outcome o{std::vector<int>(p.m, kSentinelIndex),
            std::vector<double>(p.m, kSentinelWeight), "", false};
  console::clear();
  heap = heap_counter{};
  heap.fail_at = fail_at;
  heap.armed = true;
  try {
    initial(p.basis.data(), p.targets.data(), &p.n, &p.m, o.used.data(),
            o.weights.data(), &p.max_iterations, &p.likelihood, &p.noise_std,
            &p.min_delta_log_alpha);
  } catch (...) {
    o.escaped = true;
  }
  heap.armed = false;
  o.console = console::text();
  return o;
}

class AllocationFailure : public ::testing::TestWithParam<problem> {};

TEST_P(AllocationFailure, EveryAllocationOfARunCanFailCleanly) {
  const problem& p = GetParam();
  const outcome reference = run(p, -1);
  ASSERT_FALSE(reference.escaped);
  ASSERT_FALSE(heap.failed);
  ASSERT_EQ(heap.live, 0) << "a normal run keeps storage";
  const long long total = heap.made;
  ASSERT_GT(total, 100);
  ASSERT_TRUE(ends_with(reference.console, " likelihood updates\n")) << reference.console;
  // The sweep must pass through the paths it is meant to cover.
  EXPECT_GT(summary_count(reference.console, "Deleted"), 0) << reference.console;
  EXPECT_GT(summary_count(reference.console, "Deferred"), 0) << reference.console;

  const std::string line = kMemoryLine;
  for (long long k = 0; k < total; ++k) {
    const outcome failed = run(p, k);
    const std::string& text = failed.console;
    // What came before the line is the start of the normal trace: nothing
    // but the one line was added, and nothing of the trace was printed twice.
    const bool has_line = ends_with(text, line);
    const std::string before = has_line ? text.substr(0, text.size() - line.size()) : "";
    const bool clean = !failed.escaped && heap.failed && heap.live == 0 &&
                       failed.untouched() && has_line &&
                       reference.console.compare(0, before.size(), before) == 0;
    const long long live = heap.live;
    const bool reached = heap.failed;

    const outcome next = run(p, -1);
    const bool recovered = !next.escaped && heap.live == 0 && next.used == reference.used &&
                           next.weights == reference.weights &&
                           next.console == reference.console;
    if (!clean || !recovered) {
      ADD_FAILURE() << p.name << ": allocation " << k << " of " << total
                    << (failed.escaped ? ": an exception escaped" : "")
                    << (reached ? "" : ": the failure was never reached")
                    << ": live allocations " << live
                    << (failed.untouched() ? "" : ": outputs written")
                    << (recovered ? "" : ": the next call differs") << "\nconsole:\n"
                    << text;
      return;
    }
  }
}

// The kernel routines allocate only for their fast path, and fall back to
// the general loop when that storage cannot be had: the result is the same
// to the bit wherever the failure strikes.
TEST(KernelAllocationFailure, FallsBackToTheGeneralLoop) {
  lcg random{17};
  static const int n = 37, m = 11, p = 130;
  static const double lambda = 0.55;
  std::vector<double> cases(static_cast<std::size_t>(n) * p);
  std::vector<double> fresh(static_cast<std::size_t>(m) * p);
  for (double& v : cases) v = random.next() < 0.4 ? 1.0 : 0.0;
  for (double& v : fresh) v = random.next() < 0.4 ? 1.0 : 0.0;

  struct call {
    const char* name;
    std::size_t entries;
    void (*fill)(const std::vector<double>&, const std::vector<double>&, double*);
  };
  const call calls[] = {
      {"aakernel", static_cast<std::size_t>(n) * n,
       [](const std::vector<double>& a, const std::vector<double>&, double* out) {
         aakernel(a.data(), &lambda, out, &n, &p);
       }},
      {"aapredict", static_cast<std::size_t>(m) * n,
       [](const std::vector<double>& a, const std::vector<double>& b, double* out) {
         aapredict(b.data(), a.data(), &lambda, out, &m, &p, &n);
       }},
  };
  for (const call& c : calls) {
    std::vector<double> reference(c.entries);
    heap = heap_counter{};
    heap.armed = true;
    c.fill(cases, fresh, reference.data());
    heap.armed = false;
    const long long total = heap.made;
    ASSERT_GT(total, 0) << c.name << " allocates nothing: the sweep tests nothing";
    for (long long k = 0; k < total; ++k) {
      std::vector<double> out(c.entries, -1.0);
      heap = heap_counter{};
      heap.fail_at = k;
      heap.armed = true;
      bool escaped = false;
      try {
        c.fill(cases, fresh, out.data());
      } catch (...) {
        escaped = true;
      }
      heap.armed = false;
      EXPECT_FALSE(escaped) << c.name << ", allocation " << k;
      EXPECT_TRUE(heap.failed) << c.name << ", allocation " << k;
      EXPECT_EQ(heap.live, 0) << c.name << ", allocation " << k;
      EXPECT_EQ(std::memcmp(out.data(), reference.data(), c.entries * sizeof(double)), 0)
          << c.name << ", allocation " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AllocationFailure,
    ::testing::Values(rbf_problem("gaussian", 12, 3, 0), rbf_problem("bernoulli", 16, 2, 1)),
    [](const ::testing::TestParamInfo<problem>& info) { return std::string(info.param.name); });

}  // namespace
