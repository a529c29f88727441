// The detector configurations: every fact that differs between them, in one
// table (base/detector_table.h). Code asks a configuration for its facts
// instead of testing which one it is; a configuration is named by its index
// in the table, the idetConfig of the console line and the records.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/constants.h"

namespace ampgain {

// Where a frame's baseline window lies: kFirstPed..kLastPed counted from the
// frame's first sample, or counted back from its last.
enum class BaselineFrom { Start, End };

struct DetectorConfig {
    const char* label;          // printed in the configuration console line and the records
    const char* limitsSection;  // the limits file's tables [<section>.channel], [<section>.chip]
    const char* tagMarker;  // a tag containing this selects the configuration; "" for the default
    int firstPeak;          // nominal sample of the first pulse's peak
    int minSamples;         // a frame is analysed only with more samples than this
    int peakWindow;         // half-width of the peak search around firstPeak
    int nSteps;             // test-pulse steps per frame, at most kMaxSteps
    int firstStep;          // steps below this are not filled into the profiles
    int fitMin;             // fit range in fC, both ends included
    int fitMax;
    std::span<const double> mVSteps;  // injected amplitude of each step, mV, largest first
    double chargeScale;               // fC per mV of pulse amplitude
    BaselineFrom baseline;
    int genFrameLength;  // data lines per frame the generator writes by default
};

// Test-pulse steps a configuration has at most.
inline constexpr int kMaxSteps = 13;

// The indices of the shipped configurations in the table.
inline constexpr int kTpc = 0;
inline constexpr int kOxel = 1;

// Every configuration, indexed by idetConfig.
std::span<const DetectorConfig> detector_configs();

// The configuration of index idetConfig. Throws std::out_of_range for an index
// not in the table: where an index is read (a record), it is checked first.
const DetectorConfig& detector_config(int idetConfig);

// The index of the configuration whose label, or whose limits section, is
// `name`; -1 when no configuration has it.
int config_by_label(std::string_view label);
int config_by_section(std::string_view section);

// Index of the configuration a tag selects: the first whose marker the tag
// contains (case-sensitive, anywhere), else the one without a marker.
int choose_config(const char* tag);

// The configurations' indices and labels, for messages: "0 (TPC) or 1 (Oxel)".
std::string configs_text();

// How a tag selects its configuration, in words: "\"4mV\" in it: Oxel, else TPC".
std::string choose_config_text();

// Index of the k-th baseline sample, k = 0 .. kBaselineSamples - 1, in a
// frame of nSamples samples.
inline int baseline_sample(const DetectorConfig& config, int nSamples, int k) {
    return config.baseline == BaselineFrom::Start ? kFirstPed + k : nSamples - kFirstPed - k;
}

// The baseline window in words, for the report: "samples 3 to 12", or "the
// 12th to 3rd last sample of each frame".
std::string baseline_window_text(const DetectorConfig& config);

}  // namespace ampgain
