// Each channel's curve of mean pulse amplitude (mV) against injected charge
// (fC): the origin, then one point per unsaturated step in increasing charge.
#pragma once

#include <array>
#include <cstdint>

#include "base/constants.h"
#include "base/detector.h"
#include "numeric/graph_errors.h"
#include "waveform/step_profiles.h"

namespace ampgain {

struct GainCurves {
    std::array<GraphErrors, kNChan> gainGraph;
    std::array<int, kNChan> nPoints{};
    // Bit s set: step s of a channel with data was left out as saturated.
    std::array<std::uint32_t, kNChan> saturatedSteps{};
};

// Injected charge of step s in fC.
inline double step_charge(const DetectorConfig& config, int s) {
    return config.mVSteps[s] * config.chargeScale;
}

void build_gain_curves(const StepProfiles& profiles, const DetectorConfig& config,
                       GainCurves& curves);

}  // namespace ampgain
