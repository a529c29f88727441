/*
 * Turns a finished chip report into the run record and its JSON text. report_record fills the
 * run's facts, the summary and the flag rules, then places one record per channel, built from the
 * fit and the channel health together. Values that are missing, not finite or meaningless for the
 * channel's state become empty optionals on the way, so that no placeholder number passes for a
 * measurement. The text comes from the record, and the JSON object is parsed back from that text.
 */
#include "report/report_json.h"

#include <cmath>

#include "record/hash_json.h"

namespace ampgain::report {
namespace {

using json = nlohmann::ordered_json;

const char* stop_name(ReadStop stop) {
    switch (stop) {
        case ReadStop::EndOfInput:
            return "end of input";
        case ReadStop::LineTooLong:
            return "line too long";
        case ReadStop::ReadError:
            return "read error";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "";
}

record::OptDouble finite(double v) {
    return std::isfinite(v) ? record::OptDouble(v) : std::nullopt;
}

// An absent value and one that is not finite both end as empty, so a reader of the record cannot
// tell them apart.
record::OptDouble finite(const std::optional<double>& v) {
    return v ? finite(*v) : std::nullopt;
}

// Joins two views of one channel: `c` holds the fit and its status, `h` the health figures. Both
// must describe the same channel, which the caller ensures by indexing with the channel number.
record::ChannelRecord channel_record(const ChannelReport& c, const health::ChannelHealth& h,
                                     bool measured) {
    record::ChannelRecord r;
    r.channel = c.channel;
    r.status = status_name(c.status);
    const bool fitted = c.status == ChannelStatus::Fitted;
    // Drops fit results unless the status is Fitted, whatever numbers the fit left behind. It
    // takes an optional, so plain doubles and optional members both convert.
    const auto ifFitted = [fitted](const std::optional<double>& v) {
        return fitted ? finite(v) : std::nullopt;
    };
    r.gain = ifFitted(c.fit.p1);
    r.gainError = ifFitted(c.fit.e1);
    r.gainErrorAmplitudeOnly = finite(h.gainErrorAmplitudeOnly);
    r.gainErrorStatistical = finite(h.gainErrorStatistical);
    r.intercept = ifFitted(c.fit.p0);
    r.interceptError = ifFitted(c.fit.e0);
    r.chi2 = ifFitted(c.chi2);
    if (fitted) r.ndf = c.fit.ndf;
    // Without degrees of freedom, as for a straight line through two points, the ratio is
    // undefined and left out, while ndf itself is still recorded as 0.
    if (fitted && c.fit.ndf > 0) r.chi2PerNdf = finite(c.chi2PerNdf);
    // Unlike the fit results this is kept for a channel whose fit failed, where the number of
    // points can help explain the failure.
    r.pointsInFit = c.status == ChannelStatus::NoData ? 0 : c.fit.nUsed;
    if (fitted) r.gainLogRecord = c.gainLogRecord;
    if (!c.gainNotDetermined.empty()) r.gainNotDetermined = c.gainNotDetermined;
    if (h.hasData) {
        r.pedestalAdc = finite(h.pedestalAdc);
        r.pedestalMv = finite(h.pedestalMv);
    }
    r.noiseAdc = finite(h.noiseAdc);
    r.noiseMv = finite(h.noiseMv);
    r.noiseIncoherentAdc = finite(h.noiseIncoherentAdc);
    r.noiseIncoherentMv = finite(h.noiseIncoherentMv);
    r.noiseIncoherentElectrons = finite(h.noiseIncoherentElectrons);
    r.pedestalDriftAdc = finite(h.pedestalDriftAdc);
    r.encElectrons = finite(h.encElectrons);
    r.inlPercent = finite(h.inlPercent);
    r.peakTimeMean = finite(h.peakTimeMean);
    r.peakTimeRms = finite(h.peakTimeRms);
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        const GraphPoint& p = c.points[i];
        // The health points are matched by index, so h.points must have the order of c.points and
        // at least as many entries.
        const health::CurvePoint& hp = h.points[i];
        record::CurvePoint out;
        if (hp.step) out.step = *hp.step;
        out.charge = finite(p.x);
        out.chargeError = finite(p.ex);
        out.amplitude = finite(p.y);
        out.amplitudeError = finite(p.ey);
        out.amplitudeErrorStatistical = finite(hp.amplitudeErrorStatistical);
        out.inFitRange = hp.inFitRange;
        out.measured = hp.measured;
        out.residualMv = finite(hp.residualMv);
        out.pull = finite(hp.pull);
        r.points.push_back(out);
    }
    for (const SaturatedStep& st : c.saturated)
        r.saturatedSteps.push_back(
            {st.step, finite(st.charge), finite(st.amplitude), finite(st.rawPeak)});
    if (c.status != ChannelStatus::NoData) r.maxAmplitude = finite(c.maxAmplitude);
    r.baseline = finite(c.baseline);
    r.baselineError = finite(c.baselineError);
    r.flags = flag_names(c.flags);
    r.measured = measured;
    // Without a pulse the slope is the noise's: a charge or a nonlinearity
    // over it would be a number of noise alone.
    if ((c.flags & kFlagNoPulse) != 0) {
        // These clear values assigned above, so the block must stay after those assignments; the
        // gain itself is kept.
        r.encElectrons.reset();
        r.noiseIncoherentElectrons.reset();
        r.inlPercent.reset();
    }
    return r;
}

record::SummaryRecord summary_record(const ChipReport& report) {
    const ChipStats& st = report.stats;
    const health::ChipHealth& hs = report.health;
    const bool any = st.nCompared > 0;
    // With no channel compared, the medians and limits describe nothing and are left empty even if
    // they hold finite numbers; the two counts are still recorded.
    const auto ifAny = [any](double v) { return any ? finite(v) : std::nullopt; };
    record::SummaryRecord s;
    s.channelsFitted = st.nFitted;
    s.channelsCompared = st.nCompared;
    s.medianGain = ifAny(st.medianGain);
    s.gainMad = ifAny(st.mad);
    s.robustSigma = ifAny(st.robustSigma);
    s.allowedDeviation = ifAny(st.allowedDeviation);
    s.minGain = ifAny(st.minGain);
    s.maxGain = ifAny(st.maxGain);
    s.medianIntercept = ifAny(st.medianIntercept);
    // From here on the values do not depend on the compared channels; being absent or not finite
    // is what empties them.
    s.medianGainError = finite(st.medianGainError);
    s.medianGainErrorAmplitudeOnly = finite(st.medianGainErrorAmplitudeOnly);
    s.medianGainErrorStatistical = finite(st.medianGainErrorStatistical);
    s.medianPedestalAdc = finite(hs.medianPedestalAdc);
    s.medianNoiseAdc = finite(hs.medianNoiseAdc);
    s.medianNoiseMv = finite(hs.medianNoiseMv);
    s.medianEncElectrons = finite(hs.medianEncElectrons);
    s.medianPeakTime = finite(hs.medianPeakTime);
    s.commonModeNoiseAdc = finite(hs.commonModeNoiseAdc);
    s.commonModeNoiseMv = finite(hs.commonModeNoiseMv);
    s.commonModeNoiseHigh = hs.commonModeHigh;
    s.medianNoiseIncoherentAdc = finite(hs.medianNoiseIncoherentAdc);
    s.flaggedChannels = report.flagged;
    return s;
}

}  // namespace

json json_number(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

json hash_json(const std::string& value) {
    // An empty hash means that none could be taken, and becomes null instead of an object with an
    // empty value.
    if (value.empty()) return nullptr;
    return record::hash_json<json>({"XXH3-128", value});
}

// The order of the names is the order of these tests, whatever the bit values are: saturated and
// noisy together give "saturated steps", then "noisy". No flag gives an empty list.
std::vector<std::string> flag_names(unsigned flags) {
    std::vector<std::string> names;
    if (flags & kFlagNoData) names.push_back("no data");
    if (flags & kFlagNoGain) names.push_back("gain not determined");
    if (flags & kFlagSaturated) names.push_back("saturated steps");
    if (flags & kFlagChi2) names.push_back("chi2/ndf");
    if (flags & kFlagNoPulse) names.push_back("no pulse");
    if (flags & kFlagFarFromMedian) names.push_back("far from median");
    if (flags & kFlagNoisy) names.push_back("noisy");
    if (flags & kFlagTimingOff) names.push_back("pulse timing off");
    if (flags & kFlagNonlinear) names.push_back("nonlinear");
    return names;
}

record::RunRecord report_record(const ChipReport& report) {
    const DetectorConfig& config = detector_config(report.idetConfig);
    record::RunRecord r;
    r.schemaVersion = record::kNewestSchema;
    r.program = "ampgain-report";
    r.version = report.info.version;
    r.chip = report.info.chip;
    r.tag = report.info.tag;
    r.config = config.label;
    r.idetConfig = report.idetConfig;
    r.fitMin = config.fitMin;
    r.fitMax = config.fitMax;
    r.adcFile = report.info.adcFile;
    r.gainLog = report.info.gainLog;
    r.runTime = report.info.adcTime;
    r.sizeBytes = report.info.adcSize;
    // Left unset when the file could not be read to its end, so that no hash of a part is
    // recorded.
    if (!report.info.adcHash.empty())
        r.adcHash = record::HashRecord{"XXH3-128", report.info.adcHash};
    r.framesAnalysed = report.read.frames;
    r.readStop = stop_name(report.read.stop);
    r.readLines = report.read.lines;
    r.readBytes = report.read.bytes;
    // The line is recorded only for a reading that stopped early; a complete one has no stop line.
    if (report.read.stop != ReadStop::EndOfInput) r.readStopLine = report.read.stopLine;
    r.summary = summary_record(report);
    // Sorted by key, as the record reads them back.
    const nlohmann::json rules = {{"maxChi2PerNdf", report.rules.maxChi2PerNdf},
                                  {"maxRobustSigmas", report.rules.maxRobustSigmas},
                                  {"minSigmaFraction", report.rules.minSigmaFraction},
                                  {"maxRelativeDeviation", report.rules.maxRelativeDeviation},
                                  {"minPulseAmplitude", report.rules.minPulseAmplitude},
                                  {"noisyFactor", health::kNoisyFactor},
                                  {"noisyMinAdc", health::kNoisyMinAdc},
                                  {"timingOffSamples", health::kTimingOffSamples},
                                  {"nonlinearInlPercent", health::kNonlinearInlPercent},
                                  {"commonModeFraction", health::kCommonModeFraction}};
    r.flagRulesJson = rules.dump();
    // The channel number, not the position in the list, selects the slot in the record and the
    // matching health and measured entries, so it must be within the range of all three.
    for (const ChannelReport& c : report.channels)
        r.channels[static_cast<std::size_t>(c.channel)] =
            channel_record(c, report.health.channels[c.channel], report.measured[c.channel]);
    return r;
}

json report_json(const ChipReport& report) {
    // Goes through the text, so that the object has the same keys, order and number formatting as
    // the serialized record.
    return json::parse(report_json_text(report));
}

std::string report_json_text(const ChipReport& report) {
    return record::run_record_json(report_record(report));
}

}  // namespace ampgain::report
