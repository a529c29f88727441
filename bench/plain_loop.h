// The yardstick of the benchmarks: the lines of an ADC text stream read with
// istream::getline, strtok and atoi and classified, one line at a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <istream>

#include "base/constants.h"

namespace ampgain::bench {

// Returns the number of zero lines.
inline long long plain_zero_lines(std::istream& in) {
    static char line[kMaxLineLength];
    int values[kNChan] = {};
    long long zeroLines = 0;
    while (in.good()) {
        in.getline(line, kMaxLineLength);
        if (!in.good()) break;
        int low = 0;
        int k = 0;
        for (char* tok = std::strtok(line, " "); tok != nullptr && k < kNChan;
             tok = std::strtok(nullptr, " "), ++k) {
            values[k] = std::atoi(tok);
            low += values[k] <= kLowValue;
        }
        zeroLines += low > kMinZerosLine;
    }
    return zeroLines;
}

}  // namespace ampgain::bench
