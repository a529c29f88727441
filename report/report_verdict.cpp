/*
 * Turns a finished chip report into plain measurements, judges them, and carries the outcome to
 * the report page and the JSON record. measure_report comes first; judge_report then fills in the
 * verdict, and verdict_summary and add_judgement read what it left behind. Called before it, those
 * two would present a default verdict. The Judgement is the shared state: its limits, reference
 * and merged run are inputs set beforehand, while the verdict, `measured` and the merged run's
 * `source` are results.
 */
#include "report/report_verdict.h"

#include <cmath>
#include "base/console.h"

#include "report/report_json.h"

namespace ampgain::report {

namespace {

// A NaN or an infinity becomes an absent value, because JSON has no number for either.
record::OptDouble finite(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? v : std::nullopt;
}

// An empty string stands for no hash, so the algorithm name is left off as well.
record::HashRecord hash_of(const std::string& value) {
    return value.empty() ? record::HashRecord{} : record::HashRecord{"XXH3-128", value};
}

}  // namespace

// Expects a record that already holds the run's adcFile, adcHash and channels, since the merged
// part and the channel sources are built from them. Optional parts missing from the judgement
// leave their fields in the record as they were.
void add_judgement(record::RunRecord& rec, const Judgement& judgement) {
    const acceptance::ChipVerdict& v = judgement.verdict;
    if (judgement.limits)
        rec.limits = record::LimitsRecord{judgement.limits->path, judgement.limits->schema,
                                          hash_of(judgement.limits->hash)};
    rec.verdict = acceptance::verdict_name(v.kind);
    rec.verdictReasons = v.reasons;
    rec.badChannels = v.badChannels;
    rec.verdictLine = v.line;
    if (judgement.reference) {
        const acceptance::Reference& r = *judgement.reference;
        rec.reference = record::ReferenceRecord{r.path, r.chip, r.tag, r.kind, hash_of(r.hash)};
    }
    if (judgement.merged) {
        const MergedRun& m = *judgement.merged;
        const std::string thisHash = rec.adcHash ? rec.adcHash->value : "";
        // Files and hashes both list this run first and the other second, in step with the 0 and 1
        // of MergedRun::source.
        rec.merged = record::MergedRecord{{rec.adcFile, m.measurement.adcFile},
                                          {hash_of(thisHash), hash_of(m.measurement.runHash)},
                                          m.recordPath,
                                          hash_of(m.recordHash)};
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        record::ChannelRecord& c = rec.channels[static_cast<std::size_t>(ch)];
        const acceptance::ChannelVerdict& cv = v.channels[ch];
        c.measured = judgement.measured[ch];
        // Three states: NotJudged gives no value, Pass gives true and any other kind gives false,
        // so a failed channel stays distinct from an unjudged one.
        c.pass = cv.kind == acceptance::ChannelVerdictKind::NotJudged
                     ? std::nullopt
                     : std::optional<bool>(cv.kind == acceptance::ChannelVerdictKind::Pass);
        c.reasons = cv.reasons;
        if (cv.reference)
            c.reference = record::ChannelReference{
                finite(cv.reference->gain), finite(cv.reference->gainError),
                finite(cv.reference->changePercent), finite(cv.reference->pull)};
        if (judgement.merged)
            c.source = judgement.merged->source[ch] == 0 ? rec.adcFile
                                                         : judgement.merged->measurement.adcFile;
    }
}

// With a null `health`, the noise, ENC, INL and peak time fields keep the defaults of
// ChipMeasurement.
acceptance::ChipMeasurement measure_report(const ChipReport& report,
                                           const health::ChipHealth* health) {
    acceptance::ChipMeasurement m;
    m.chip = report.info.chip;
    m.tag = report.info.tag;
    m.adcFile = report.info.adcFile;
    m.idetConfig = report.idetConfig;
    m.readComplete = report.read.stop == ReadStop::EndOfInput;
    m.frames = static_cast<int>(report.read.frames);
    if (health != nullptr) m.commonModeNoiseAdc = health->commonModeNoiseAdc;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelReport& c = report.channels[ch];
        acceptance::ChannelMeasurement& out = m.channels[ch];
        // NoData sets neither flag and Fitted sets both. Any other status means data without a
        // fitted gain: maxAmplitude is filled in, but the gain fields are not.
        out.hasData = c.status != ChannelStatus::NoData;
        out.hasGain = c.status == ChannelStatus::Fitted;
        if (out.hasGain) {
            out.gain = c.fit.p1;
            out.gainError = c.fit.e1;
            // With no degrees of freedom the ratio has no meaning, so it is left unset.
            if (c.fit.ndf > 0) out.chi2PerNdf = c.chi2PerNdf;
        }
        if (out.hasData) out.maxAmplitude = c.maxAmplitude;
        if (health != nullptr) {
            const health::ChannelHealth& h = health->channels[ch];
            out.noiseAdc = h.noiseAdc;
            out.encElectrons = h.encElectrons;
            out.inlPercent = h.inlPercent;
            out.peakTimeMean = h.peakTimeMean;
        }
    }
    return m;
}

void judge_report(const acceptance::ChipMeasurement& chip, Judgement& judgement) {
    const acceptance::ConfigLimits limits = judgement.limits
                                                ? judgement.limits->for_config(chip.idetConfig)
                                                : acceptance::ConfigLimits{};
    const acceptance::Reference* ref = judgement.reference ? &*judgement.reference : nullptr;
    // Taken from this run alone, before any merging, so it can differ from what the verdict on the
    // merged runs rests on.
    judgement.measured = acceptance::measured_channels(chip, acceptance::min_pulse_mv(limits));
    if (!judgement.merged) {
        judgement.verdict = acceptance::judge(chip, limits, ref);
        return;
    }
    // The other run is the earlier: where both measured a channel, this run's counts.
    MergedRun& other = *judgement.merged;
    // The position in this array is the run number that assembled.source reports, so the loop
    // below depends on this order.
    const acceptance::ChipMeasurement runs[] = {other.measurement, chip};
    const acceptance::MeasurementVerdict m = acceptance::judge_runs(runs, limits, ref);
    // Here 0 is the other run, while MergedRun::source uses 0 for this one, so the numbers are
    // swapped: an assembled source of 0 is stored as 1, and 1 as 0.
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
    // The chip's own reasons come first, then one line per bad channel with its reasons joined:
    // channel 5 with reasons A and B gives "channel 5: A, B".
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
