// GFLOP/s of the core's own product (src/linalg/own_product.h) against dgemm
// of Debian's reference BLAS and of OpenBLAS on one thread, at the shapes of
// the training's products, all three in one process and timed in turns so
// that a busy machine slows them alike:
//
//   main    basis' [B Phi, r]  A' B, A of N x W, B of N x (m + 1)
//   hessian Phi' B Phi         A' B, both N x m
//   project basis_b_phi S      A B,  A of W x m, B of m x m
//   vector  basis' v           A' v, A of N x W (a product with one column)
//   vectorN Phi mu             A v,  A of N x m
//
//   own_product [--quick] [--repeats=R] [--reference=libblas.so.3] [--openblas=libblas.so.3]
//
// Both libraries are opened with dlopen (RTLD_LOCAL), so neither replaces the
// other; OpenBLAS gets OPENBLAS_NUM_THREADS=1 before it loads. Each figure is
// the median over the repeats of 2 m n k / seconds; "rel.diff" is the largest
// |own - reference| over the largest |reference| of the product. Build it with
// R's compiler and flags, as the package is built (bench/own_product.sh).
//
// Built with -DOWN_PRODUCT_AS_DGEMM -shared -fPIC -fvisibility=hidden, the
// same file is instead a library that, loaded with LD_PRELOAD in front of the
// reference BLAS, answers every dgemm_ with beta = 0 (every product of the
// training) from the own product and passes the others on to the real
// dgemm_. It measures what a whole training run gains before the training is
// wired to the product, and is a benchmark tool only: the .C entries' results
// must stay those of the host's BLAS. OWN_PRODUCT_COUNT=1 counts the calls;
// OWN_PRODUCT_VERIFY=1 also runs each answered call on the real dgemm_ and
// reports the largest difference.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "own_product.h"

#if defined(OWN_PRODUCT_AS_DGEMM)

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "own_product.h"

namespace {
typedef void dgemm_fn(const char*, const char*, const int*, const int*, const int*,
                      const double*, const double*, const int*, const double*, const int*,
                      const double*, double*, const int*, std::size_t, std::size_t);
std::atomic<long> own_calls{0}, passed_calls{0};

bool transposed(char c) { return c == 'T' || c == 't' || c == 'C' || c == 'c'; }
bool plain(char c) { return c == 'N' || c == 'n'; }

// With OWN_PRODUCT_VERIFY set, every answered call is also run by the real
// dgemm_ and the largest |own - dgemm| / max |dgemm| over the calls is kept,
// with the call's shape (one thread only: the training calls from one).
const bool verify = std::getenv("OWN_PRODUCT_VERIFY") != nullptr;
double worst = 0;
char worst_call[128] = "none";

void check_against(dgemm_fn* next, const char* ta, const char* tb, const int* m, const int* n,
                   const int* k, const double* alpha, const double* a, const int* lda,
                   const double* b, const int* ldb, const double* c, const int* ldc) {
  if (*m <= 0 || *n <= 0) return;
  std::vector<double> ref(static_cast<std::size_t>(*m) * *n);
  const double zero = 0.0;
  next(ta, tb, m, n, k, alpha, a, lda, b, ldb, &zero, ref.data(), m, 1, 1);
  double diff = 0, size = 0;
  for (int j = 0; j < *n; ++j)
    for (int i = 0; i < *m; ++i) {
      const double r = ref[i + static_cast<std::size_t>(*m) * j];
      const double o = c[i + static_cast<std::ptrdiff_t>(*ldc) * j];
      if (std::isnan(r) != std::isnan(o)) diff = HUGE_VAL;
      else if (std::isfinite(r)) diff = std::max(diff, std::fabs(o - r));
      if (std::isfinite(r)) size = std::max(size, std::fabs(r));
    }
  const double rel = size > 0 ? diff / size : diff;
  if (rel > worst) {
    worst = rel;
    std::snprintf(worst_call, sizeof worst_call, "%c%c m=%d n=%d k=%d lda=%d ldb=%d ldc=%d", *ta,
                  *tb, *m, *n, *k, *lda, *ldb, *ldc);
  }
}

// With OWN_PRODUCT_COUNT set, the calls of each kind at exit, on stderr.
struct report {
  ~report() {
    if (std::getenv("OWN_PRODUCT_COUNT") && own_calls + passed_calls > 0)
      std::fprintf(stderr, "own product: %ld dgemm calls answered, %ld (beta != 0) passed on\n",
                   own_calls.load(), passed_calls.load());
    if (verify && own_calls > 0)
      std::fprintf(stderr, "own product: largest relative difference from dgemm %.2e (%s)\n",
                   worst, worst_call);
  }
} at_exit;
}  // namespace

