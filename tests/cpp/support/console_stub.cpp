#include "console_stub.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
std::string& buffer() {
  static std::string text;
  return text;
}

bool stub_busy = false;

// Marks the stand-in's own work for console::busy().
class busy_scope {
 public:
  busy_scope() : outer_(stub_busy) { stub_busy = true; }
  ~busy_scope() { stub_busy = outer_; }
  busy_scope(const busy_scope&) = delete;
  busy_scope& operator=(const busy_scope&) = delete;

 private:
  bool outer_;
};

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
bool busy() { return stub_busy; }
}  // namespace console

extern "C" void Rprintf(const char* fmt, ...) {
  busy_scope scope;
  va_list args;
  va_start(args, fmt);
  buffer() += format(fmt, args);
  va_end(args);
}

// R's error() never returns; in the tests it becomes an exception that
// EXPECT_THROW can see. The exception is built inside the busy scope: its
// message is the stand-in's storage, not the caller's.
extern "C" void Rf_error(const char* fmt, ...) {
  busy_scope scope;
  va_list args;
  va_start(args, fmt);
  std::string message = format(fmt, args);
  va_end(args);
  throw r_error(message);
}
