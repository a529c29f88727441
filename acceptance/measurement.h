// What the verdict judges: the numbers of one chip's run, apart from how they
// were obtained (a calibration just made, or a JSON record read back).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/constants.h"
#include "base/detector.h"
#include "base/qa_defaults.h"

namespace ampgain::acceptance {

// A gain curve whose largest amplitude stays below this shows no pulse, when
// the limits do not say otherwise (mV).
inline constexpr double kDefaultMinPulseMv = kQaDefaults.minPulseMv;

struct ChannelMeasurement {
    // Pulsed in its run (see measured_channels): a channel not measured has
    // numbers from noise alone and is neither judged nor compared.
    bool measured = true;
    bool hasData = false;
    bool hasGain = false;
    std::optional<double> gain;  // mV/fC, there when hasGain
    std::optional<double> gainError;
    std::optional<double> chi2PerNdf;    // none for ndf 0
    std::optional<double> maxAmplitude;  // mV
    std::optional<double> noiseAdc;
    std::optional<double> encElectrons;
    std::optional<double> inlPercent;
    std::optional<double> peakTimeMean;  // sample index
};

struct ChipMeasurement {
    std::string chip;
    std::string tag;
    std::string adcFile;
    std::string runHash;  // of the ADC file, "" when unknown
    int idetConfig = kTpc;
    bool readComplete = true;
    int frames = 0;
    std::optional<double> commonModeNoiseAdc;  // RMS of the part common to the channels
    std::array<ChannelMeasurement, kNChan> channels;
};

// The earlier gains of a chip, from a JSON record or a gain log.
struct ReferenceGain {
    bool has = false;
    std::optional<double> gain;
    std::optional<double> gainError;
};

struct Reference {
    std::string path;
    std::string kind;  // "json" or "gainLog"
    std::string chip;  // "" when the file does not say
    std::string tag;
    std::string hash;  // XXH3-128 of the file's bytes
    int idetConfig = kTpc;
    std::array<ReferenceGain, kNChan> channels;
};

}  // namespace ampgain::acceptance
