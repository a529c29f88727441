/*
 * Adds up every channel's samples, less that frame's baseline, in one flat array and divides by
 * the frame count only when a mean is asked for.
 */
#include "health/pulse_shape.h"

#include <cassert>

#include "waveform/step_profiles.h"

namespace ampgain::health {

// length_ must stay declared before sums_, whose size is computed from it.
PulseShapes::PulseShapes(int idetConfig)
    : idetConfig_(idetConfig),
      length_(detector_config(idetConfig).minSamples + 1),
      sums_(static_cast<std::size_t>(kNChan * length_), 0.0) {}

void PulseShapes::analyse_frame(const FrameBuffer& frame, int nSamples) {
    assert(nSamples >= length_ && nSamples <= kMaxSample);
    for (int ch = 0; ch < kNChan; ++ch) {
        const double baseline = frame_baseline(frame, nSamples, detector_config(idetConfig_), ch);
        double* sum = &sums_[static_cast<std::size_t>(ch * length_)];
        for (int i = 0; i < length_; ++i)
            sum[i] += static_cast<double>(frame.at(ch, i)) - baseline;
    }
    // The zero-frame test lets the first frame replace the initial 0, which no length could
    // undercut.
    if (frames_ == 0 || nSamples < shortest_) shortest_ = nSamples;
    ++frames_;
}

double PulseShapes::mean(int ch, int i) const {
    if (frames_ == 0) return 0.0;
    return sums_[static_cast<std::size_t>(ch * length_ + i)] / static_cast<double>(frames_);
}

}  // namespace ampgain::health
