#include "report/chip_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gain/gain_curves.h"
#include "run/console.h"

namespace ampgain::report {
namespace {

constexpr double kMadToSigma = 1.4826;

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

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + mid);
    return 0.5 * (lower + upper);
}

ChipReport build_chip_report(const Calibration& cal, const RunInfo& info, const FlagRules& rules) {
    ChipReport r;
    r.info = info;
    r.idetConfig = cal.idetConfig;
    r.read = cal.read;
    r.rules = rules;
    const DetectorConfig& config = detector_config(cal.idetConfig);

    std::vector<double> gains;
    std::vector<double> intercepts;
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelReport& c = r.channels[ch];
        const ChannelGain& g = cal.fits.channel[ch];
        c.channel = ch;
        c.status = g.status;
        c.fit = g.fit;
        const auto points = cal.curves.gainGraph[ch].points();
        c.points.assign(points.begin(), points.begin() + cal.curves.nPoints[ch]);
        for (int s = 0; s < config.nSteps; ++s) {
            if ((cal.curves.saturatedSteps[ch] >> s & 1u) == 0) continue;
            c.saturated.push_back({s, step_charge(config, s),
                                   cal.profiles.hPeaks[ch].bin_content(s + 1) * kScaleFactorADC,
                                   cal.profiles.hMax[ch].bin_content(s + 1)});
        }
        c.baseline = cal.profiles.hBase.bin_content(ch + 1);
        c.baselineError = cal.profiles.hBase.bin_error(ch + 1);
        c.gainNotDetermined = gain_not_determined_reason(g);
        for (const GraphPoint& p : c.points)
            c.maxAmplitude = std::max(c.maxAmplitude, p.y);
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
        if (g.status != ChannelStatus::Fitted) continue;
        std::string record;
        append_gain_record(record, ch, g.fit.p1, g.fit.e1);
        record.pop_back();
        c.gainLogRecord = record;
        if (g.fit.ndf > 0) {
            c.chi2PerNdf = g.fit.chi2 / g.fit.ndf;
            if (c.chi2PerNdf > rules.maxChi2PerNdf) c.flags |= kFlagChi2;
        }
        ++r.stats.nFitted;
        if (c.flags & kFlagNoPulse) continue;
        gains.push_back(g.fit.p1);
        intercepts.push_back(g.fit.p0);
    }

    ChipStats& st = r.stats;
    st.nCompared = static_cast<int>(gains.size());
    if (!gains.empty()) {
        st.medianGain = median(gains);
        std::vector<double> absDev;
        for (const double g : gains)
            absDev.push_back(std::fabs(g - st.medianGain));
        st.mad = median(absDev);
        st.robustSigma =
            std::max(kMadToSigma * st.mad, rules.minSigmaFraction * std::fabs(st.medianGain));
        st.minGain = *std::min_element(gains.begin(), gains.end());
        st.maxGain = *std::max_element(gains.begin(), gains.end());
        st.medianIntercept = median(intercepts);
        st.allowedDeviation = std::min(rules.maxRobustSigmas * st.robustSigma,
                                       rules.maxRelativeDeviation * std::fabs(st.medianGain));
    }
    for (ChannelReport& c : r.channels) {
        if (c.status == ChannelStatus::Fitted && (c.flags & kFlagNoPulse) == 0) {
            c.deviation = c.fit.p1 - st.medianGain;
            c.deviationSigmas = st.robustSigma > 0.0 ? c.deviation / st.robustSigma : 0.0;
            if (std::fabs(c.deviation) > st.allowedDeviation) c.flags |= kFlagFarFromMedian;
        }
        if (c.flags != 0) r.flagged.push_back(c.channel);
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
    if (c.flags & kFlagChi2) reasons.push_back(format_message("χ²/ndf %.1f", c.chi2PerNdf));
    if (c.flags & kFlagFarFromMedian) {
        const double median = report.stats.medianGain;
        const double rel = median != 0.0 ? c.deviation / std::fabs(median) : 0.0;
        reasons.push_back(
            format_message("%+.0f %% (%+.1f σ) from the median", rel * 100.0, c.deviationSigmas));
    }
    return reasons;
}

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
        format_message("χ²/ndf above %g;", rules.maxChi2PerNdf),
        format_message("gain far from the chip median: more than %g robust σ or more than "
                       "%s %% of the median away, robust σ being 1.4826 × the median absolute "
                       "deviation of the gains compared (at least %s %% of the median).",
                       rules.maxRobustSigmas, percent_text(rules.maxRelativeDeviation).c_str(),
                       percent_text(rules.minSigmaFraction).c_str()),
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
