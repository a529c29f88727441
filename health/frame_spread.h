// The frame-to-frame spread of a run, for its statistical errors and its
// common-mode noise. Every analysed frame is measured again as the frame
// analysis measures it (baseline, step-0 peak, the steps kSpacing apart) and
// kept as
// - each step's amplitude summed over blocks of consecutive frames, so that
//   the gain can be computed again without any one block (a jackknife over
//   frames);
// - each step's amplitude minus the mean of the channel's measured steps in
//   the same frame: its spread is the step's own noise, free of whatever
//   shifts every step of a frame alike (the baseline's own noise, a drift);
// - the deviations of the baseline samples from their frame's baseline: their
//   mean over the channels, sample by sample (the common mode), and each
//   channel's deviations with that mean taken off (its incoherent noise).
// It needs every frame again, so only the report computes it, through the
// calibration's frame observer; ampgain.exe does not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/constants.h"
#include "base/detector.h"
#include "numeric/running_stats.h"
#include "waveform/frame_state.h"

namespace ampgain::health {

// Sums of a step's amplitude (ADC counts, minus the step's shift) over a block
// of frames.
struct FrameBlock {
    std::int64_t frames = 0;
    std::array<std::array<double, kMaxSteps>, kNChan> sum{};
    std::array<std::array<double, kMaxSteps>, kNChan> squares{};
};

// The chip's common-mode noise and each channel's noise without it, ADC counts.
struct CommonModeNoise {
    std::optional<double> commonAdc;
    std::array<std::optional<double>, kNChan> incoherentAdc;
};

class FrameSpreads final : public FrameSink {
  public:
    // Blocks kept at most: when they are full, neighbours merge and every
    // block holds twice as many frames from then on.
    static constexpr int kMaxBlocks = 200;

    explicit FrameSpreads(int idetConfig);

    // Precondition: minSamples < nSamples <= kMaxSample.
    void analyse_frame(const FrameBuffer& frame, int nSamples) override;

    int idet_config() const { return idetConfig_; }
    std::int64_t frames() const { return frames_; }
    // The blocks in frame order; every one but the last holds block_frames() frames.
    const std::vector<FrameBlock>& blocks() const { return blocks_; }
    std::int64_t block_frames() const { return blockFrames_; }
    // What the block sums are taken about: the amplitude of the first frame.
    double shift(int ch, int s) const { return shift_[ch][s]; }

    // The variance of one frame's amplitude of step s from the step's own
    // noise, ADC counts squared; an unbiased estimate, which noise can leave
    // below zero. None for a step below firstStep, with fewer than three
    // measured steps or fewer than two frames.
    std::optional<double> step_variance(int ch, int s) const;

    CommonModeNoise common_mode() const;

  private:
    int idetConfig_;
    std::int64_t frames_ = 0;
    std::int64_t blockFrames_ = 1;
    std::vector<FrameBlock> blocks_;
    std::array<std::array<double, kMaxSteps>, kNChan> shift_{};
    // Per channel and step: amplitude minus the frame's mean over the measured steps.
    std::array<std::array<ShiftedSums, kMaxSteps>, kNChan> deviation_{};
    double commonSquares_ = 0.0;  // over frames and baseline samples
    std::array<double, kNChan> incoherentSquares_{};
};

}  // namespace ampgain::health
