// The two host routines the kernel's .C entry points call, for the standalone
// kernel benchmark (inside R they are R's console printer and error()). The
// benchmark passes valid sizes only, so Rf_error would mean a broken benchmark.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" void Rprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

extern "C" [[noreturn]] void Rf_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}
