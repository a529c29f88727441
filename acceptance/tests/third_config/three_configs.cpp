// The configuration table with a third configuration, "Wide", linked into
// the third-configuration test in place of base/detector_table.cpp. Its two
// first rows are those of the shipped table.
#include "base/detector.h"

namespace ampgain {
namespace {

constexpr double kTpcSteps[] = {
    179.9316, 170.0439, 157.5928, 150.0244, 140.0146, 130.0049, 119.9951,
    109.9854, 90.08789, 69.94629, 50.04883, 30.0293,  9.887695,
};
constexpr double kOxelSteps[] = {
    629.5776, 595.0928, 560.3027, 524.5972, 490.1123, 455.0171,
    419.9219, 384.8267, 315.5518, 244.751,  175.1709, 105.5908,
};
constexpr double kWideSteps[] = {330.0, 300.0, 270.0, 240.0, 210.0,
                                 180.0, 150.0, 120.0, 90.0,  60.0};

constexpr DetectorConfig kConfigs[] = {
    {"TPC", "tpc", "", 39, 225, 5, 13, 0, 1, 99, kTpcSteps, 0.38676, BaselineFrom::Start, 240},
    {"Oxel", "oxel", "4mV", 25, 200, 10, 12, 2, 1, 150, kOxelSteps, 0.25784, BaselineFrom::End,
     230},
    {.label = "Wide",
     .limitsSection = "wide",
     .tagMarker = "9mV",
     .firstPeak = 30,
     .minSamples = 215,
     .peakWindow = 6,
     .nSteps = 10,
     .firstStep = 1,
     .fitMin = 1,
     .fitMax = 95,
     .mVSteps = kWideSteps,
     .chargeScale = 0.3,
     .baseline = BaselineFrom::End,
     .genFrameLength = 236},
};

}  // namespace

std::span<const DetectorConfig> detector_configs() {
    return kConfigs;
}

}  // namespace ampgain
