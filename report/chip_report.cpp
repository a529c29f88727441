/*
 * Turns one calibration into the numbers of the chip report and into the sentences that explain
 * its flags. build_chip_report first fills each channel's record on its own, then compares the
 * fitted gains with their median, then adds the health results. That order is needed: the
 * comparison reads the fit status and the no-pulse flag set in the first step, and the health step
 * selects channels by the same test. Flags gather as bits in each record, and the list of flagged
 * channels is drawn up last. flag_reasons then reads the finished report, while the rule texts
 * need just the thresholds.
 */
#include "report/chip_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acceptance/chip_measurement.h"
#include "base/console.h"
#include "gain/gain_curves.h"
#include "numeric/median.h"

namespace ampgain::report {
namespace {

std::string step_list(const std::vector<SaturatedStep>& steps) {
    std::string text;
    for (const SaturatedStep& s : steps) {
        if (!text.empty()) text += ", ";
        text += std::to_string(s.step);
    }
    return text;
}

std::string percent_text(double value) {
    return format_message("%g", value * 100.0);
}

}  // namespace

std::string noisy_rule_text() {
    return format_message("noisy: noise above %g × the chip median and above %g ADC counts;",
                          health::kNoisyFactor, health::kNoisyMinAdc);
}

std::string timing_rule_text() {
    return format_message(
        "pulse timing off: the mean step-0 peak more than %g samples from "
        "the chip median;",
        health::kTimingOffSamples);
}

std::string nonlinear_rule_text() {
    return format_message(
        "nonlinear: INL (largest |residual| in the fit range / largest "
        "amplitude in it) above %g %%.",
        health::kNonlinearInlPercent);
}

std::string common_mode_rule_text() {
    return format_message("common-mode noise (the chip's): above %g × the median incoherent noise.",
                          health::kCommonModeFraction);
}

namespace {

// One channel's curve, fit, baseline and the flags that need no other channel.
ChannelReport channel_report(const Calibration& cal, int ch, const FlagRules& rules) {
    const DetectorConfig& config = detector_config(cal.idetConfig);
    ChannelReport c;
    const ChannelGain& g = cal.fits.channel[ch];
    c.channel = ch;
    c.status = g.status;
    c.fit = g.fit;
    const auto points = cal.curves.gainGraph[ch].points();
    c.points.assign(points.begin(), points.begin() + cal.curves.nPoints[ch]);
    for (int s = 0; s < config.nSteps; ++s) {
        // Bit s of the mask stands for step s, and the shift binds tighter than the &: a mask of 5
        // (binary 101) keeps steps 0 and 2.
        if ((cal.curves.saturatedSteps[ch] >> s & 1u) == 0) continue;
        // Step s sits in bin s + 1, as bins count from 1. The hPeaks mean is scaled to mV, while
        // the hMax mean stays in ADC counts.
        c.saturated.push_back({s, step_charge(config, s),
                               cal.profiles.hPeaks[ch].bin_content(s + 1) * kScaleFactorADC,
                               cal.profiles.hMax[ch].bin_content(s + 1)});
    }
    c.baseline = cal.profiles.hBase.bin_content(ch + 1);
    c.baselineError = cal.profiles.hBase.bin_error(ch + 1);
    c.gainNotDetermined = gain_not_determined_reason(g);
    // The maximum starts from 0, so a curve with only negative amplitudes gives 0, and a NaN
    // amplitude is passed over because it compares false.
    for (const GraphPoint& p : c.points)
        c.maxAmplitude = std::max(c.maxAmplitude, p.y);
    // Saturated steps count too: they are missing from the curve, and a channel with every step
    // saturated would otherwise have no amplitude and be flagged as unpulsed.
    for (const SaturatedStep& s : c.saturated) {
        c.maxAmplitude = std::max(c.maxAmplitude, s.amplitude);
    }

    if (g.status == ChannelStatus::NoData) c.flags |= kFlagNoData;
    if (!c.gainNotDetermined.empty()) c.flags |= kFlagNoGain;
    if (!c.saturated.empty()) c.flags |= kFlagSaturated;
    // An unpulsed channel (the even ones of an odd-only run) would drag the
    // median down; it is flagged for itself and left out of the comparison.
    if (g.status != ChannelStatus::NoData && !(c.maxAmplitude >= rules.minPulseAmplitude)) {
        c.flags |= kFlagNoPulse;
    }
    // What follows needs a fit. Other channels keep an empty log record and the default chi-square
    // of 0, which add_health leaves alone as well.
    if (g.status != ChannelStatus::Fitted) return c;
    std::string record;
    append_gain_record(record, ch, g.fit.p1, g.fit.e1);
    record.pop_back();
    c.gainLogRecord = record;
    c.chi2 = g.fit.chi2;
    if (g.fit.ndf > 0) c.chi2PerNdf = g.fit.chi2 / g.fit.ndf;
    return c;
}

// Decides which channels make up the chip's medians, for the gains here and for the mask given to
// the health assessment. It reads kFlagNoPulse, so channel_report must have run on the channel
// before.
bool compared(const ChannelReport& c) {
    return c.status == ChannelStatus::Fitted && (c.flags & kFlagNoPulse) == 0;
}

// The median gain and spread of the channels compared, and each one's distance from it.
void compare_gains(ChipReport& r) {
    std::vector<double> gains;
    std::vector<double> intercepts;
    ChipStats& st = r.stats;
    for (const ChannelReport& c : r.channels) {
        if (c.status == ChannelStatus::Fitted) ++st.nFitted;
        if (!compared(c)) continue;
        gains.push_back(c.fit.p1);
        intercepts.push_back(c.fit.p0);
    }
    st.nCompared = static_cast<int>(gains.size());
    // The medians below are dereferenced and the minimum needs an element, so an empty list ends
    // here with the statistics at 0 and no channel flagged as far from the median.
    if (gains.empty()) return;
    st.medianGain = *median(gains);
    st.mad = *median_absolute_deviation(gains, st.medianGain);
    // The floor keeps a very uniform chip from getting a tiny sigma. With a median of 10, a MAD of
    // 0.1 and a minimum fraction of 0.02, the scaled MAD is about 0.148 and the floor 0.2, so 0.2
    // is used.
    st.robustSigma =
        std::max(kMadToSigma * st.mad, r.rules.minSigmaFraction * std::fabs(st.medianGain));
    st.minGain = *std::min_element(gains.begin(), gains.end());
    st.maxGain = *std::max_element(gains.begin(), gains.end());
    st.medianIntercept = *median(intercepts);
    // The smaller limit wins, so breaking either rule is enough for the flag. With a sigma of 0.2,
    // 5 sigmas allowed and 5 % of a median of 10, the limits are 1.0 and 0.5: a gain of 10.7 is
    // flagged although it is 3.5 sigmas away.
    st.allowedDeviation = std::min(r.rules.maxRobustSigmas * st.robustSigma,
                                   r.rules.maxRelativeDeviation * std::fabs(st.medianGain));
    for (ChannelReport& c : r.channels) {
        if (!compared(c)) continue;
        c.deviation = c.fit.p1 - st.medianGain;
        c.deviationSigmas = st.robustSigma > 0.0 ? c.deviation / st.robustSigma : 0.0;
        if (std::fabs(c.deviation) > st.allowedDeviation) c.flags |= kFlagFarFromMedian;
    }
}

// Pedestal, noise, residuals, timing and their flags, the chi-square on the
// statistical scale and its flag; the pulse shapes if read.
void add_health(ChipReport& r, const Calibration& cal, const health::PulseShapes* shapes,
                const health::FrameSpreads* spreads) {
    // True for the channels of the gain comparison, so that assess_health and the error medians
    // below work from the same selection.
    std::array<bool, kNChan> mask{};
    for (int ch = 0; ch < kNChan; ++ch)
        mask[ch] = compared(r.channels[ch]);
    r.health = health::assess_health(cal, mask, spreads);
    std::vector<double> errors;
    std::vector<double> amplitudeOnly;
    std::vector<double> statistical;
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelReport& c = r.channels[ch];
        const health::ChannelHealth& h = r.health.channels[ch];
        if (h.noisy) c.flags |= kFlagNoisy;
        if (h.timingOff) c.flags |= kFlagTimingOff;
        if (h.nonlinear) c.flags |= kFlagNonlinear;
        // With frame spreads the fit's own chi-square is replaced by the statistical one, which
        // may be unknown; the ratio is then emptied too. Without spreads the values from
        // channel_report stand.
        if (c.status == ChannelStatus::Fitted && spreads != nullptr) {
            c.chi2 = h.chi2Statistical;
            if (c.fit.ndf > 0)
                c.chi2PerNdf = c.chi2 ? std::optional<double>(*c.chi2 / c.fit.ndf) : std::nullopt;
        }
        // An unknown ratio raises no flag, and the test must come after the replacement above so
        // that it judges the value the report shows.
        if (c.status == ChannelStatus::Fitted && c.fit.ndf > 0 && c.chi2PerNdf &&
            *c.chi2PerNdf > r.rules.maxChi2PerNdf) {
            c.flags |= kFlagChi2;
        }
        if (mask[ch] && h.gainErrorAmplitudeOnly) {
            errors.push_back(c.fit.e1);
            amplitudeOnly.push_back(*h.gainErrorAmplitudeOnly);
        }
        if (mask[ch] && h.gainErrorStatistical) statistical.push_back(*h.gainErrorStatistical);
    }
    r.stats.medianGainError = median(errors);
    r.stats.medianGainErrorAmplitudeOnly = median(amplitudeOnly);
    r.stats.medianGainErrorStatistical = median(statistical);
    if (shapes == nullptr) return;
    r.pulseFrames = shapes->frames();
    r.shortestFrame = shapes->shortest_frame();
    for (int ch = 0; ch < kNChan; ++ch) {
        std::vector<double>& shape = r.pulseShape[ch];
        shape.resize(static_cast<std::size_t>(shapes->length()));
        for (int i = 0; i < shapes->length(); ++i)
            shape[static_cast<std::size_t>(i)] = shapes->mean(ch, i);
    }
}

}  // namespace

