// Native timings of the Aitchison-Aitken kernel on DNA's shape: the general
// loop (the straightforward sum of absolute differences with two pow calls per
// entry), the packed 0/1 path, and merely writing the n x n result once.
//
//   kernel_bench [repeats] [cases.bin n p]
//
// cases.bin holds n x p doubles, column-major, as R's writeBin(as.double(x))
// writes them; without it the cases are random 0/1 data of DNA's shape
// (3186 x 180, about a quarter of the features set).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "aa_kernel.h"

namespace {

struct Timing { double median, min, max; };

Timing time_it(int repeats, const std::function<void()>& run) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto end = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

void row(const char* what, const Timing& t) {
  std::printf("%-44s %10.2f %10.2f %10.2f\n", what, 1e3 * t.median, 1e3 * t.min, 1e3 * t.max);
}

// Keeps the compiler from dropping a fill whose result nobody reads.
double checksum(const std::vector<double>& k) {
  double s = 0;
  for (std::size_t e = 0; e < k.size(); e += 4099) s += k[e];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 11;
  if (repeats < 1) repeats = 1;
  int n = 3186, p = 180;
  std::vector<double> cases;
  const char* source = "random 0/1 data of DNA's shape";
  if (argc > 4) {
    n = std::atoi(argv[3]);
    p = std::atoi(argv[4]);
    cases.resize(static_cast<std::size_t>(n) * p);
    std::FILE* in = std::fopen(argv[2], "rb");
    if (!in || std::fread(cases.data(), sizeof(double), cases.size(), in) != cases.size()) {
      std::fprintf(stderr, "cannot read %d x %d doubles from %s\n", n, p, argv[2]);
      return 1;
    }
    std::fclose(in);
    source = argv[2];
  } else {
    std::mt19937 rng(1);
    std::bernoulli_distribution bit(0.25);
    cases.resize(static_cast<std::size_t>(n) * p);
    for (double& v : cases) v = bit(rng) ? 1.0 : 0.0;
  }
  const double lambda = 0.505;
  const std::size_t entries = static_cast<std::size_t>(n) * n;
  std::vector<double> kernel(entries, 0.0), reference(entries, 0.0);

  std::printf("cases: %s, n = %d, p = %d, lambda = %.3f; hardware popcount: %s\n",
              source, n, p, lambda, aa::hardware_popcount() ? "yes" : "no");
  std::printf("%-44s %10s %10s %10s\n", "figure (ms)", "median", "min", "max");

  const int slow_repeats = std::max(1, std::min(repeats, 3));
  const Timing general = time_it(slow_repeats, [&] {
    aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::raw, reference.data(),
                       aa::route::general);
  });
  row("general loop (aakernel before)", general);
  const Timing fast = time_it(repeats, [&] {
    aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::raw, kernel.data());
  });
  row("packed path (aakernel now)", fast);
  const bool same = std::memcmp(kernel.data(), reference.data(), entries * sizeof(double)) == 0;
  const Timing portable = time_it(repeats, [&] {
    aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::raw, kernel.data(),
                       aa::route::portable);
  });
  row("packed path, portable bit count", portable);
  const Timing scaled = time_it(repeats, [&] {
    aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::scaled, kernel.data());
  });
  row("packed path, scaled form", scaled);
  double fill_value = 0.25;
  const Timing write = time_it(repeats, [&] {
    fill_value += 1.0;
    std::fill(kernel.data(), kernel.data() + entries, fill_value);
  });
  row("writing the n x n matrix once", write);

  // A fresh result each time, as R hands the kernel a newly allocated matrix:
  // the first touch of every page is part of both figures.
  const Timing fresh_write = time_it(repeats, [&] {
    std::vector<double> k(entries, 1.0);
    fill_value += checksum(k);
  });
  row("allocating + writing a fresh matrix", fresh_write);
  const Timing fresh_fast = time_it(repeats, [&] {
    double* k = static_cast<double*>(std::malloc(entries * sizeof(double)));
    aa::fill_symmetric(cases.data(), n, p, lambda, aa::form::raw, k);
    fill_value += k[entries / 2];
    std::free(k);
  });
  row("allocating + packed path into it", fresh_fast);

  // Prediction shape: DNA's held-out 1186 cases against its 2000 training cases.
  const int m = std::min(1186, n / 3), t = n - m;
  std::vector<double> cross(static_cast<std::size_t>(m) * t), cross_ref(cross.size());
  const double* train = cases.data();  // rows 0..t-1 as a t-row array would need a copy:
  std::vector<double> a(static_cast<std::size_t>(m) * p), b(static_cast<std::size_t>(t) * p);
  for (int k = 0; k < p; ++k) {
    std::memcpy(&b[static_cast<std::size_t>(k) * t], train + static_cast<std::size_t>(k) * n,
                sizeof(double) * t);
    std::memcpy(&a[static_cast<std::size_t>(k) * m], train + static_cast<std::size_t>(k) * n + t,
                sizeof(double) * m);
  }
  const Timing cross_general = time_it(slow_repeats, [&] {
    aa::fill_cross(a.data(), m, b.data(), t, p, lambda, aa::form::raw, cross_ref.data(),
                   aa::route::general);
  });
  char label[80];
  std::snprintf(label, sizeof label, "aapredict %d x %d, general loop", m, t);
  row(label, cross_general);
  const Timing cross_fast = time_it(repeats, [&] {
    aa::fill_cross(a.data(), m, b.data(), t, p, lambda, aa::form::raw, cross.data());
  });
  std::snprintf(label, sizeof label, "aapredict %d x %d, packed path", m, t);
  row(label, cross_fast);
  const bool same_cross =
      std::memcmp(cross.data(), cross_ref.data(), cross.size() * sizeof(double)) == 0;

  std::printf("\n");
  std::printf("speed-up of the packed path over the general loop: %8.1f x  (goal >= 40)\n",
              general.median / fast.median);
  std::printf("packed path / writing the matrix once:             %8.2f x  (goal <= 4)\n",
              fast.median / write.median);
  std::printf("fresh matrix: packed path / allocating + writing:  %8.2f x\n",
              fresh_fast.median / fresh_write.median);
  std::printf("aapredict speed-up over the general loop:          %8.1f x\n",
              cross_general.median / cross_fast.median);
  std::printf("general loop per entry: %.1f ns; packed path per entry: %.2f ns\n",
              1e9 * general.median / entries, 1e9 * fast.median / entries);
  std::printf("bit-identical to the general loop: aakernel %s, aapredict %s\n",
              same ? "yes" : "NO", same_cross ? "yes" : "NO");
  std::printf("(checksum %g)\n", checksum(kernel) + checksum(cross) + fill_value);
  return same && same_cross ? 0 : 1;
}
