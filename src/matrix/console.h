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

// A line that says why a run is failing is printed like any other line of the
// console and also kept, so that the run can hand its reason to the host as a
// value; nobody reads the console back. The kept text lives in fixed storage
// (a run that ran out of memory can still say so) and belongs to the calling
// thread.
namespace diagnostics {
// Prints the formatted text and appends it to the kept text.
void print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Forgets the kept text; a run calls it when it starts.
void clear();
// The kept text: its lines joined by one space, without surrounding blanks.
const char* text();
}  // namespace diagnostics

#endif
