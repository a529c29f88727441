/*
 * Turns one text line into up to kNChan integers and a count of low ones. Short digit runs are
 * converted from one eight-byte load; other fields go through slow_field, which also moves the
 * pointer on.
 */
#include "waveform/line_parser.h"

#include <cstring>
#include <vector>

#include "waveform/number_scan.h"

namespace ampgain {

using scan::leading_digits;
using scan::short_number;
using scan::slow_field;

LineFields parse_line(const char* p, std::int32_t* values) {
    int k = 0;
    int low = 0;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (k == kNChan) break;
        std::uint64_t w;
        const int len = leading_digits(p, w);
        std::int32_t v;
        // Eight digits may continue past the loaded word, and a sign or carriage return needs
        // atoi's rules: "12\r" has len 2 but goes to slow_field, which yields 12.
        if (len > 0 && len < 8 && (p[len] == ' ' || p[len] == '\n')) {
            v = short_number(w, len);
            p += len;
        } else {
            // Trailing spaces must not add a field of value 0.
            if (*p == '\n' || *p == '\0') break;
            v = slow_field(p);
        }
        values[k++] = v;
        low += v <= kLowValue;
        if (*p == '\0') break;
    }
    return {k, low, p};
}

LineFields parse_line_text(std::string_view line, std::int32_t* values) {
    std::vector<char> buf(line.size() + 1 + kLinePadding, '\0');
    if (!line.empty()) std::memcpy(buf.data(), line.data(), line.size());
    buf[line.size()] = '\n';
    LineFields f = parse_line(buf.data(), values);
    // The stop pointer would dangle once buf is destroyed.
    f.stop = nullptr;
    return f;
}

std::int32_t parse_field(std::string_view field) {
    std::vector<char> buf(field.size() + 1, '\0');
    if (!field.empty()) std::memcpy(buf.data(), field.data(), field.size());
    const char* p = buf.data();
    return slow_field(p);
}

}  // namespace ampgain
