/*
 * Judges a chip measurement against configured limits, giving a verdict for each channel, one for
 * the chip and a printable line. The judge function first settles which channels can be judged,
 * then takes medians over the pulsed ones among them, since channels are compared with their own
 * chip's medians. Channel checks and chip rules follow, and their reasons decide the final kind.
 * An unset maximum or range switches its check off, while the minimum pulse and the number of
 * allowed bad channels have defaults.
 */
#include "acceptance/verdict.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "numeric/median.h"

namespace ampgain::acceptance {
namespace {

double min_pulse(const ChannelLimits& limits) {
    return limits.minPulseMv.value_or(kDefaultMinPulseMv);
}

// An amplitude exactly at the minimum counts as a pulse. A missing amplitude does not, and neither
// does NaN, because the comparison is then false.
bool pulsed(const ChannelMeasurement& c, double minPulseMv) {
    return c.hasData && c.maxAmplitude && *c.maxAmplitude >= minPulseMv;
}

// Absent, NaN and infinite values are all refused, so a failed fit can neither shift a median nor
// be compared with a maximum.
bool finite(const std::optional<double>& v) {
    return v && std::isfinite(*v);
}

// Above a maximum; a value that does not exist is not judged.
bool above(const std::optional<double>& value, const std::optional<double>& max) {
    return max && finite(value) && *value > *max;
}

// Chip-wide values that single channels are compared with. An empty field switches off the
// comparisons that depend on it.
struct ChipMedians {
    std::optional<double> gain;
    std::optional<double> robustSigma;
    std::optional<double> mad;
    std::optional<double> noiseAdc;
    std::optional<double> peakTime;
};

// Each quantity is filtered separately, so a pulsed channel without a gain still contributes its
// noise and peak time.
ChipMedians chip_medians(const ChipMeasurement& chip, const ChannelLimits& limits,
                         const std::array<bool, kNChan>& judged) {
    std::vector<double> gains, noises, times;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelMeasurement& c = chip.channels[ch];
        if (!judged[ch] || !pulsed(c, min_pulse(limits))) continue;
        if (c.hasGain && finite(c.gain)) gains.push_back(*c.gain);
        if (finite(c.noiseAdc)) noises.push_back(*c.noiseAdc);
        if (finite(c.peakTimeMean)) times.push_back(*c.peakTimeMean);
    }
    ChipMedians m;
    m.gain = median(gains);
    // The gains are needed a second time here, so they are not moved into median above as the
    // noises and times are below.
    if (m.gain) m.mad = median_absolute_deviation(gains, *m.gain);
    if (m.gain && m.mad) {
        // The configured percentage of the median sets a floor for sigma. When more than half of
        // the gains are identical the MAD is 0, and without a floor the sigma limit would fail a
        // channel for the slightest deviation. With a median of 14 and a floor of 1 percent, sigma
        // is at least 0.14.
        m.robustSigma = std::max(kMadToSigma * *m.mad, limits.minRobustSigmaPercent.value_or(0.0) /
                                                           100.0 * std::fabs(*m.gain));
    }
    m.noiseAdc = median(std::move(noises));
    m.peakTime = median(std::move(times));
    return m;
}

void judge_channel(const ChannelMeasurement& c, const ChannelLimits& l, const ChipMedians& m,
                   const ReferenceGain* ref, ChannelVerdict& v) {
    // Several checks share one reason text, such as "noise" and "timing", so a reason already
    // present is not added again.
    auto fail = [&v](const char* reason) {
        if (std::find(v.reasons.begin(), v.reasons.end(), reason) == v.reasons.end())
            v.reasons.emplace_back(reason);
    };
    // The three branches exclude each other: a channel without a pulse or a gain gets that one
    // reason, and the checks that need a gain are skipped for it.
    if (!pulsed(c, min_pulse(l))) {
        fail("no pulse");
    } else if (!c.hasGain || !c.gain) {
        fail("gain not determined");
    } else {
        const double gain = *c.gain;
        // Both ends of the range are accepted; only a gain strictly outside fails.
        if (l.gainMvPerFc && gain < l.gainMvPerFc->low) fail("gain low");
        if (l.gainMvPerFc && gain > l.gainMvPerFc->high) fail("gain high");
        if (above(c.gainError, l.maxGainErrorMvPerFc)) fail("gain error");
        if (above(c.chi2PerNdf, l.maxChi2PerNdf)) fail("chi2/ndf");
        if (finite(m.gain)) {
            const double dev = std::fabs(gain - *m.gain);
            // The percentage becomes an absolute distance: 10 percent of a median of 14 allows
            // 1.4, so a gain of 12.5, which is 1.5 away, fails. This limit and the sigma limit
            // work independently, and exceeding either one is enough.
            const std::optional<double> byPercent =
                l.maxMedianDeviationPercent ? std::optional<double>(*l.maxMedianDeviationPercent /
                                                                    100.0 * std::fabs(*m.gain))
                                            : std::nullopt;
            const std::optional<double> bySigmas =
                l.maxMedianDeviationSigmas && m.robustSigma
                    ? std::optional<double>(*l.maxMedianDeviationSigmas * *m.robustSigma)
                    : std::nullopt;
            if (above(dev, byPercent) || above(dev, bySigmas)) fail("far from median");
        }
        if (above(c.encElectrons, l.maxEncElectrons)) fail("noise");
        if (above(c.inlPercent, l.maxInlPercent)) fail("nonlinear");
        if (finite(c.peakTimeMean)) {
            const double t = *c.peakTimeMean;
            if (l.peakTimeSamples && (t < l.peakTimeSamples->low || t > l.peakTimeSamples->high)) {
                fail("timing");
            }
            // A channel inside the absolute window can still fail here, if its peak time lies too
            // far from the chip's median in either direction.
            if (finite(m.peakTime) &&
                above(std::fabs(t - *m.peakTime), l.maxPeakTimeOffsetSamples)) {
                fail("timing");
            }
        }
        if (ref != nullptr && ref->has && finite(ref->gain)) {
            ReferenceComparison r;
            r.gain = *ref->gain;
            r.gainError = ref->gainError;
            const double delta = gain - r.gain;
            // A gain of 14.7 against a reference of 14.0 is a change of 5 percent. A zero
            // reference leaves the percentage empty, which avoids the division and skips its
            // limit.
            if (r.gain != 0.0) r.changePercent = delta / std::fabs(r.gain) * 100.0;
            if (c.gainError && ref->gainError) {
                // The two errors add in quadrature: 0.3 and 0.4 give 0.5, so a difference of 0.7
                // is a pull of 1.4. Without both errors, or with a sum of 0, there is no pull to
                // judge.
                const double sigma = std::hypot(*c.gainError, *ref->gainError);
                if (sigma > 0.0) r.pull = delta / sigma;
            }
            if (r.changePercent && above(std::fabs(*r.changePercent), l.maxGainChangePercent))
                fail("gain change");
            if (r.pull && above(std::fabs(*r.pull), l.maxGainPull)) fail("gain pull");
            // The comparison is stored whether or not a limit on it is set or exceeded.
            v.reference = r;
        }
    }
    // Noise is judged wherever a pedestal was measured, with or without a pulse.
    if (above(c.noiseAdc, l.maxNoiseAdc)) fail("noise");
    // Both conditions must hold, so a quiet chip does not fail a channel on the ratio alone. With
    // a factor of 2, a median of 1.5 and a floor of 4, a noise of 3.5 exceeds 3 but passes here.
    if (l.maxNoiseOverMedian && finite(c.noiseAdc) && finite(m.noiseAdc) &&
        *c.noiseAdc > *l.maxNoiseOverMedian * *m.noiseAdc &&
        *c.noiseAdc > l.noiseOverMedianAboveAdc.value_or(0.0)) {
        fail("noise");
    }
    v.kind = v.reasons.empty() ? ChannelVerdictKind::Pass : ChannelVerdictKind::Fail;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts) {
        if (!text.empty()) text += separator;
        text += p;
    }
    return text;
}