extern "C" __attribute__((visibility("default"))) void dgemm_(
    const char* ta, const char* tb, const int* m, const int* n, const int* k,
    const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
    const double* beta, double* c, const int* ldc, std::size_t la, std::size_t lb) {
  const bool known = (plain(*ta) || transposed(*ta)) && (plain(*tb) || transposed(*tb));
  static dgemm_fn* next = reinterpret_cast<dgemm_fn*>(dlsym(RTLD_NEXT, "dgemm_"));
  if (known && *beta == 0.0) {
    own_calls.fetch_add(1, std::memory_order_relaxed);
    const int mode = (transposed(*ta) ? 1 : 0) + (transposed(*tb) ? 2 : 0);
    own_product(mode, *m, *n, *k, *alpha, a, *lda, b, *ldb, c, *ldc);
    if (verify) check_against(next, ta, tb, m, n, k, alpha, a, lda, b, ldb, c, ldc);
    return;
  }
  passed_calls.fetch_add(1, std::memory_order_relaxed);
  next(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
}

#else  // the benchmark program

namespace {

typedef void dgemm_fn(const char*, const char*, const int*, const int*, const int*,
                      const double*, const double*, const int*, const double*, const int*,
                      const double*, double*, const int*, std::size_t, std::size_t);

dgemm_fn* open_dgemm(const std::string& path, const char* what) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot open the %s BLAS %s: %s\n", what, path.c_str(), dlerror());
    std::exit(1);
  }
  auto* threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads"));
  if (threads) threads(1);
  auto* f = reinterpret_cast<dgemm_fn*>(dlsym(lib, "dgemm_"));
  if (!f) {
    std::fprintf(stderr, "%s has no dgemm_\n", path.c_str());
    std::exit(1);
  }
  return f;
}

struct shape {
  const char* what;
  int mode;  // 0: A B, 1: A' B
  int n_cases, width, model;
  int m, n, k, arows, acols, brows, bcols;
};

shape make_shape(const char* what, int n_cases, int width, int model) {
  shape s{what, 1, n_cases, width, model, 0, 0, 0, 0, 0, 0, 0};
  if (std::strcmp(what, "main") == 0) {
    s.m = width; s.n = model + 1; s.k = n_cases;
    s.arows = n_cases; s.acols = width; s.brows = n_cases; s.bcols = model + 1;
  } else if (std::strcmp(what, "hessian") == 0) {
    s.m = model; s.n = model; s.k = n_cases;
    s.arows = n_cases; s.acols = model; s.brows = n_cases; s.bcols = model;
  } else if (std::strcmp(what, "vector") == 0) {  // basis' v: a product with one column
    s.m = width; s.n = 1; s.k = n_cases;
    s.arows = n_cases; s.acols = width; s.brows = n_cases; s.bcols = 1;
  } else if (std::strcmp(what, "vectorN") == 0) {  // Phi mu: A v with one column
    s.mode = 0;
    s.m = n_cases; s.n = 1; s.k = model;
    s.arows = n_cases; s.acols = model; s.brows = model; s.bcols = 1;
  } else {  // project
    s.mode = 0;
    s.m = width; s.n = model; s.k = model;
    s.arows = width; s.acols = model; s.brows = model; s.bcols = model;
  }
  return s;
}

