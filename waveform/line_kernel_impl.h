// The skeleton of the plain-line kernels, shared by the instruction-set
// variants. Included only by the line_kernel_<isa>.cpp files, each compiled
// for its own instruction set: everything here has internal linkage, so that
// no function compiled for one instruction set can stand in for another's.
//
// An Isa provides
//   Masks classify(const char* p)             one bit per byte of p[0, 64)
//   int extract(const char* p, uint64_t ends, uint32_t* out)
//       for each set bit b of ends in order, the four bytes p[b - 3, b] as one
//       word; returns the count; may write 16 words past it
//   int convert(const uint32_t* words, int32_t* values)
//       the values of kNChan such words of fields of one to four digits
//       (bytes before a field's first digit are ignored); returns how many are
//       <= kLowValue
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "waveform/line_kernel.h"

namespace ampgain {
namespace {

struct Masks {
    std::uint64_t digits;
    std::uint64_t spaces;
    std::uint64_t newlines;
    std::uint64_t returns;
};

inline std::uint64_t is_digit_bit(char c) {
    return static_cast<unsigned char>(c - '0') < 10u ? 1 : 0;
}

template <class Isa>
std::size_t scan_plain_lines(const char* buf, std::size_t end, LineRecord* out, std::size_t cap,
                             std::size_t& count) {
    count = 0;
    std::size_t lineStart = 0;
    // The current line's field words; the room behind kNChan lets copies be whole blocks.
    std::uint32_t line[2 * kNChan];
    int k = 0;
    bool dirty = false;
    std::uint64_t prevDigits = 0;
    for (std::size_t base = 0; base < end; base += 64) {
        if (count + 64 > cap) return lineStart;
        const char* p = buf + base;
        const std::uint64_t valid =
            end - base >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - base)) - 1;
        const Masks m = Isa::classify(p);
        const std::uint64_t digits = m.digits & valid;
        const std::uint64_t newlines = m.newlines & valid;
        const std::uint64_t after1 = (digits << 1) | (prevDigits >> 63);
        std::uint64_t other = ~(m.digits | m.spaces | m.newlines) & valid;
        if (other != 0) {
            // A carriage return between a digit and the newline only ends the last field.
            const std::uint64_t nextNewline = p[64] == '\n' ? 1 : 0;
            other &= ~(m.returns & after1 & ((newlines >> 1) | (nextNewline << 63)));
        }
        // A field of five digits or more makes its line not plain.
        other |= digits & after1 & ((digits << 2) | (prevDigits >> 62)) &
                 ((digits << 3) | (prevDigits >> 61)) & ((digits << 4) | (prevDigits >> 60));
        const std::uint64_t ends = digits & ~((digits >> 1) | (is_digit_bit(p[64]) << 63));
        prevDigits = digits;

        std::uint32_t words[64 + 16];
        const int n = Isa::extract(p, ends, words);
        int used = 0;
        for (std::uint64_t left = newlines; left != 0; left &= left - 1) {
            const int b = __builtin_ctzll(left);
            const std::uint64_t upToHere = (std::uint64_t{2} << b) - 1;
            const int c = __builtin_popcountll(ends & upToHere) - used;
            if (k < kNChan) std::memcpy(line + k, words + used, sizeof(std::uint32_t) * kNChan);
            k += c;
            used += c;
            dirty |= (other & upToHere) != 0 || k < kNChan;
            other &= ~upToHere;

            LineRecord& r = out[count++];
            r.end = static_cast<std::uint32_t>(base + static_cast<std::size_t>(b));
            r.low = dirty ? -1 : Isa::convert(line, r.values);
            lineStart = base + static_cast<std::size_t>(b) + 1;
            dirty = false;
            k = 0;
        }
        if (k < kNChan) std::memcpy(line + k, words + used, sizeof(std::uint32_t) * kNChan);
        k += n - used;
        dirty |= other != 0;
    }
    return end;
}

}  // namespace
}  // namespace ampgain
