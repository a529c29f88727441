/*
 * Formats the tool's messages and turns an Outcome into an exit status.
 */
#include "run/console.h"

#include <cstdarg>

namespace ampgain {

void warn(Console& console, const char* format, ...) {
    std::fputs(console.program, console.err);
    std::fputs(": ", console.err);
    va_list args;
    va_start(args, format);
    std::vfprintf(console.err, format, args);
    va_end(args);
    std::fputc('\n', console.err);
    std::fflush(console.err);
}

std::string format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf only measures, but it uses up its argument list; the second pass needs
    // the original untouched.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

int leave(Console& console, const Outcome& outcome) {
    // Lost console output is only warned about: the exit status stays that of the outcome.
    if (std::fflush(console.out) != 0 || std::ferror(console.out)) {
        warn(console, "warning: the console lines could not all be written to standard output");
    }
    if (!outcome.error.empty()) warn(console, "%s", outcome.error.c_str());
    return outcome.status;
}

}  // namespace ampgain
