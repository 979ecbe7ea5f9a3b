// The host symbols the native core uses. Inside R they are R's own console
// printer and error(); the native unit tests link a recording stand-in.
#ifndef VELBROOK_CONSOLE_H
#define VELBROOK_CONSOLE_H

extern "C" {
void Rprintf(const char* format, ...);
// Raises an R error and does not return (a long jump inside R): call it only
// where no C++ object with a destructor is alive.
[[noreturn]] void Rf_error(const char* format, ...);
}

#endif
