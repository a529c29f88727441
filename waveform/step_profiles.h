// The 65 profiles a run accumulates, and the measurement of one frame into them.
#pragma once

#include <array>

#include "numeric/profile.h"
#include "run/constants.h"
#include "waveform/frame_state.h"

namespace ampgain {

struct StepProfiles {
    std::array<Profile, kNChan> hPeaks;  // sample minus baseline, per step
    std::array<Profile, kNChan> hMax;    // raw sample, per step
    Profile hBase;                       // baseline, per channel
};

// Books nSteps + 1 bins from -0.5 to nSteps + 0.5 for every channel's step
// profiles (the last bin takes the extra point after the last step) and 32
// bins for hBase.
void book_profiles(int nSteps, StepProfiles& profiles);

// Measures every channel of one frame: baseline, first-pulse peak, the steps at
// kSpacing from it, and the extra point when it lies inside the frame.
// Precondition: config.minSamples < nSamples <= kMaxSample.
void analyse_frame(const FrameBuffer& frame, int nSamples, int idetConfig,
                   const DetectorConfig& config, StepProfiles& profiles);

}  // namespace ampgain
