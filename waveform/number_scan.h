// Decimal fields, read as atoi reads them, a word at a time where possible.
#pragma once

#include <cstdint>
#include <cstring>

namespace ampgain::scan {

inline bool is_digit(unsigned char c) {
    return static_cast<unsigned>(c - '0') < 10u;
}

// atoi on the field at p; advances p to the field's end (a space, the newline or NUL).
inline std::int32_t slow_field(const char*& p) {
    const char* q = p;
    while (*q == '\t' || *q == '\v' || *q == '\f' || *q == '\r')
        ++q;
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
    while (*q != ' ' && *q != '\n' && *q != '\0')
        ++q;
    p = q;
    if (negative) acc = -acc;
    if (acc > INT32_MAX) return INT32_MAX;
    if (acc < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(acc);
}

// Value of up to eight decimal digits held one per byte, most significant in
// the lowest byte.
inline std::uint32_t eight_digits(std::uint64_t d) {
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<std::uint32_t>(d);
}

// Digits one per byte from the eight bytes at p: how many lead (0 to 8), and
// their value when fewer than eight.
inline int leading_digits(const char* p, std::uint64_t& word) {
    std::memcpy(&word, p, 8);
    // Bytes that are ASCII digits become 0x33 here, every other byte differs.
    const std::uint64_t t = (word & 0xF0F0F0F0F0F0F0F0ull) |
                            (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4);
    const std::uint64_t y = t ^ 0x3333333333333333ull;
    const std::uint64_t nonDigit =
        (((y & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | y) & 0x8080808080808080ull;
    return nonDigit == 0 ? 8 : __builtin_ctzll(nonDigit) >> 3;
}

inline std::int32_t short_number(std::uint64_t word, int len) {
    return static_cast<std::int32_t>(
        eight_digits((word & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - len))));
}

}  // namespace ampgain::scan
