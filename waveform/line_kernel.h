// The plain-line kernels of the vector paths: they find the lines of a block,
// prove which of them are plain (kNChan fields or more of one to four digits,
// separated by spaces, nothing else but a carriage return after the last digit)
// and convert the first kNChan fields of those. Every other line is left to the
// exact line parser. Each kernel lives in a file compiled for its instruction
// set and is called only when the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/constants.h"

namespace ampgain {

struct LineRecord {
    std::int32_t values[kNChan];  // a plain line's first kNChan fields
    std::uint32_t end;            // offset of the line's newline
    std::int32_t low;             // values <= kLowValue, or -1: not plain, parse it
};

// Scans the lines of buf[0, end): buf begins a line and buf[end - 1] is a
// newline. Writes one record per line, at most `cap` (at least 128), and sets
// `count`. Returns the offset at which the first line without a record begins
// (end when every line has one). Reads up to 3 bytes before buf, of which the
// last is a newline or zero, and 80 after buf + end.
using LineKernel = std::size_t (*)(const char* buf, std::size_t end, LineRecord* out,
                                   std::size_t cap, std::size_t& count);

std::size_t scan_plain_lines_avx2(const char* buf, std::size_t end, LineRecord* out,
                                  std::size_t cap, std::size_t& count);
std::size_t scan_plain_lines_avx512(const char* buf, std::size_t end, LineRecord* out,
                                    std::size_t cap, std::size_t& count);

}  // namespace ampgain