ChipReport build_chip_report(const Calibration& cal, const RunInfo& info, const FlagRules& rules,
                             const health::PulseShapes* shapes,
                             const health::FrameSpreads* spreads) {
    ChipReport r;
    r.info = info;
    r.idetConfig = cal.idetConfig;
    r.read = cal.read;
    r.rules = rules;
    for (int ch = 0; ch < kNChan; ++ch)
        r.channels[ch] = channel_report(cal, ch, rules);
    compare_gains(r);
    add_health(r, cal, shapes, spreads);
    acceptance::ChipMeasurement pulses;
    for (const ChannelReport& c : r.channels) {
        pulses.channels[c.channel].hasData = c.status != ChannelStatus::NoData;
        pulses.channels[c.channel].maxAmplitude = c.maxAmplitude;
    }
    r.measured = acceptance::measured_channels(pulses, rules.minPulseAmplitude);
    for (const ChannelReport& c : r.channels) {
        // A flagged channel the run did not measure keeps its bits but stays off the list. Walking
        // the array in order leaves the list increasing.
        if (c.flags != 0 && r.measured[c.channel]) r.flagged.push_back(c.channel);
    }
    return r;
}

std::vector<std::string> flag_reasons(const ChannelReport& c, const ChipReport& report) {
    std::vector<std::string> reasons;
    if (c.flags & kFlagNoData) reasons.push_back("no data");
    if (c.flags & kFlagNoGain)
        reasons.push_back("gain not determined (" + c.gainNotDetermined + ")");
    if (c.flags & kFlagNoPulse) {
        reasons.push_back(format_message("no pulse (largest amplitude %.1f mV)", c.maxAmplitude));
    }
    if (c.flags & kFlagSaturated) {
        reasons.push_back((c.saturated.size() == 1 ? "saturated step " : "saturated steps ") +
                          step_list(c.saturated));
    }
    // The flag is set only where the ratio holds a value, so it can be dereferenced.
    if (c.flags & kFlagChi2) reasons.push_back(format_message("χ²/ndf %.1f", *c.chi2PerNdf));
    if (c.flags & kFlagFarFromMedian) {
        const double median = report.stats.medianGain;
        // Dividing by |median| keeps the sign of the deviation: -1.2 from a median of 10 with a
        // sigma of 0.2 reads "-12 % (-6.0 σ) from the median".
        const double rel = median != 0.0 ? c.deviation / std::fabs(median) : 0.0;
        reasons.push_back(
            format_message("%+.0f %% (%+.1f σ) from the median", rel * 100.0, c.deviationSigmas));
    }
    const health::ChannelHealth& h = report.health.channels[c.channel];
    if ((c.flags & kFlagNoisy) && h.noiseAdc) {
        reasons.push_back(format_message("noisy (%.2f ADC RMS, chip median %.2f)", *h.noiseAdc,
                                         report.health.medianNoiseAdc.value_or(0.0)));
    }
    if ((c.flags & kFlagTimingOff) && h.peakTimeMean) {
        reasons.push_back(format_message("pulse timing off (peak at %.1f, chip median %.1f)",
                                         *h.peakTimeMean,
                                         report.health.medianPeakTime.value_or(0.0)));
    }
    if ((c.flags & kFlagNonlinear) && h.inlPercent) {
        reasons.push_back(format_message("nonlinear (INL %.2f %%)", *h.inlPercent));
    }
    return reasons;
}

