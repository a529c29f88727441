// The table of detector configurations. A configuration more is one row here
// (and its tables in acceptance/limits.toml, for its QA limits).
#pragma once

#include "base/detector.h"

namespace ampgain {

// Injected pulse amplitude of each step in mV, largest first.
inline constexpr double kTpcSteps[] = {
    179.9316, 170.0439, 157.5928, 150.0244, 140.0146, 130.0049, 119.9951,
    109.9854, 90.08789, 69.94629, 50.04883, 30.0293,  9.887695,
};
inline constexpr double kOxelSteps[] = {
    629.5776, 595.0928, 560.3027, 524.5972, 490.1123, 455.0171,
    419.9219, 384.8267, 315.5518, 244.751,  175.1709, 105.5908,
};

// In DetectorConfig's order: label, limits section, tag marker; first peak,
// minimum samples, peak window; steps, first step, fit range; amplitudes,
// charge scale, baseline, the generator's frame length.
inline constexpr DetectorConfig kShippedConfigs[] = {
    {"TPC", "tpc", "", 39, 225, 5, 13, 0, 1, 99, kTpcSteps, 0.38676, BaselineFrom::Start, 240},
    {"Oxel", "oxel", "4mV", 25, 200, 10, 12, 2, 1, 150, kOxelSteps, 0.25784, BaselineFrom::End,
     230},
};

}  // namespace ampgain
