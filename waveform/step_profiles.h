// The 65 profiles a run accumulates, and the measurement of one frame into them.
#pragma once

#include <array>

#include "base/constants.h"
#include "base/detector.h"
#include "numeric/profile.h"
#include "numeric/running_stats.h"
#include "waveform/frame_state.h"
#include "waveform/reader_path.h"
#include "waveform/step_kernel.h"

namespace ampgain {

struct StepProfiles {
    std::array<Profile, kNChan> hPeaks;  // sample minus baseline, per step
    std::array<Profile, kNChan> hMax;    // raw sample, per step
    Profile hBase;                       // baseline, per channel
};

// Per channel, from the samples the frame analysis reads anyway: every baseline
// window (pedestal and within-frame noise), each frame's baseline (pedestal
// drift) and the step-0 peak index (pulse timing).
struct FrameStats {
    std::array<PooledSpread, kNChan> baselineSamples;
    std::array<ShiftedSums, kNChan> frameBaselines;
    std::array<ShiftedSums, kNChan> peakIndex;
};

// The baseline of channel ch in a frame, as the frame analysis computes it.
double frame_baseline(const FrameBuffer& frame, int nSamples, const DetectorConfig& config, int ch);

// The sample of channel ch's first pulse: the highest within peakWindow of
// firstPeak, the earliest of equal ones (firstPeak itself first).
int first_peak_index(const FrameBuffer& frame, const DetectorConfig& config, int ch);

// Books nSteps + 1 bins from -0.5 to nSteps + 0.5 for every channel's step
// profiles (the last bin takes the extra point after the last step) and 32
// bins for hBase.
void book_profiles(int nSteps, StepProfiles& profiles);

// Measures every channel of one frame: baseline, first-pulse peak, the steps at
// kSpacing from it, and the extra point when it lies inside the frame; adds the
// frame to `stats`.
// Precondition: config.minSamples < nSamples <= kMaxSample.
void analyse_frame(const FrameBuffer& frame, int nSamples, const DetectorConfig& config,
                   StepProfiles& profiles, FrameStats& stats);

// The frame analysis of a whole read with the step profiles' sums kept for
// all channels side by side, so that each step is added for every channel at
// once. Per channel and bin the values are added in frame order, as
// analyse_frame adds them, so add_to gives profiles bit for bit equal to those
// of analyse_frame called frame after frame.
class StepAccumulator {
  public:
    // `path` avx512 or avx2 adds the steps with those instructions where the CPU has them.
    StepAccumulator(const DetectorConfig& config, ReaderPath path = default_reader_path());
    // analyse_frame into the sums; `stats` as analyse_frame fills it.
    void analyse_frame(const FrameBuffer& frame, int nSamples, FrameStats& stats);
    // Adds the sums to profiles booked for the configuration and not filled before.
    void add_to(StepProfiles& profiles) const;

  private:
    using Sums = StepSums;
    ReaderPath path_;
    const DetectorConfig& config_;
    std::array<Sums, kMaxSteps + 1> peaks_;  // per step, the extra point last
    std::array<Sums, kMaxSteps + 1> max_;
    Sums base_;
};

}  // namespace ampgain
