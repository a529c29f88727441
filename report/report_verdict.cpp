#include "report/report_verdict.h"

#include "base/console.h"
#include "report/report_json.h"

namespace ampgain::report {

using json = nlohmann::ordered_json;

void add_judgement_json(json& record, const Judgement& judgement) {
    const acceptance::ChipVerdict& v = judgement.verdict;
    if (judgement.limits) {
        record["limits"] = {{"path", judgement.limits->path},
                            {"schema", judgement.limits->schema},
                            {"hash", hash_json(judgement.limits->hash)}};
    } else {
        record["limits"] = nullptr;
    }
    record["verdict"] = {{"chip", acceptance::verdict_name(v.kind)},
                         {"reasons", v.reasons},
                         {"badChannels", v.badChannels},
                         {"line", v.line}};
    if (judgement.reference) {
        const acceptance::Reference& r = *judgement.reference;
        record["reference"] = {{"path", r.path},
                               {"chip", r.chip.empty() ? json(nullptr) : json(r.chip)},
                               {"tag", r.tag.empty() ? json(nullptr) : json(r.tag)},
                               {"kind", r.kind},
                               {"hash", hash_json(r.hash)}};
    } else {
        record["reference"] = nullptr;
    }
    if (judgement.merged) {
        const MergedRun& m = *judgement.merged;
        const std::string thisHash = record.contains("run") && record["run"].contains("hash") &&
                                             record["run"]["hash"].is_object()
                                         ? record["run"]["hash"].value("value", "")
                                         : "";
        record["merged"] = {
            {"adcFiles", {record.value("adcFile", ""), m.measurement.adcFile}},
            {"hashes", {hash_json(thisHash), hash_json(m.measurement.runHash)}},
            {"record", {{"path", m.recordPath}, {"hash", hash_json(m.recordHash)}}}};
    } else {
        record["merged"] = nullptr;
    }
    json& channels = record["channels"];
    for (int ch = 0; ch < kNChan && ch < static_cast<int>(channels.size()); ++ch) {
        json& c = channels[static_cast<std::size_t>(ch)];
        const acceptance::ChannelVerdict& cv = v.channels[ch];
        c["measured"] = judgement.measured[ch];
        c["verdict"] = {{"pass", cv.kind == acceptance::ChannelVerdictKind::NotJudged
                                     ? json(nullptr)
                                     : json(cv.kind == acceptance::ChannelVerdictKind::Pass)},
                        {"reasons", cv.reasons}};
        if (cv.reference) {
            c["reference"] = {{"gain", json_number(cv.reference->gain)},
                              {"gainError", json_number(cv.reference->gainError)},
                              {"changePercent", json_number(cv.reference->changePercent)},
                              {"pull", json_number(cv.reference->pull)}};
        } else {
            c["reference"] = nullptr;
        }
        if (judgement.merged) {
            c["source"] = judgement.merged->source[ch] == 0 ? record.value("adcFile", "")
                                                            : judgement.merged->measurement.adcFile;
        } else {
            c["source"] = nullptr;
        }
    }
}

acceptance::ChipMeasurement measure_report(const ChipReport& report,
                                           const health::ChipHealth* health) {
    acceptance::ChipMeasurement m;
    m.chip = report.info.chip;
    m.tag = report.info.tag;
    m.adcFile = report.info.adcFile;
    m.idetConfig = report.idetConfig;
    m.readComplete = report.read.stop == ReadStop::EndOfInput;
    m.frames = static_cast<int>(report.read.frames);
    if (health != nullptr && health->commonModeNoiseAdc)
        m.commonModeNoiseAdc = *health->commonModeNoiseAdc;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelReport& c = report.channels[ch];
        acceptance::ChannelMeasurement& out = m.channels[ch];
        out.hasData = c.status != ChannelStatus::NoData;
        out.hasGain = c.status == ChannelStatus::Fitted;
        if (out.hasGain) {
            out.gain = c.fit.p1;
            out.gainError = c.fit.e1;
            if (c.fit.ndf > 0) out.chi2PerNdf = c.chi2PerNdf;
        }
        if (out.hasData) out.maxAmplitude = c.maxAmplitude;
        if (health != nullptr) {
            const health::ChannelHealth& h = health->channels[ch];
            out.noiseAdc = h.noiseAdc.value_or(acceptance::kNoValue);
            out.encElectrons = h.encElectrons.value_or(acceptance::kNoValue);
            out.inlPercent = h.inlPercent.value_or(acceptance::kNoValue);
            out.peakTimeMean = h.peakTimeMean.value_or(acceptance::kNoValue);
        }
    }
    return m;
}

void judge_report(const acceptance::ChipMeasurement& chip, Judgement& judgement) {
    const acceptance::ConfigLimits limits = judgement.limits
                                                ? judgement.limits->for_config(chip.idetConfig)
                                                : acceptance::ConfigLimits{};
    const acceptance::Reference* ref = judgement.reference ? &*judgement.reference : nullptr;
    judgement.measured = acceptance::measured_channels(chip, acceptance::min_pulse_mv(limits));
    if (!judgement.merged) {
        judgement.verdict = acceptance::judge(chip, limits, ref);
        return;
    }
    // The other run is the earlier: where both measured a channel, this run's counts.
    MergedRun& other = *judgement.merged;
    const acceptance::ChipMeasurement runs[] = {other.measurement, chip};
    const acceptance::MeasurementVerdict m = acceptance::judge_runs(runs, limits, ref);
    for (int ch = 0; ch < kNChan; ++ch)
        other.source[ch] = m.assembled.source[ch] == 0 ? 1 : 0;
    judgement.verdict = m.verdict;
}

VerdictSummary verdict_summary(const Judgement& judgement) {
    const acceptance::ChipVerdict& v = judgement.verdict;
    VerdictSummary s;
    s.judged = true;
    s.verdict = acceptance::verdict_name(v.kind);
    s.pass = v.kind == acceptance::ChipVerdictKind::Pass;
    for (const std::string& reason : v.reasons)
        s.failing.push_back(reason);
    for (const int ch : v.badChannels) {
        std::string reasons;
        for (const std::string& r : v.channels[ch].reasons)
            reasons += (reasons.empty() ? "" : ", ") + r;
        s.failing.push_back(format_message("channel %d: %s", ch, reasons.c_str()));
    }
    if (judgement.limits) {
        s.limits =
            format_message("limits %s (schema %d, XXH3-128 %.8s…)", judgement.limits->path.c_str(),
                           judgement.limits->schema, judgement.limits->hash.c_str());
    } else {
        s.limits = "no limits file: only pulses and gains judged";
    }
    if (judgement.reference) s.limits += "; reference " + judgement.reference->path;
    if (judgement.merged) s.limits += "; merged with " + judgement.merged->measurement.adcFile;
    return s;
}

}  // namespace ampgain::report
