// The pulse shape of every channel: the mean over frames of the frame minus
// its baseline, samples 0 to minSamples. It needs every sample of every frame,
// so only the report computes it; ampgain.exe converts only the samples the
// analysis reads.
#pragma once

#include <cstdint>
#include <vector>

#include "base/constants.h"
#include "waveform/frame_state.h"

namespace ampgain::health {

class PulseShapes final : public FrameSink {
  public:
    explicit PulseShapes(int idetConfig);

    // Precondition: minSamples < nSamples <= kMaxSample.
    void analyse_frame(const FrameBuffer& frame, int nSamples) override;

    // Samples per shape: minSamples + 1.
    int length() const { return length_; }
    std::int64_t frames() const { return frames_; }
    // Samples of the shortest frame seen; 0 before any frame.
    int shortest_frame() const { return shortest_; }
    // Mean of sample i minus its frame's baseline, ADC counts; 0 before any frame.
    double mean(int ch, int i) const;

  private:
    int idetConfig_;
    int length_;
    std::int64_t frames_ = 0;
    int shortest_ = 0;
    std::vector<double> sums_;  // [ch * length_ + i]
};

}  // namespace ampgain::health
