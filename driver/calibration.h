// One calibration, in memory: from the bytes of an ADC text file to the fitted
// gains. No file is opened and nothing is printed here.
#pragma once

#include <memory>
#include <string_view>

#include "base/constants.h"
#include "base/detector.h"
#include "gain/gain_curves.h"
#include "gain/gain_fit.h"
#include "waveform/adc_reader.h"
#include "waveform/byte_source.h"
#include "waveform/step_profiles.h"

namespace ampgain {

struct Calibration {
    int idetConfig = kTpc;
    ReadResult read;
    StepProfiles profiles;
    FrameStats frameStats;
    GainCurves curves;
    GainFits fits;
};

// Runs the read loop with frame analysis, the gain curves and the fits.
// `reader` holds the read buffer, so that callers control its lifetime.
// `observer`, if given, is handed every analysed frame after the analysis.
void calibrate(ByteSource& source, int idetConfig, AdcReader& reader, Calibration& out,
               FrameSink* observer = nullptr);

// The calibration of the bytes of an ADC file, plain or compressed (see
// DecodedSource), read to their end or to a stop. `raw` may be the file itself
// or a source that observes the file's bytes on their way.
std::unique_ptr<Calibration> calibrate_source(ByteSource& raw, int idetConfig);

// The calibration of the file open at fd, read to its end or to a stop.
std::unique_ptr<Calibration> calibrate_file(int fd, int idetConfig);

// The calibration of the bytes of an ADC file held in memory.
std::unique_ptr<Calibration> calibrate_bytes(std::string_view bytes, int idetConfig);

}  // namespace ampgain