// The sentences come in a fixed order with the thresholds of the given rules filled in. The
// temporaries behind the c_str() pointers live until the whole expression ends, so format_message
// can read them. The common-mode rule is not in the list, as it concerns the chip and not a
// channel.
std::vector<std::string> flag_rule_texts(const FlagRules& rules) {
    return {
        "no data: no frame was analysed;",
        "gain not determined: every step saturated, fewer than two points in the fit range, or "
        "no fit minimum;",
        format_message("saturated steps: the raw peak of a step averaged %d ADC counts or more, "
                       "and the step was left out of the fit;",
                       kMaxPeakVal),
        format_message("no pulse: no point of the gain curve reaches %g mV; such a channel is "
                       "left out of the chip's median and spread;",
                       rules.minPulseAmplitude),
        format_message("χ²/ndf (the residuals over their statistical errors) above %g;",
                       rules.maxChi2PerNdf),
        format_message("gain far from the chip median: more than %g robust σ or more than "
                       "%s %% of the median away, robust σ being 1.4826 × the median absolute "
                       "deviation of the gains compared (at least %s %% of the median);",
                       rules.maxRobustSigmas, percent_text(rules.maxRelativeDeviation).c_str(),
                       percent_text(rules.minSigmaFraction).c_str()),
        noisy_rule_text(),
        timing_rule_text(),
        nonlinear_rule_text(),
    };
}

const char* status_name(ChannelStatus status) {
    switch (status) {
        case ChannelStatus::NoData:
            return "no data";
        case ChannelStatus::AllSaturated:
            return "all saturated";
        case ChannelStatus::TooFewPoints:
            return "too few points";
        case ChannelStatus::NoFitMinimum:
            return "no fit minimum";
        case ChannelStatus::Fitted:
            return "fitted";
    }
    return "";
}

}  // namespace ampgain::report
