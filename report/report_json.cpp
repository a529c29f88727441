#include "report/report_json.h"

#include <cmath>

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
    return "";
}

json optional(const std::optional<double>& v) {
    return v ? json_number(*v) : json(nullptr);
}

json points_json(const ChannelReport& c, const health::ChannelHealth& h) {
    json points = json::array();
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        const GraphPoint& p = c.points[i];
        const health::CurvePoint& hp = h.points[i];
        points.push_back({{"step", hp.step ? json(*hp.step) : json(nullptr)},
                          {"charge", json_number(p.x)},
                          {"chargeError", json_number(p.ex)},
                          {"amplitude", json_number(p.y)},
                          {"amplitudeError", json_number(p.ey)},
                          {"amplitudeErrorStatistical", optional(hp.amplitudeErrorStatistical)},
                          {"inFitRange", hp.inFitRange},
                          {"measured", hp.measured},
                          {"residualMv", optional(hp.residualMv)},
                          {"pull", optional(hp.pull)}});
    }
    return points;
}

json channel_json(const ChannelReport& c, const health::ChannelHealth& h) {
    json j;
    j["channel"] = c.channel;
    j["status"] = status_name(c.status);
    const bool fitted = c.status == ChannelStatus::Fitted;
    const auto ifFitted = [fitted](double v) { return fitted ? json_number(v) : json(nullptr); };
    j["gain"] = ifFitted(c.fit.p1);
    j["gainError"] = ifFitted(c.fit.e1);
    j["gainErrorAmplitudeOnly"] = optional(h.gainErrorAmplitudeOnly);
    j["gainErrorStatistical"] = optional(h.gainErrorStatistical);
    j["intercept"] = ifFitted(c.fit.p0);
    j["interceptError"] = ifFitted(c.fit.e0);
    j["chi2"] = ifFitted(c.chi2);
    j["ndf"] = fitted ? json(c.fit.ndf) : json(nullptr);
    j["chi2PerNdf"] = fitted && c.fit.ndf > 0 ? json_number(c.chi2PerNdf) : json(nullptr);
    j["pointsInFit"] = c.status == ChannelStatus::NoData ? 0 : c.fit.nUsed;
    j["gainLogRecord"] = fitted ? json(c.gainLogRecord) : json(nullptr);
    j["gainNotDetermined"] =
        c.gainNotDetermined.empty() ? json(nullptr) : json(c.gainNotDetermined);
    j["pedestalAdc"] = h.hasData ? json_number(h.pedestalAdc) : json(nullptr);
    j["pedestalMv"] = h.hasData ? json_number(h.pedestalMv) : json(nullptr);
    j["noiseAdc"] = optional(h.noiseAdc);
    j["noiseMv"] = optional(h.noiseMv);
    j["noiseIncoherentAdc"] = optional(h.noiseIncoherentAdc);
    j["noiseIncoherentMv"] = optional(h.noiseIncoherentMv);
    j["noiseIncoherentElectrons"] = optional(h.noiseIncoherentElectrons);
    j["pedestalDriftAdc"] = optional(h.pedestalDriftAdc);
    j["encElectrons"] = optional(h.encElectrons);
    j["inlPercent"] = optional(h.inlPercent);
    j["peakTimeMean"] = optional(h.peakTimeMean);
    j["peakTimeRms"] = optional(h.peakTimeRms);
    j["points"] = points_json(c, h);
    json saturated = json::array();
    for (const SaturatedStep& s : c.saturated) {
        saturated.push_back({{"step", s.step},
                             {"charge", json_number(s.charge)},
                             {"amplitude", json_number(s.amplitude)},
                             {"rawPeak", json_number(s.rawPeak)}});
    }
    j["saturatedSteps"] = std::move(saturated);
    j["maxAmplitude"] =
        c.status == ChannelStatus::NoData ? json(nullptr) : json_number(c.maxAmplitude);
    j["baseline"] = json_number(c.baseline);
    j["baselineError"] = json_number(c.baselineError);
    j["flags"] = flag_names(c.flags);
    return j;
}

}  // namespace

