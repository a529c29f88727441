#include "base/console.h"

#include <cstdarg>

namespace ampgain {

namespace {

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

void warn(Console& console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformat(format, args);
    va_end(args);
    const std::string line =
        std::string(console.program) + ": " + escape_control_bytes(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), console.err);
    std::fflush(console.err);
}

std::string format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

int report_outcome(Console& console, const Outcome& outcome) {
    if (std::fflush(console.out) != 0 || std::ferror(console.out)) {
        warn(console, "warning: the console lines could not all be written to standard output");
    }
    if (!outcome.error.empty()) warn(console, "%s", outcome.error.c_str());
    return outcome.status;
}

}  // namespace ampgain
