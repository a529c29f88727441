// The state of frame assembly: the values of the last lines, the frame being
// collected and its counters.
#pragma once

#include <array>
#include <climits>
#include <cstdint>

#include "run/constants.h"

namespace ampgain {

// Samples are stored sample-major so that a data line is one contiguous copy;
// at(ch, i) is sample i of channel ch.
struct FrameBuffer {
    std::array<std::array<std::int32_t, kNChan>, kMaxSample> samples;

    std::int32_t at(int ch, int i) const { return samples[i][ch]; }
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Called with a complete frame; minSamples < nSamples <= kMaxSample.
    virtual void analyse_frame(const FrameBuffer& frame, int nSamples) = 0;
};

struct FrameState {
    std::array<std::int32_t, kNChan> lineValues{};  // channels a short line leaves keep these
    FrameBuffer frame;                              // never cleared; only [0, nSamples) is read
    int nSamples = 0;
    int nZeroLines = 0;
};

// Frame control for a zero line: hands a long enough frame over, then counts the line.
inline bool zero_line(FrameState& st, int minSamples, FrameSink& sink) {
    bool handedOver = false;
    if (st.nSamples > minSamples) {
        sink.analyse_frame(st.frame, st.nSamples);
        st.nSamples = 0;
        handedOver = true;
    }
    if (st.nZeroLines < INT_MAX) ++st.nZeroLines;
    return handedOver;
}

// Frame control for a data line: drops the open frame after a long gap or when
// the buffer is full, then stores lineValues as the next sample.
inline void data_line(FrameState& st) {
    if (st.nZeroLines > kMinZeroSamples) st.nSamples = 0;
    if (st.nSamples > kMaxSample - 1) st.nSamples = 0;
    st.nZeroLines = 0;
    st.frame.samples[st.nSamples] = st.lineValues;
    ++st.nSamples;
}

}  // namespace ampgain
