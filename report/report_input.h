// What ampgain-report reads from the ADC file in its one pass: the
// calibration with its channel health, the pulse shapes (which need every
// sample), the frame spreads (which need every frame again) and the file's
// size and content hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/calibration.h"
#include "driver/front_end.h"
#include "health/frame_spread.h"
#include "health/pulse_shape.h"

namespace ampgain::report {

struct AdcFileFacts {
    std::uint64_t sizeBytes = 0;  // bytes read
    std::string hash;             // XXH3-128 of every byte, 32 hex digits; "" after a read error
};

struct ReportInput {
    std::unique_ptr<Calibration> cal;
    std::unique_ptr<health::PulseShapes> shapes;
    std::unique_ptr<health::FrameSpreads> spreads;
    AdcFileFacts file;
};

// Calibrates from `source` (plain or compressed text), computing the pulse
// shapes and the frame spreads and hashing the bytes as stored while they are read; after a stop
// the rest of the source is read for the hash.
ReportInput read_report_input(ByteSource& source, int idetConfig);

// The same for the started run's ADC file, which it closes.
ReportInput read_report_input(StartedRun& run);

}  // namespace ampgain::report
