#include "report/report_json.h"

#include <cmath>

namespace ampgain::report {
namespace {

using json = nlohmann::ordered_json;

// A value or null: JSON has no NaN or infinity.
json number(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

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

json channel_json(const ChannelReport& c, const DetectorConfig& config) {
    json j;
    j["channel"] = c.channel;
    j["status"] = status_name(c.status);
    const bool fitted = c.status == ChannelStatus::Fitted;
    j["gain"] = fitted ? number(c.fit.p1) : json(nullptr);
    j["gainError"] = fitted ? number(c.fit.e1) : json(nullptr);
    j["intercept"] = fitted ? number(c.fit.p0) : json(nullptr);
    j["interceptError"] = fitted ? number(c.fit.e0) : json(nullptr);
    j["chi2"] = fitted ? number(c.fit.chi2) : json(nullptr);
    j["ndf"] = fitted ? json(c.fit.ndf) : json(nullptr);
    j["pointsInFit"] = c.status == ChannelStatus::NoData ? 0 : c.fit.nUsed;
    j["gainLogRecord"] = fitted ? json(c.gainLogRecord) : json(nullptr);
    j["gainNotDetermined"] =
        c.gainNotDetermined.empty() ? json(nullptr) : json(c.gainNotDetermined);
    json points = json::array();
    for (const GraphPoint& p : c.points) {
        points.push_back({{"charge", number(p.x)},
                          {"chargeError", number(p.ex)},
                          {"amplitude", number(p.y)},
                          {"amplitudeError", number(p.ey)},
                          {"inFitRange", p.x >= config.fitMin && p.x <= config.fitMax}});
    }
    j["points"] = std::move(points);
    json saturated = json::array();
    for (const SaturatedStep& s : c.saturated) {
        saturated.push_back({{"step", s.step},
                             {"charge", number(s.charge)},
                             {"amplitude", number(s.amplitude)},
                             {"rawPeak", number(s.rawPeak)}});
    }
    j["saturatedSteps"] = std::move(saturated);
    j["maxAmplitude"] = c.status == ChannelStatus::NoData ? json(nullptr) : number(c.maxAmplitude);
    j["baseline"] = number(c.baseline);
    j["baselineError"] = number(c.baselineError);
    j["flags"] = flag_names(c.flags);
    return j;
}

}  // namespace

std::vector<std::string> flag_names(unsigned flags) {
    std::vector<std::string> names;
    if (flags & kFlagNoData) names.push_back("no data");
    if (flags & kFlagNoGain) names.push_back("gain not determined");
    if (flags & kFlagSaturated) names.push_back("saturated steps");
    if (flags & kFlagChi2) names.push_back("chi2/ndf");
    if (flags & kFlagNoPulse) names.push_back("no pulse");
    if (flags & kFlagFarFromMedian) names.push_back("far from median");
    return names;
}

json report_json(const ChipReport& report) {
    const DetectorConfig& config = detector_config(report.idetConfig);
    json j;
    j["program"] = "ampgain-report";
    j["version"] = report.info.version;
    j["chip"] = report.info.chip;
    j["tag"] = report.info.tag;
    j["config"] = config.label;
    j["idetConfig"] = report.idetConfig;
    j["fitRange"] = {config.fitMin, config.fitMax};
    j["adcFile"] = report.info.adcFile;
    j["gainLog"] = report.info.gainLog;
    j["framesAnalysed"] = report.read.frames;
    j["read"] = {
        {"stop", stop_name(report.read.stop)},
        {"lines", report.read.lines},
        {"bytes", report.read.bytes},
        {"stopLine",
         report.read.stop == ReadStop::EndOfInput ? json(nullptr) : json(report.read.stopLine)}};
    const ChipStats& st = report.stats;
    const bool any = st.nCompared > 0;
    j["summary"] = {{"channelsFitted", st.nFitted},
                    {"channelsCompared", st.nCompared},
                    {"medianGain", any ? number(st.medianGain) : json(nullptr)},
                    {"gainMad", any ? number(st.mad) : json(nullptr)},
                    {"robustSigma", any ? number(st.robustSigma) : json(nullptr)},
                    {"allowedDeviation", any ? number(st.allowedDeviation) : json(nullptr)},
                    {"minGain", any ? number(st.minGain) : json(nullptr)},
                    {"maxGain", any ? number(st.maxGain) : json(nullptr)},
                    {"medianIntercept", any ? number(st.medianIntercept) : json(nullptr)},
                    {"flaggedChannels", report.flagged}};
    j["flagRules"] = {{"maxChi2PerNdf", report.rules.maxChi2PerNdf},
                      {"maxRobustSigmas", report.rules.maxRobustSigmas},
                      {"minSigmaFraction", report.rules.minSigmaFraction},
                      {"maxRelativeDeviation", report.rules.maxRelativeDeviation},
                      {"minPulseAmplitude", report.rules.minPulseAmplitude}};
    json channels = json::array();
    for (const ChannelReport& c : report.channels)
        channels.push_back(channel_json(c, config));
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