json json_number(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

json hash_json(const std::string& value) {
    if (value.empty()) return nullptr;
    return {{"algorithm", "XXH3-128"}, {"value", value}};
}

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

json report_json(const ChipReport& report) {
    const DetectorConfig& config = detector_config(report.idetConfig);
    json j;
    j["schemaVersion"] = kSchemaVersion;
    j["program"] = "ampgain-report";
    j["version"] = report.info.version;
    j["chip"] = report.info.chip;
    j["tag"] = report.info.tag;
    j["config"] = config.label;
    j["idetConfig"] = report.idetConfig;
    j["fitRange"] = {config.fitMin, config.fitMax};
    j["adcFile"] = report.info.adcFile;
    j["gainLog"] = report.info.gainLog;
    j["run"] = {{"time", report.info.adcTime.empty() ? json(nullptr) : json(report.info.adcTime)},
                {"sizeBytes", report.info.adcSize},
                {"hash", hash_json(report.info.adcHash)}};
    j["framesAnalysed"] = report.read.frames;
    j["read"] = {
        {"stop", stop_name(report.read.stop)},
        {"lines", report.read.lines},
        {"bytes", report.read.bytes},
        {"stopLine",
         report.read.stop == ReadStop::EndOfInput ? json(nullptr) : json(report.read.stopLine)}};
    const ChipStats& st = report.stats;
    const health::ChipHealth& hs = report.health;
    const bool any = st.nCompared > 0;
    j["summary"] = {{"channelsFitted", st.nFitted},
                    {"channelsCompared", st.nCompared},
                    {"medianGain", any ? json_number(st.medianGain) : json(nullptr)},
                    {"gainMad", any ? json_number(st.mad) : json(nullptr)},
                    {"robustSigma", any ? json_number(st.robustSigma) : json(nullptr)},
                    {"allowedDeviation", any ? json_number(st.allowedDeviation) : json(nullptr)},
                    {"minGain", any ? json_number(st.minGain) : json(nullptr)},
                    {"maxGain", any ? json_number(st.maxGain) : json(nullptr)},
                    {"medianIntercept", any ? json_number(st.medianIntercept) : json(nullptr)},
                    {"medianGainError", optional(st.medianGainError)},
                    {"medianGainErrorAmplitudeOnly", optional(st.medianGainErrorAmplitudeOnly)},
                    {"medianGainErrorStatistical", optional(st.medianGainErrorStatistical)},
                    {"medianPedestalAdc", optional(hs.medianPedestalAdc)},
                    {"medianNoiseAdc", optional(hs.medianNoiseAdc)},
                    {"medianNoiseMv", optional(hs.medianNoiseMv)},
                    {"medianEncElectrons", optional(hs.medianEncElectrons)},
                    {"medianPeakTime", optional(hs.medianPeakTime)},
                    {"commonModeNoiseAdc", optional(hs.commonModeNoiseAdc)},
                    {"commonModeNoiseMv", optional(hs.commonModeNoiseMv)},
                    {"commonModeNoiseHigh", hs.commonModeHigh},
                    {"medianNoiseIncoherentAdc", optional(hs.medianNoiseIncoherentAdc)},
                    {"flaggedChannels", report.flagged}};
    j["flagRules"] = {{"maxChi2PerNdf", report.rules.maxChi2PerNdf},
                      {"maxRobustSigmas", report.rules.maxRobustSigmas},
                      {"minSigmaFraction", report.rules.minSigmaFraction},
                      {"maxRelativeDeviation", report.rules.maxRelativeDeviation},
                      {"minPulseAmplitude", report.rules.minPulseAmplitude},
                      {"noisyFactor", health::kNoisyFactor},
                      {"noisyMinAdc", health::kNoisyMinAdc},
                      {"timingOffSamples", health::kTimingOffSamples},
                      {"nonlinearInlPercent", health::kNonlinearInlPercent},
                      {"commonModeFraction", health::kCommonModeFraction}};
    json channels = json::array();
    for (const ChannelReport& c : report.channels)
        channels.push_back(channel_json(c, report.health.channels[c.channel]));
    j["channels"] = std::move(channels);
    return j;
}

std::string report_json_text(const ChipReport& report) {
    return report_json_text(report_json(report));
}

std::string report_json_text(const json& record) {
    // Invalid UTF-8 in a path or tag is replaced rather than thrown on.
    return record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace ampgain::report
