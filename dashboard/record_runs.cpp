#include "dashboard/record_runs.h"

#include "dashboard/run_files.h"

namespace ampgain::dashboard {

RunResult run_result(const store::RunRecord& record) {
    RunResult r;
    r.chip = record.chip;
    r.tag = record.tag;
    r.config = record.config;
    r.time = record.runTime;
    r.adcFile = record.adcFile;
    r.verdict = record.verdict;
    r.reasons = record.verdictReasons;
    r.badChannels = record.badChannels;
    if (record.limits) {
        r.limitsPath = record.limits->path;
        r.limitsHash = record.limits->hash.value;
    }
    r.medianGain = record.summary.medianGain;
    r.robustSigma = record.summary.robustSigma;
    r.medianNoiseMv = record.summary.medianNoiseMv;
    r.medianEncElectrons = record.summary.medianEncElectrons;
    r.channels.reserve(record.channels.size());
    for (const store::ChannelRecord& c : record.channels) {
        ChannelResult out;
        out.channel = c.channel;
        out.gain = c.gain;
        out.gainError = c.gainError;
        out.noiseMv = c.noiseMv;
        out.encElectrons = c.encElectrons;
        out.pass = c.pass;
        out.reasons = c.reasons;
        r.channels.push_back(std::move(out));
    }
    return r;
}

LoadedRuns load_record_folder(const std::string& dir, const std::filesystem::path& outputDir) {
    LoadedRuns out;
    const store::RecordFiles files = store::list_record_files({dir});
    out.refused = files.errors;
    PageFinder finder(outputDir);
    for (const std::string& file : files.files) {
        const store::ParsedRecord parsed = store::read_run_record(file);
        if (!parsed.ok()) {
            out.refused.push_back(parsed.error);
            continue;
        }
        RunResult run = run_result(parsed.record);
        run.pages = finder.pages(file, run.adcFile, run.chip, run.tag);
        out.runs.push_back(std::move(run));
    }
    return out;
}

}  // namespace ampgain::dashboard
