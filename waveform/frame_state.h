// The state of frame assembly: the values of the last lines, the frame being
// collected and its counters.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/constants.h"

namespace ampgain {

// A field of one to four decimal digits kept as read: the four bytes that end
// with its last digit, each digit's value in its low nibble, the bytes before
// the field zero.
inline std::int32_t unpack_digits(std::uint32_t x) {
    x = x * 10 + (x >> 8);
    return static_cast<std::int32_t>(((x & 0x00FF00FFu) * (1 + (100u << 16))) >> 16);
}

// Samples are stored sample-major so that a data line is one contiguous copy.
// A line of plain fields is stored packed and converted only when the analysis
// reads it. at(ch, i) is sample i of channel ch.
struct FrameBuffer {
    std::array<std::array<std::int32_t, kNChan>, kMaxSample> samples;
    std::array<bool, kMaxSample> packed{};

    std::int32_t at(int ch, int i) const {
        return packed[i] ? unpack_digits(static_cast<std::uint32_t>(samples[i][ch]))
                         : samples[i][ch];
    }
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Called with a complete frame; minSamples < nSamples <= kMaxSample.
    virtual void analyse_frame(const FrameBuffer& frame, int nSamples) = 0;
};

// Hands every frame to two observers, a first.
class BothSinks final : public FrameSink {
  public:
    BothSinks(FrameSink& a, FrameSink& b) : a_(a), b_(b) {}
    void analyse_frame(const FrameBuffer& frame, int nSamples) override {
        a_.analyse_frame(frame, nSamples);
        b_.analyse_frame(frame, nSamples);
    }

  private:
    FrameSink& a_;
    FrameSink& b_;
};

struct FrameState {
    std::array<std::int32_t, kNChan> lineValues{};  // channels a short line leaves keep these
    // While linePacked, the last line's values are lineWords, packed.
    std::array<std::uint32_t, kNChan> lineWords{};
    bool linePacked = false;
    FrameBuffer frame;  // never cleared; only [0, nSamples) is read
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

// A data line drops the open frame after a long gap or when the buffer is full.
inline bool data_line_restarts_frame(const FrameState& st) {
    return st.nZeroLines > kMinZeroSamples || st.nSamples > kMaxSample - 1;
}

// Frame control for a data line: drops the open frame if it must, then stores
// lineValues as the next sample.
inline void data_line(FrameState& st) {
    if (data_line_restarts_frame(st)) st.nSamples = 0;
    st.nZeroLines = 0;
    auto& row = st.frame.samples[st.nSamples];
    if (st.linePacked) {
        std::memcpy(row.data(), st.lineWords.data(), sizeof row);
    } else {
        row = st.lineValues;
    }
    st.frame.packed[st.nSamples] = st.linePacked;
    ++st.nSamples;
}

// The row that the next data line takes, while it still lies outside the
// frame (a zero line leaves it unread); nullptr when a data line would
// restart the frame, as data_line does.
inline std::int32_t* next_row(FrameState& st) {
    if (data_line_restarts_frame(st)) return nullptr;
    return st.frame.samples[static_cast<std::size_t>(st.nSamples)].data();
}

// data_line for a line whose values are already in next_row(st).
inline void data_line_in_next_row(FrameState& st) {
    st.nZeroLines = 0;
    st.frame.packed[static_cast<std::size_t>(st.nSamples)] = false;
    ++st.nSamples;
}

// data_line for a line of kNChan fields or more whose values are `values`,
// before they are copied to lineValues.
inline void data_line(FrameState& st, const std::int32_t* values) {
    if (data_line_restarts_frame(st)) st.nSamples = 0;
    st.nZeroLines = 0;
    std::memcpy(st.frame.samples[st.nSamples].data(), values, sizeof(std::int32_t) * kNChan);
    st.frame.packed[st.nSamples] = false;
    ++st.nSamples;
}

}  // namespace ampgain
