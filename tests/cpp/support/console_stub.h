// Recording stand-in for R's console, so that tests can assert the exact texts
// the core prints.
#ifndef VELBROOK_CONSOLE_STUB_H
#define VELBROOK_CONSOLE_STUB_H

#include <stdexcept>
#include <string>

namespace console {
// Everything printed since the last clear().
const std::string& text();
void clear();
// True while the stand-in itself formats or stores text. R's console does not
// take its storage from the C++ heap, so a test that makes the core's
// allocations fail lets these through.
bool busy();
}  // namespace console

// What the stand-in for R's error() throws, carrying the formatted message.
struct r_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#endif
