// Kept diagnostics (see console.h).
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "console.h"

namespace diagnostics {

namespace {

// Room for every failure a run can report, several times over; a longer text
// is cut, never the console line.
constexpr std::size_t capacity = 1024;
thread_local char raw[capacity];  // as printed
thread_local std::size_t raw_used = 0;
thread_local char joined[capacity];

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

void print(const char* format, ...) {
  char line[capacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Rprintf("%s", line);
  for (const char* c = line; *c != '\0' && raw_used + 1 < capacity; ++c)
    raw[raw_used++] = *c;
  raw[raw_used] = '\0';
}

void clear() {
  raw_used = 0;
  raw[0] = '\0';
}

const char* text() {
  // Each line without its surrounding blanks; empty lines dropped.
  std::size_t out = 0, start = 0;
  while (start < raw_used) {
    std::size_t end = start;
    while (end < raw_used && raw[end] != '\n') ++end;
    std::size_t first = start, last = end;
    while (first < last && blank(raw[first])) ++first;
    while (last > first && blank(raw[last - 1])) --last;
    if (first < last) {
      if (out > 0) joined[out++] = ' ';
      for (std::size_t k = first; k < last; ++k) joined[out++] = raw[k];
    }
    start = end + 1;
  }
  joined[out] = '\0';
  return joined;
}

}  // namespace diagnostics