// Reads the kind, reasons and bad channels, so these must be final before the call. Two tolerated
// failures could read "verdict = PASS (2 channels, 3 allowed: 7 gain low, 21 noise)".
std::string verdict_line(const ChipVerdict& v, int allowedBad) {
    std::vector<std::string> parts = v.reasons;
    if (!v.badChannels.empty()) {
        std::vector<std::string> channels;
        for (const int ch : v.badChannels) {
            channels.push_back(std::to_string(ch) + " " + join(v.channels[ch].reasons, "+"));
        }
        const std::size_t n = v.badChannels.size();
        std::string text = format_message("%zu channel%s", n, n == 1 ? "" : "s");
        // The allowance is left out only when the number of bad channels exceeds it; otherwise it
        // shows that these channels did not fail the chip.
        if (v.kind != ChipVerdictKind::Fail || static_cast<int>(n) <= allowedBad) {
            text += format_message(", %d allowed", allowedBad);
        }
        parts.push_back(text + ": " + join(channels, ", "));
    }
    std::string line = std::string("verdict = ") + verdict_name(v.kind);
    if (!parts.empty()) line += " (" + join(parts, "; ") + ")";
    return line;
}

// Why a chip with channels not measured is incomplete.
std::string not_measured_reason(const std::vector<int>& channels) {
    // The list holds distinct channels, so the right size together with one parity means exactly
    // that whole half. A partial list such as 0 and 2 is spelled out by number instead.
    const auto all_of_half = [&](int half) {
        return channels.size() == static_cast<std::size_t>(kNChan / 2) &&
               std::all_of(channels.begin(), channels.end(),
                           [half](int ch) { return ch % 2 == half; });
    };
    if (all_of_half(0)) return "even channels not pulsed: merge with the even run";
    if (all_of_half(1)) return "odd channels not pulsed: merge with the odd run";
    std::string list;
    for (const int ch : channels) {
        if (!list.empty()) list += ' ';
        list += std::to_string(ch);
    }
    return format_message("%zu channel%s not measured: %s", channels.size(),
                          channels.size() == 1 ? "" : "s", list.c_str());
}

}  // namespace

