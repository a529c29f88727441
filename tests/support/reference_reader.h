// A deliberately plain reader of ADC text, written straight from the line rules
// with getline, strtok and strtol, to check the fast reader against.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/constants.h"

namespace ampgain::reference {

struct Frame {
    std::vector<std::array<std::int32_t, kNChan>> samples;
};

struct Result {
    std::vector<Frame> frames;
    std::string kinds;          // one letter per line used: 'Z' zero line, 'D' data line
    bool stoppedEarly = false;  // a line of 100000 characters or more
    std::int64_t lines = 0;
    int nSamples = 0;
    int nZeroLines = 0;
    std::array<std::int32_t, kNChan> lineValues{};
};

inline std::int32_t read_field(const char* token) {
    const long v = std::strtol(token, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

inline Result read(const std::string& bytes, int minSamples) {
    Result r;
    std::istringstream in(bytes);
    std::vector<char> line(kMaxLineLength);
    std::vector<std::array<std::int32_t, kNChan>> frame(kMaxSample);
    while (in.good()) {
        in.getline(line.data(), kMaxLineLength);
        if (!in.good()) {
            r.stoppedEarly = !in.eof();
            break;
        }
        int low = 0;
        int k = 0;
        for (char* tok = std::strtok(line.data(), " "); tok != nullptr && k < kNChan;
             tok = std::strtok(nullptr, " "), ++k) {
            r.lineValues[k] = read_field(tok);
            if (r.lineValues[k] <= kLowValue) ++low;
        }
        ++r.lines;
        if (low > kMinZerosLine) {
            r.kinds += 'Z';
            if (r.nSamples > minSamples) {
                r.frames.push_back(Frame{{frame.begin(), frame.begin() + r.nSamples}});
                r.nSamples = 0;
            }
            ++r.nZeroLines;
        } else {
            r.kinds += 'D';
            if (r.nZeroLines > kMinZeroSamples) r.nSamples = 0;
            if (r.nSamples > kMaxSample - 1) r.nSamples = 0;
            r.nZeroLines = 0;
            frame[r.nSamples] = r.lineValues;
            ++r.nSamples;
        }
    }
    return r;
}

}  // namespace ampgain::reference
