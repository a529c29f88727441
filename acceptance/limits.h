// QA limits: the cuts a chip is judged against, read from a TOML file.
//
//     schema = 1
//     [tpc.channel]            # [<section>.channel] of every configuration
//     gain_mv_per_fc = [7.5, 10.5]
//     [tpc.chip]               # and [<section>.chip]
//     max_bad_channels = 1
//
// Every limit is optional; a limit that is not given is not applied.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "base/detector.h"
#include "base/hashing.h"
#include "base/result.h"

namespace ampgain::acceptance {

inline constexpr int kLimitsSchema = 1;

struct Window {
    double low = 0.0;
    double high = 0.0;
};

struct ChannelLimits {
    std::optional<Window> gainMvPerFc;
    std::optional<double> maxGainErrorMvPerFc;
    std::optional<double> minPulseMv;
    std::optional<double> maxChi2PerNdf;
    std::optional<double> maxMedianDeviationPercent;
    std::optional<double> maxMedianDeviationSigmas;
    std::optional<double> minRobustSigmaPercent;
    std::optional<double> maxNoiseAdc;
    std::optional<double> maxEncElectrons;
    std::optional<double> maxNoiseOverMedian;
    std::optional<double> noiseOverMedianAboveAdc;
    std::optional<double> maxInlPercent;
    std::optional<Window> peakTimeSamples;
    std::optional<double> maxPeakTimeOffsetSamples;
    std::optional<double> maxGainChangePercent;
    std::optional<double> maxGainPull;
};

struct ChipLimits {
    std::optional<int> maxBadChannels;
    std::optional<Window> medianGainMvPerFc;
    std::optional<double> maxGainSpreadPercent;
    std::optional<double> maxCommonModeNoiseAdc;
};

struct ConfigLimits {
    ChannelLimits channel;
    ChipLimits chip;
};

struct Limits {
    std::string path;  // as given; "" for none
    int schema = kLimitsSchema;
    std::string hash;  // XXH3-128 of the file's bytes, 32 hex digits
    // By idetConfig; the tables of a configuration's limitsSection.
    std::vector<ConfigLimits> config = std::vector<ConfigLimits>(detector_configs().size());

    const ConfigLimits& for_config(int idetConfig) const {
        return config.at(static_cast<std::size_t>(idetConfig));
    }
};

// Parses the text of a limits file; `name` is the file name used in messages
// and the limits' path. Fails with "<name>:<line>: '<key>': <what is wrong>".
Result<Limits> parse_limits(std::string_view text, const std::string& name);

// The whole content of the file at `path`; fails with strerror's text.
Result<std::string> read_file_text(const std::string& path);

// Reads and parses the file at `path`.
Result<Limits> read_limits(const std::string& path);

// The default limits file: beside the program, <exe>/../share/ampgain/limits.toml
// (the install tree and the build tree have this shape), else in the installed
// data directory. "" when there is none.
std::string default_limits_path();

}  // namespace ampgain::acceptance
