// The skeleton of the plain-line kernels, shared by the instruction-set
// variants. Included only by the line_kernel_<isa>.cpp files, each compiled
// for its own instruction set: everything here has internal linkage, so that
// no function compiled for one instruction set can stand in for another's.
//
// An Isa provides
//   Masks classify(const char* p)             one bit per byte of p[0, 64)
//   int extract(const char* p, uint64_t ends, uint32_t* out)
//       for each set bit b of ends in order, the four bytes p[b - 3, b] as one
//       word (in an order of its own choosing); returns the count; may write
//       16 words past it
//   int convert(const uint32_t* words, int32_t* values)
//       the values of kNChan such words of the fields of a plain line, one to
//       four digits each; the byte before a shorter field is a space, a
//       newline or a zero byte, and bytes before that are ignored; returns how
//       many are <= kLowValue
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "waveform/line_kernel.h"

namespace ampgain {
namespace {

struct Masks {
    std::uint64_t digits;
    std::uint64_t plain;  // digits, spaces and newlines
    std::uint64_t newlines;
    std::uint64_t returns;
};

inline std::uint64_t is_digit_bit(char c) {
    return static_cast<unsigned char>(c - '0') < 10u ? 1 : 0;
}

// Words of the stream one call fills; with the records' bound it sets how
// much of a block one call scans.
inline constexpr int kStreamWords = static_cast<int>(kLineStreamWords) - 64 - 16;

template <class Isa>
std::size_t scan_plain_lines(const char* buf, std::size_t end, LineRecord* out, std::size_t cap,
                             std::uint32_t* stream, std::size_t& lines) {
    std::size_t count = 0;  // kept local: a store through `lines` per line costs
    std::size_t lineStart = 0;
    // `stream` takes the field words of this call's lines, in order; the
    // current line's begin at `first`. Room behind kStreamWords takes a
    // window's whole-register stores.
    int n = 0;
    int first = 0;
    bool dirty = false;
    std::uint64_t prevDigits = 0;
    std::uint64_t prevPairs = 0;
    // One window; `valid` marks its bytes before `end`. False when the records
    // or the stream are full.
    auto window = [&](std::size_t base, std::uint64_t valid) {
        if (count + 64 > cap || n + 64 > kStreamWords) return false;
        // Only a line's first kNChan fields are read: a long line's others are overwritten.
        if (n - first > kNChan) n = first + kNChan;
        const char* p = buf + base;
        const Masks m = Isa::classify(p);
        const std::uint64_t digits = m.digits & valid;
        const std::uint64_t newlines = m.newlines & valid;
        const std::uint64_t after1 = (digits << 1) | (prevDigits >> 63);
        std::uint64_t other = ~m.plain & valid;
        if (other != 0) {
            // A carriage return between a digit and the newline only ends the last field.
            const std::uint64_t nextNewline = p[64] == '\n' ? 1 : 0;
            other &= ~(m.returns & after1 & ((newlines >> 1) | (nextNewline << 63)));
        }
        // A field of five digits or more makes its line not plain: bit t of
        // `pairs` says bytes t - 1 and t are digits.
        const std::uint64_t pairs = digits & after1;
        other |= pairs & ((pairs << 2) | (prevPairs >> 62)) & ((digits << 4) | (prevDigits >> 60));
        const std::uint64_t ends = digits & ~((digits >> 1) | (is_digit_bit(p[64]) << 63));
        prevDigits = digits;
        prevPairs = pairs;

        const int got = Isa::extract(p, ends, stream + n);
        for (std::uint64_t left = newlines; left != 0; left &= left - 1) {
            const int b = __builtin_ctzll(left);
            const std::uint64_t upToHere = (std::uint64_t{2} << b) - 1;
            const int lineEnd = n + __builtin_popcountll(ends & upToHere);
            dirty |= (other & upToHere) != 0 || lineEnd - first < kNChan;
            other &= ~upToHere;

            LineRecord& r = out[count++];
            r.end = static_cast<std::uint32_t>(base + static_cast<std::size_t>(b));
            r.words = dirty ? -1 : first;
            lineStart = base + static_cast<std::size_t>(b) + 1;
            first = lineEnd;
            dirty = false;
        }
        n += got;
        dirty |= other != 0;
        return true;
    };
    std::size_t base = 0;
    for (; end - base >= 64; base += 64) {
        if (!window(base, ~std::uint64_t{0})) {
            lines = count;
            return lineStart;
        }
    }
    const bool all = base == end || window(base, (std::uint64_t{1} << (end - base)) - 1);
    lines = count;
    return all ? end : lineStart;
}

}  // namespace
}  // namespace ampgain