const char* verdict_name(ChipVerdictKind kind) {
    switch (kind) {
        case ChipVerdictKind::Pass:
            return "PASS";
        case ChipVerdictKind::Fail:
            return "FAIL";
        case ChipVerdictKind::Incomplete:
            return "INCOMPLETE";
    }
    return "";
}

namespace {

// The chip rules that failed.
std::vector<std::string> chip_rule_reasons(const ChipMeasurement& chip, const ChipLimits& cl,
                                           const ChipVerdict& v) {
    std::vector<std::string> reasons;
    if (cl.medianGainMvPerFc && finite(v.medianGain)) {
        if (*v.medianGain < cl.medianGainMvPerFc->low) reasons.emplace_back("median gain low");
        if (*v.medianGain > cl.medianGainMvPerFc->high) reasons.emplace_back("median gain high");
    }
    if (above(v.spreadPercent, cl.maxGainSpreadPercent)) reasons.emplace_back("gain spread");
    if (above(chip.commonModeNoiseAdc, cl.maxCommonModeNoiseAdc))
        reasons.emplace_back("common-mode noise");
    return reasons;
}

// Why the chip cannot be judged whole.
std::vector<std::string> incomplete_reasons(const ChipMeasurement& chip, int noData,
                                            const std::vector<int>& notMeasured) {
    std::vector<std::string> incomplete;
    if (!chip.readComplete) incomplete.emplace_back("reading stopped early");
    // Without any frame the count of channels without data would add nothing, so only the cause is
    // given.
    if (chip.frames == 0) {
        incomplete.emplace_back("no frame analysed");
    } else if (noData > 0) {
        incomplete.push_back(format_message("%d channels without data", noData));
    }
    if (!notMeasured.empty()) incomplete.push_back(not_measured_reason(notMeasured));
    return incomplete;
}

}  // namespace

ChipVerdict judge(const ChipMeasurement& chip, const ConfigLimits& limits,
                  const Reference* reference) {
    ChipVerdict v;
    const ChannelLimits& l = limits.channel;
    const std::array<bool, kNChan> measured = measured_channels(chip, min_pulse(l));
    std::array<bool, kNChan> judged{};
    int noData = 0;
    std::vector<int> notMeasured;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelMeasurement& c = chip.channels[ch];
        // Channels left out here affect neither the medians nor the bad channel count; they can
        // only make the chip incomplete.
        judged[ch] = c.hasData && c.measured && measured[ch];
        if (!c.hasData) ++noData;
        if (c.hasData && !judged[ch]) notMeasured.push_back(ch);
    }
    const ChipMedians m = chip_medians(chip, l, judged);
    v.medianGain = m.gain;
    // Uses the MAD itself, not the floored robustSigma, so the reported spread can be smaller than
    // the sigma applied to channels.
    if (m.gain && m.mad && *m.gain != 0.0)
        v.spreadPercent = kMadToSigma * *m.mad / std::fabs(*m.gain) * 100.0;

    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelVerdict& cv = v.channels[ch];
        if (!judged[ch]) {
            cv.kind = ChannelVerdictKind::NotJudged;
            cv.reasons.emplace_back(chip.channels[ch].hasData ? "not pulsed in this run"
                                                              : "no data");
            continue;
        }
        judge_channel(chip.channels[ch], l, m, reference ? &reference->channels[ch] : nullptr, cv);
        if (cv.kind == ChannelVerdictKind::Fail) v.badChannels.push_back(ch);
    }

    v.reasons = chip_rule_reasons(chip, limits.chip, v);
    const int allowedBad = limits.chip.maxBadChannels.value_or(0);
    // Must be settled before the incomplete reasons join the same list, or every incomplete chip
    // would count as failed. With no allowance configured, a single bad channel fails the chip.
    const bool failed = !v.reasons.empty() || static_cast<int>(v.badChannels.size()) > allowedBad;
    const std::vector<std::string> incomplete = incomplete_reasons(chip, noData, notMeasured);
    v.reasons.insert(v.reasons.end(), incomplete.begin(), incomplete.end());
    // Failure outranks incompleteness: the channels already judged are enough to reject a chip,
    // while a pass needs all of them measured.
    v.kind = failed                ? ChipVerdictKind::Fail
             : !incomplete.empty() ? ChipVerdictKind::Incomplete
                                   : ChipVerdictKind::Pass;
    v.line = verdict_line(v, allowedBad);
    return v;
}

MeasurementVerdict judge_runs(std::span<const ChipMeasurement> runs, const ConfigLimits& limits,
                              const Reference* reference) {
    MeasurementVerdict out;
    // The runs are merged before judging, so channels pulsed in different runs can be judged
    // together as one chip.
    out.assembled = assemble_chip(runs, min_pulse_mv(limits));
    out.verdict = judge(out.assembled.chip, limits, reference);
    return out;
}

}  // namespace ampgain::acceptance
