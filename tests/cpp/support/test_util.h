// Small helpers shared by the native tests.
#ifndef VELBROOK_TEST_UTIL_H
#define VELBROOK_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "matrix.h"

namespace {

// A matrix holding `values` in column-major order.
inline matrix make(int rows, int cols, std::vector<double> values) {
  return matrix(rows, cols, values.data());
}

inline matrix filled(int rows, int cols, double value) {
  return make(rows, cols, std::vector<double>(matrix::count(rows, cols), value));
}

inline std::vector<double> values(const matrix& a) {
  return std::vector<double>(a.data, a.data + a.size());
}

// Deterministic uniform numbers in [0, 1), the same on every platform.
struct lcg {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

inline bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

#endif