double seconds_of(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int repeats = 3;
  std::string multiarch = "x86_64-linux-gnu";
  std::string reference = "/usr/lib/" + multiarch + "/blas/libblas.so.3";
  std::string openblas = "/usr/lib/" + multiarch + "/openblas-pthread/libblas.so.3";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg.rfind("--repeats=", 0) == 0) repeats = std::max(1, std::atoi(arg.c_str() + 10));
    else if (arg.rfind("--reference=", 0) == 0) reference = arg.substr(12);
    else if (arg.rfind("--openblas=", 0) == 0) openblas = arg.substr(11);
    else {
      std::fprintf(stderr, "usage: %s [--quick] [--repeats=R] [--reference=LIB] [--openblas=LIB]\n",
                   argv[0]);
      return 2;
    }
  }
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  dgemm_fn* ref_dgemm = open_dgemm(reference, "reference");
  dgemm_fn* open_dgemm_1 = open_dgemm(openblas, "OpenBLAS");

  std::vector<shape> shapes;
  const int main_grid[][3] = {
      // N, W, m
      {2000, 200, 10},    {2000, 200, 150},  {2000, 1000, 10},   {2000, 1000, 50},
      {2000, 2000, 10},   {2000, 2000, 50},  {2000, 2000, 150},  {10000, 200, 10},
      {10000, 1000, 50},  {10000, 2000, 10}, {10000, 2000, 150}, {100000, 200, 10},
      {100000, 200, 150}, {100000, 1000, 50}, {100000, 2000, 10}};
  const int quick_main[][3] = {{2000, 2000, 10}, {2000, 2000, 50}, {10000, 1000, 50},
                               {100000, 200, 10}};
  if (quick)
    for (const auto& g : quick_main) shapes.push_back(make_shape("main", g[0], g[1], g[2]));
  else
    for (const auto& g : main_grid) shapes.push_back(make_shape("main", g[0], g[1], g[2]));
  const int hessian_grid[][2] = {{2000, 50}, {2000, 150}, {10000, 150}, {100000, 50}};
  for (const auto& g : hessian_grid)
    if (!quick || g[0] == 2000) shapes.push_back(make_shape("hessian", g[0], 0, g[1]));
  shapes.push_back(make_shape("vector", 2000, 2000, 0));
  shapes.push_back(make_shape("vectorN", 2000, 0, 150));
  if (!quick) shapes.push_back(make_shape("vector", 100000, 200, 0));
  shapes.push_back(make_shape("project", 0, 2000, 50));
  shapes.push_back(make_shape("project", 0, 2000, 150));

  std::printf("own product kernel: %s\n", product_kernel_name(product_kernel_chosen()));
  std::printf("reference BLAS: %s\nOpenBLAS (1 thread): %s\n", reference.c_str(),
              openblas.c_str());
  std::printf("GFLOP/s, median of %d turns (own, reference, OpenBLAS timed in turn)\n\n", repeats);
  std::printf("%-8s %7s %5s %4s %5s | %8s %8s %8s | %8s %8s | %9s\n", "product", "N", "W", "m",
              "mode", "own", "refBLAS", "OpenBLAS", "own/ref", "own/open", "rel.diff");

  for (const shape& s : shapes) {
    std::vector<double> A(static_cast<std::size_t>(s.arows) * s.acols);
    std::vector<double> B(static_cast<std::size_t>(s.brows) * s.bcols);
    unsigned long long state = 12345;
    auto uniform = [&state]() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    };
    for (double& a : A) a = uniform();
    for (double& b : B) b = 2.0 * uniform() - 1.0;
    std::vector<double> c_own(static_cast<std::size_t>(s.m) * s.n);
    std::vector<double> c_ref(c_own.size()), c_open(c_own.size());
    const char* ta = s.mode == 1 ? "T" : "N";
    const double one = 1.0, zero = 0.0;
    const double flops = 2.0 * s.m * s.n * static_cast<double>(s.k);
    std::vector<double> t_own, t_ref, t_open;
    for (int r = 0; r < repeats; ++r) {
      auto start = std::chrono::steady_clock::now();
      own_product(s.mode, s.m, s.n, s.k, 1.0, A.data(), s.arows, B.data(), s.brows,
                  c_own.data(), s.m);
      t_own.push_back(seconds_of(start));
      start = std::chrono::steady_clock::now();
      ref_dgemm(ta, "N", &s.m, &s.n, &s.k, &one, A.data(), &s.arows, B.data(), &s.brows, &zero,
                c_ref.data(), &s.m, 1, 1);
      t_ref.push_back(seconds_of(start));
      start = std::chrono::steady_clock::now();
      open_dgemm_1(ta, "N", &s.m, &s.n, &s.k, &one, A.data(), &s.arows, B.data(), &s.brows,
                   &zero, c_open.data(), &s.m, 1, 1);
      t_open.push_back(seconds_of(start));
    }
    double diff = 0, size = 0;
    for (std::size_t e = 0; e < c_ref.size(); ++e) {
      diff = std::max(diff, std::fabs(c_own[e] - c_ref[e]));
      size = std::max(size, std::fabs(c_ref[e]));
    }
    const double own = flops / median(t_own) * 1e-9, ref = flops / median(t_ref) * 1e-9,
                 open = flops / median(t_open) * 1e-9;
    const std::string cases = s.n_cases ? std::to_string(s.n_cases) : "-";
    const std::string width = s.width ? std::to_string(s.width) : "-";
    const std::string model = s.model ? std::to_string(s.model) : "-";
    std::printf("%-8s %7s %5s %4s %5s | %8.2f %8.2f %8.2f | %8.2f %8.2f | %9.1e\n", s.what,
                cases.c_str(), width.c_str(), model.c_str(), s.mode == 1 ? "A'B" : "AB", own, ref,
                open, own / ref, own / open, size > 0 ? diff / size : diff);
    std::fflush(stdout);
  }
  return 0;
}

#endif
