// detector_configs() of the shipped table, alone in its file so that a test
// can link a table of its own in its place.
#include "base/detector_table.h"

namespace ampgain {

std::span<const DetectorConfig> detector_configs() {
    return kShippedConfigs;
}

}  // namespace ampgain
