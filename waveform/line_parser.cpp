#include "waveform/line_parser.h"

#include <cstring>
#include <vector>

namespace ampgain {
namespace {

bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// atoi on the field at p; advances p to the field's end (a space, the newline or NUL).
std::int32_t slow_field(const char*& p) {
    const char* q = p;
    while (*q == '\t' || *q == '\v' || *q == '\f' || *q == '\r') ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') {
        negative = *q == '-';
        ++q;
    }
    std::int64_t acc = 0;
    while (is_digit(static_cast<unsigned char>(*q))) {
        if (acc <= std::int64_t{INT32_MAX} + 1) acc = acc * 10 + (*q - '0');
        ++q;
    }
    while (*q != ' ' && *q != '\n' && *q != '\0') ++q;
    p = q;
    if (negative) acc = -acc;
    if (acc > INT32_MAX) return INT32_MAX;
    if (acc < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(acc);
}

// Value of up to eight decimal digits held one per byte, most significant in
// the lowest byte.
std::uint32_t eight_digits(std::uint64_t d) {
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<std::uint32_t>(d);
}

}  // namespace

LineFields parse_line(const char* p, std::int32_t* values) {
    int k = 0;
    int low = 0;
    for (;;) {
        while (*p == ' ') ++p;
        if (k == kNChan) break;
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // Bytes that are ASCII digits become 0x33 here, every other byte differs.
        const std::uint64_t t = (w & 0xF0F0F0F0F0F0F0F0ull) |
                                (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4);
        const std::uint64_t y = t ^ 0x3333333333333333ull;
        const std::uint64_t nonDigit =
            (((y & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | y) & 0x8080808080808080ull;
        const int len = nonDigit == 0 ? 8 : __builtin_ctzll(nonDigit) >> 3;
        std::int32_t v;
        if (len > 0 && len < 8 && (p[len] == ' ' || p[len] == '\n')) {
            const std::uint64_t digits = (w & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - len));
            v = static_cast<std::int32_t>(eight_digits(digits));
            p += len;
        } else {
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
