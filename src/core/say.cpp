#include "core/say.hpp"

#include <cstdarg>
#include <cstdio>

#include "vexa_can_sdk.h"

extern "C" {
VEXA_CAN_SDK_API uint8_t g_isReady = 0;
VEXA_CAN_SDK_API uint8_t g_quiet_print_flag = 0;
}

namespace vexa {

// The flags are plain exported bytes that application threads write while
// the workers read them; read them atomically.
bool quiet() { return __atomic_load_n(&g_quiet_print_flag, __ATOMIC_RELAXED) != 0; }
bool ready() { return __atomic_load_n(&g_isReady, __ATOMIC_RELAXED) == 1; }

namespace {
// Each message goes to its stream in one write, so that messages printed
// by several threads at once never mix inside a line (the MinGW runtime's
// printf writes a message piece by piece).
void print(std::FILE* stream, const char* format, va_list args) {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof text) {
        std::fwrite(text, 1, static_cast<std::size_t>(n), stream);
    } else {
        std::vfprintf(stream, format, args);
    }
}
}  // namespace

void say(const char* format, ...) {
    if (quiet()) return;
    va_list args;
    va_start(args, format);
    print(stdout, format, args);
    va_end(args);
}

void say_always(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print(stdout, format, args);
    va_end(args);
}

void say_line(const char* text) {
    if (quiet()) return;
    std::puts(text);
}

void say_err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print(stderr, format, args);
    va_end(args);
}

}  // namespace vexa
