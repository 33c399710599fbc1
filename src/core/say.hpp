// Console output of the library.
//
// Standard-output messages are printed only while g_quiet_print_flag is 0;
// standard-error messages are printed always.
#pragma once

namespace vexa {

// printf to standard output, unless quiet.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line (text plus line end) on standard output, unless quiet.
void say_line(const char* text);
// printf to standard output, whatever the quiet flag says.
void say_always(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf to standard error, always.
void say_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Both flags are process-wide bytes written by the application.
bool quiet();
bool ready();

}  // namespace vexa
