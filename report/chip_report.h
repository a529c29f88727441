// What the calibration report shows, as numbers: every channel's gain curve,
// fit and baseline, the chip's median gain and spread, and the channels that
// need a look. Built from one calibration; drawn by report_pages and written
// by report_json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/detector.h"
#include "base/qa_defaults.h"
#include "driver/calibration.h"
#include "gain/gain_fit.h"
#include "health/channel_health.h"
#include "health/pulse_shape.h"
#include "numeric/graph_errors.h"
#include "numeric/line_fit.h"
#include "waveform/adc_reader.h"

namespace ampgain::report {

// When a channel is listed as needing a look.
struct FlagRules {
    // chi2/ndf above this (ndf > 0)
    double maxChi2PerNdf = kQaDefaults.maxChi2PerNdf;
    // |gain - median| above this many robust sigma...
    double maxRobustSigmas = kQaDefaults.maxMedianDeviationSigmas;
    // ...with robust sigma taken as at least this x |median|
    double minSigmaFraction = kQaDefaults.minRobustSigmaPercent / 100.0;
    // or |gain - median| above this x |median|
    double maxRelativeDeviation = kQaDefaults.maxMedianDeviationPercent / 100.0;
    // mV: a gain curve that stays below shows no pulse
    double minPulseAmplitude = kQaDefaults.minPulseMv;
};

enum Flag : unsigned {
    kFlagNoData = 1u << 0,
    kFlagNoGain = 1u << 1,
    kFlagSaturated = 1u << 2,
    kFlagChi2 = 1u << 3,
    kFlagFarFromMedian = 1u << 4,
    kFlagNoPulse = 1u << 5,
    kFlagNoisy = 1u << 6,
    kFlagTimingOff = 1u << 7,
    kFlagNonlinear = 1u << 8,
};

// A step left out of the gain curve because its raw peak reached the ADC's
// saturation level.
struct SaturatedStep {
    int step = 0;
    double charge = 0.0;     // fC
    double amplitude = 0.0;  // mean baseline-subtracted amplitude, mV
    double rawPeak = 0.0;    // mean raw peak, ADC counts
};

struct ChannelReport {
    int channel = 0;
    ChannelStatus status = ChannelStatus::NoData;
    LineFit fit;
    std::vector<GraphPoint> points;  // the gain curve's set points, the origin first
    std::vector<SaturatedStep> saturated;
    double maxAmplitude = 0.0;  // largest amplitude of the curve and the saturated steps, mV
    double baseline = 0.0;      // mean of the baseline profile, ADC counts
    double baselineError = 0.0;
    unsigned flags = 0;
    // The chi-square of the fit's residuals over the amplitudes' statistical
    // errors, and that per degree of freedom (0 when ndf is 0; none when the
    // errors are not known); from the fit's own chi-square when the report
    // is built without the frame spreads.
    std::optional<double> chi2 = 0.0;
    std::optional<double> chi2PerNdf = 0.0;
    double deviation = 0.0;         // gain - median, mV/fC (channels compared)
    double deviationSigmas = 0.0;   // deviation / robust sigma
    std::string gainLogRecord;      // the gain log's record, without its newline; "" if not fitted
    std::string gainNotDetermined;  // why, for a channel with data but no gain
};

// Over the channels compared: fitted, and showing a pulse.
struct ChipStats {
    int nFitted = 0;
    int nCompared = 0;
    double medianGain = 0.0;
    double mad = 0.0;          // median absolute deviation of the gains
    double robustSigma = 0.0;  // max(1.4826 MAD, minSigmaFraction |median|)
    double minGain = 0.0;
    double maxGain = 0.0;
    double medianIntercept = 0.0;
    double allowedDeviation = 0.0;  // a gain farther than this from the median is flagged
    // Medians of the quoted gain error and of the error from the amplitudes alone.
    std::optional<double> medianGainError;
    std::optional<double> medianGainErrorAmplitudeOnly;
    std::optional<double> medianGainErrorStatistical;
};

struct RunInfo {
    std::string chip;
    std::string tag;
    std::string adcFile;
    std::string gainLog;  // the log ampgain.exe would write for these arguments
    std::string version;
    // The ADC file's modification time, "YYYY-MM-DDThh:mm:ssZ"; the PDF's
    // creation date, so that the same run gives the same document.
    std::string adcTime;
    std::uint64_t adcSize = 0;  // bytes
    std::string adcHash;        // XXH3-128, 32 hex digits; "" when not known
    bool gainLogExists = false;
};

// The QA verdict as page 1 shows it.
struct VerdictSummary {
    bool judged = false;
    bool pass = false;
    std::string verdict;               // "PASS", "FAIL", "INCOMPLETE"
    std::vector<std::string> failing;  // the chip rules, then "channel 7: gain low"
    std::string limits;                // where the cuts came from
};

struct ChipReport {
    RunInfo info;
    int idetConfig = kTpc;
    ReadResult read;
    FlagRules rules;
    ChipStats stats;
    std::array<ChannelReport, kNChan> channels;
    // The channels this run measured (acceptance::measured_channels): the
    // unpulsed half of an odd or even run is not one of its problems.
    std::array<bool, kNChan> measured{};
    std::vector<int> flagged;  // measured channels with any flag, increasing
    VerdictSummary verdict;    // set by the command once the chip is judged
    health::ChipHealth health;
    // Mean baseline-subtracted frame per channel, ADC counts; empty when not read.
    std::array<std::vector<double>, kNChan> pulseShape;
    std::int64_t pulseFrames = 0;
    int shortestFrame = 0;  // samples; 0 when not read
};

ChipReport build_chip_report(const Calibration& cal, const RunInfo& info,
                             const FlagRules& rules = {},
                             const health::PulseShapes* shapes = nullptr,
                             const health::FrameSpreads* spreads = nullptr);

// "no data", "gain not determined (...)", "saturated steps 0, 1", ... for
// every flag of the channel.
std::vector<std::string> flag_reasons(const ChannelReport& c, const ChipReport& report);

// The rules of the health flags, as printed on page 1.
std::string noisy_rule_text();
std::string timing_rule_text();
std::string nonlinear_rule_text();
std::string common_mode_rule_text();

// The flag rules as sentences, for the page.
std::vector<std::string> flag_rule_texts(const FlagRules& rules);

const char* status_name(ChannelStatus status);

}  // namespace ampgain::report
