// The plain-line kernels of the vector paths: they find the lines of a block,
// prove which of them are plain (kNChan fields or more of one to four digits,
// separated by spaces, nothing else but a carriage return after the last digit)
// and gather the words of the first kNChan fields of those, which their
// converter turns into values where the reader wants them. Every other line is
// left to the exact line parser. Each kernel lives in a file compiled for its
// instruction set and is called only when the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/constants.h"

namespace ampgain {

struct LineRecord {
    std::uint32_t end;   // offset of the line's newline
    std::int32_t words;  // where a plain line's words begin in the stream, or -1: parse it
};

// Words a kernel's stream must hold.
inline constexpr std::size_t kLineStreamWords = 8192 + 64 + 16;

// Scans the lines of buf[0, end): buf begins a line and buf[end - 1] is a
// newline. Writes one record per line, at most `cap` (at least 128), the words
// of its plain lines to `stream` (kLineStreamWords), and sets `count`. Returns the offset at which
// the first line without a record begins (end when every line has one). Reads up to 3 bytes before
// buf, of which the last is a newline or zero, and 80 after buf + end.
using LineKernel = std::size_t (*)(const char* buf, std::size_t end, LineRecord* out,
                                   std::size_t cap, std::uint32_t* stream, std::size_t& count);
// The kNChan values of a plain line from its words; returns how many are <= kLowValue.
using LineConverter = int (*)(const std::uint32_t* words, std::int32_t* values);

std::size_t scan_plain_lines_avx2(const char* buf, std::size_t end, LineRecord* out,
                                  std::size_t cap, std::uint32_t* stream, std::size_t& count);
int convert_plain_line_avx2(const std::uint32_t* words, std::int32_t* values);
std::size_t scan_plain_lines_avx512(const char* buf, std::size_t end, LineRecord* out,
                                    std::size_t cap, std::uint32_t* stream, std::size_t& count);
int convert_plain_line_avx512(const std::uint32_t* words, std::int32_t* values);

}  // namespace ampgain
