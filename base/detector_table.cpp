// The table of detector configurations. A configuration more is one row here
// (and its tables in acceptance/limits.toml, for its QA limits).
#include "base/constants.h"
#include "base/detector.h"

namespace ampgain {
namespace {

// Injected pulse amplitude of each step in mV, largest first.
constexpr double kTpcSteps[] = {
    179.9316, 170.0439, 157.5928, 150.0244, 140.0146, 130.0049, 119.9951,
    109.9854, 90.08789, 69.94629, 50.04883, 30.0293,  9.887695,
};
constexpr double kOxelSteps[] = {
    629.5776, 595.0928, 560.3027, 524.5972, 490.1123, 455.0171,
    419.9219, 384.8267, 315.5518, 244.751,  175.1709, 105.5908,
};

constexpr DetectorConfig kConfigs[] = {
    {.label = "TPC",
     .limitsSection = "tpc",
     .tagMarker = "",
     .firstPeak = 39,
     .minSamples = 225,
     .peakWindow = 5,
     .nSteps = 13,
     .firstStep = 0,
     .fitMin = 1,
     .fitMax = 99,
     .mVSteps = kTpcSteps,
     .chargeScale = 0.38676,
     .baseline = BaselineFrom::Start,
     .genFrameLength = 240},
    {.label = "Oxel",
     .limitsSection = "oxel",
     .tagMarker = "4mV",
     .firstPeak = 25,
     .minSamples = 200,
     .peakWindow = 10,
     .nSteps = 12,
     .firstStep = 2,
     .fitMin = 1,
     .fitMax = 150,
     .mVSteps = kOxelSteps,
     .chargeScale = 0.25784,
     .baseline = BaselineFrom::End,
     .genFrameLength = 230},
};

}  // namespace

std::span<const DetectorConfig> detector_configs() {
    return kConfigs;
}

}  // namespace ampgain
