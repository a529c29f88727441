// The shipped configurations and a third one, "Wide", linked into the
// third-configuration test in place of base/detector_table.cpp.
#include "base/detector_table.h"

namespace ampgain {
namespace {

constexpr double kWideSteps[] = {330.0, 300.0, 270.0, 240.0, 210.0,
                                 180.0, 150.0, 120.0, 90.0,  60.0};

constexpr DetectorConfig kConfigs[] = {
    kShippedConfigs[0],
    kShippedConfigs[1],
    {"Wide", "wide", "9mV", 30, 215, 6, 10, 1, 1, 95, kWideSteps, 0.3, BaselineFrom::End, 236},
};

}  // namespace

std::span<const DetectorConfig> detector_configs() {
    return kConfigs;
}

}  // namespace ampgain
