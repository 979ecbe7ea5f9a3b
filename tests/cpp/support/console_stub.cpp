#include "console_stub.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
std::string& buffer() {
  static std::string text;
  return text;
}

std::string format(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::vector<char> out(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
  std::vsnprintf(out.data(), out.size(), fmt, args);
  return std::string(out.data(), static_cast<std::size_t>(n > 0 ? n : 0));
}
}  // namespace

namespace console {
const std::string& text() { return buffer(); }
void clear() { buffer().clear(); }
}  // namespace console

extern "C" void Rprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  buffer() += format(fmt, args);
  va_end(args);
}

// R's error() never returns; in the tests it becomes an exception that
// EXPECT_THROW can see.
extern "C" void Rf_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = format(fmt, args);
  va_end(args);
  throw r_error(message);
}
