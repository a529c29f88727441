// Fields of one ADC text line, read exactly as strtok(line, " ") and atoi read
// them:
// - fields are maximal runs of characters other than the space; the line's text
//   ends at its first NUL byte, as a C string does;
// - a field's value: leading '\t' '\v' '\f' '\r' skipped, an optional sign,
//   decimal digits, stop at the first other character; no digits reads as 0;
//   a number outside the int32 range reads as the nearest limit;
// - only the first kNChan fields are stored and counted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/constants.h"

namespace ampgain {

// Bytes that must be readable after a line's newline: the parser loads eight
// bytes at a time.
inline constexpr int kLinePadding = 8;

struct LineFields {
    int fields = 0;              // fields stored, at most kNChan
    int low = 0;                 // stored values <= kLowValue
    const char* stop = nullptr;  // where parsing ended: the newline, or earlier
};

// Parses the line that starts at `line` and ends at the first '\n' after it.
// Precondition: that newline exists and kLinePadding bytes after it are readable.
LineFields parse_line(const char* line, std::int32_t* values);

// Convenience for tests and tools: copies `line` (no newline in it) into a
// padded buffer and parses it.
LineFields parse_line_text(std::string_view line, std::int32_t* values);

// One field as atoi reads it, saturated to the int32 range.
std::int32_t parse_field(std::string_view field);

inline bool is_zero_line(const LineFields& f) {
    return f.low > kMinZerosLine;
}

}  // namespace ampgain
