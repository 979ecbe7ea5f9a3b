// dlib's relevance vector machine trainers, run as a peer for the benchmark.
//
//   dlib_rvm class   aa|aa-scaled LAMBDA train.bin test.bin
//   dlib_rvm regress rbf GAMMA  train.bin test.bin
//
// Each .bin file holds doubles: n, p, the n x p cases column-major, then the n
// targets (0/1 for classification). Prints one line of key=value figures: the
// training time of dlib's train() alone, the number of relevance vectors, and
// the held-out accuracy (classification) or RMS error (regression).
//
// The Aitchison-Aitken kernel of two 0/1 cases is pow(1 - l, d) * pow(l, p - d),
// d the number of disagreeing features. The functor below gives dlib that
// kernel at popcount speed: a case is held as 32-bit groups of its features,
// each stored exactly in a double (dlib's samples are matrices of doubles), and
// the p + 1 possible values come from a table, so dlib's time is spent in its
// own algorithm, not in our kernel. "aa-scaled" divides every value by the
// largest one, lambda^p (lambda >= 0.5): ((1 - l) / l)^d. dlib's trainer is not
// indifferent to the scale of its kernel: on DNA with lambda 0.505 the raw
// values (about 1e-53) leave it with one vector and chance accuracy.
#include <dlib/svm.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using sample = dlib::matrix<double, 0, 1>;

struct aa_kernel {
  typedef double scalar_type;
  typedef sample sample_type;
  typedef dlib::default_memory_manager mem_manager_type;

  aa_kernel() = default;
  aa_kernel(double lambda, int p, bool scaled) : lambda(lambda), p(p), scaled(scaled) {
    auto t = std::make_shared<std::vector<double>>(static_cast<std::size_t>(p) + 1);
    for (int d = 0; d <= p; ++d) {
      const double dd = static_cast<double>(d), pd = static_cast<double>(p);
      if (!scaled)
        (*t)[d] = std::pow(1.0 - lambda, dd) * std::pow(lambda, pd - dd);
      else if (lambda >= 0.5)
        (*t)[d] = std::pow((1.0 - lambda) / lambda, dd);
      else
        (*t)[d] = std::pow(lambda / (1.0 - lambda), pd - dd);
    }
    table = t;
  }

  double operator()(const sample& a, const sample& b) const {
    unsigned d = 0;
    for (long k = 0; k < a.size(); ++k)
      d += static_cast<unsigned>(__builtin_popcount(static_cast<std::uint32_t>(a(k)) ^
                                                   static_cast<std::uint32_t>(b(k))));
    return (*table)[d];
  }
  bool operator==(const aa_kernel& o) const {
    return lambda == o.lambda && p == o.p && scaled == o.scaled;
  }

  double lambda = 0.5;
  int p = 0;
  bool scaled = false;
  std::shared_ptr<const std::vector<double>> table;
};

struct problem {
  int n = 0, p = 0;
  std::vector<double> x, y;  // x column-major
};

bool read_problem(const char* path, problem& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  double head[2];
  bool ok = std::fread(head, sizeof(double), 2, f) == 2;
  if (ok) {
    out.n = static_cast<int>(head[0]);
    out.p = static_cast<int>(head[1]);
    out.x.resize(static_cast<std::size_t>(out.n) * out.p);
    out.y.resize(out.n);
    ok = std::fread(out.x.data(), sizeof(double), out.x.size(), f) == out.x.size() &&
         std::fread(out.y.data(), sizeof(double), out.y.size(), f) == out.y.size();
  }
  std::fclose(f);
  return ok;
}

std::vector<sample> packed_samples(const problem& pr) {
  const int groups = (pr.p + 31) / 32;
  std::vector<sample> s(pr.n);
  for (int i = 0; i < pr.n; ++i) {
    s[i].set_size(groups);
    for (int g = 0; g < groups; ++g) {
      std::uint32_t bits = 0;
      for (int k = 32 * g; k < std::min(pr.p, 32 * g + 32); ++k)
        if (pr.x[i + static_cast<std::size_t>(k) * pr.n] != 0.0) bits |= std::uint32_t{1} << (k - 32 * g);
      s[i](g) = static_cast<double>(bits);
    }
  }
  return s;
}

std::vector<sample> dense_samples(const problem& pr) {
  std::vector<sample> s(pr.n);
  for (int i = 0; i < pr.n; ++i) {
    s[i].set_size(pr.p);
    for (int k = 0; k < pr.p; ++k) s[i](k) = pr.x[i + static_cast<std::size_t>(k) * pr.n];
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s class aa|aa-scaled LAMBDA | regress rbf GAMMA  train.bin test.bin\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], kernel = argv[2];
  const double param = std::atof(argv[3]);
  problem train, test;
  if (!read_problem(argv[4], train) || !read_problem(argv[5], test)) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[4], argv[5]);
    return 1;
  }
  try {
    if (mode == "class" && (kernel == "aa" || kernel == "aa-scaled")) {
      const std::vector<sample> xs = packed_samples(train), ts = packed_samples(test);
      std::vector<double> labels(train.n);
      for (int i = 0; i < train.n; ++i) labels[i] = train.y[i] > 0.5 ? 1.0 : -1.0;
      dlib::rvm_trainer<aa_kernel> trainer;
      trainer.set_kernel(aa_kernel(param, train.p, kernel == "aa-scaled"));
      const auto start = std::chrono::steady_clock::now();
      const dlib::decision_function<aa_kernel> df = trainer.train(xs, labels);
      const double t = seconds_since(start);
      int right = 0;
      for (int i = 0; i < test.n; ++i) right += (df(ts[i]) >= 0) == (test.y[i] > 0.5);
      std::printf("seconds=%.3f vectors=%ld accuracy=%.4f\n", t,
                  static_cast<long>(df.basis_vectors.size()),
                  static_cast<double>(right) / test.n);
    } else if (mode == "regress" && kernel == "rbf") {
      typedef dlib::radial_basis_kernel<sample> rbf;
      const std::vector<sample> xs = dense_samples(train), ts = dense_samples(test);
      dlib::rvm_regression_trainer<rbf> trainer;
      trainer.set_kernel(rbf(param));
      const auto start = std::chrono::steady_clock::now();
      const dlib::decision_function<rbf> df = trainer.train(xs, train.y);
      const double t = seconds_since(start);
      double sq = 0;
      for (int i = 0; i < test.n; ++i) {
        const double e = df(ts[i]) - test.y[i];
        sq += e * e;
      }
      std::printf("seconds=%.3f vectors=%ld rmse=%.5f\n", t,
                  static_cast<long>(df.basis_vectors.size()), std::sqrt(sq / test.n));
    } else {
      std::fprintf(stderr, "unknown mode/kernel %s %s\n", argv[1], argv[2]);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dlib: %s\n", e.what());
    return 1;
  }
  return 0;
}
