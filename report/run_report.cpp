/*
 * Takes one run from raw bytes to a judged report in memory. load_judgement gathers the files to
 * judge against, make_report calibrates the source, builds the report and judges it with them, and
 * judged_record turns the result into a JSON record. The Judgement passes through all three: it is
 * filled with inputs first, moved into MadeReport, and completed there with the verdict.
 */
#include "report/run_report.h"

#include <unistd.h>

#include <utility>

#include "acceptance/limits.h"
#include "acceptance/record.h"
#include "base/log_naming.h"
#include "base/time.h"
#include "driver/front_end.h"
#include "report/report_json.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::report {

// The files are read in the order limits, reference, merge, and the first failure returns at once.
// `judgement` then keeps what was stored before it, so it should not be used after an error.
Result<void> load_judgement(const JudgementFiles& files, Console& console, const std::string& chip,
                            int idetConfig, Judgement& judgement) {
    const std::string limitsPath = files.limits ? *files.limits : acceptance::default_limits_path();
    if (limitsPath.empty()) {
        warn(console, "warning: no default limits file found: only pulses and gains are judged");
    } else {
        Result<acceptance::Limits> limits = acceptance::read_limits(limitsPath);
        if (!limits) return Error{std::move(limits).error().message, kExitUsage};
        judgement.limits = std::move(*limits);
    }
    if (files.reference) {
        Result<acceptance::Reference> ref = acceptance::read_reference(*files.reference);
        if (!ref) return Error{std::move(ref).error().message, kExitUsage};
        // The flag lifts this check for the reference; a record to merge is checked regardless,
        // since its channels become part of this chip's verdict.
        if (!files.referenceAnyChip) {
            Result<void> same = acceptance::check_same_chip("reference", ref->path, chip,
                                                            idetConfig, ref->chip, ref->idetConfig);
            if (!same)
                return Error{same.error().message + " (--reference-any-chip accepts it)",
                             kExitUsage};
        }
        judgement.reference = std::move(*ref);
    }
    if (files.merge) {
        Result<acceptance::RecordRead> read = acceptance::read_record(*files.merge);
        if (!read) return Error{std::move(read).error().message, kExitUsage};
        // Built locally and moved into `judgement` after the chip check, so a refused record
        // leaves no trace there.
        MergedRun other;
        other.recordPath = *files.merge;
        other.recordHash = std::move(read->fileHash);
        other.measurement = std::move(read->measurement);
        if (Result<void> same =
                acceptance::check_same_chip("record to merge", other.recordPath, chip, idetConfig,
                                            other.measurement.chip, other.measurement.idetConfig);
            !same) {
            return Error{std::move(same).error().message, kExitUsage};
        }
        judgement.merged = std::move(other);
    }
    return {};
}

Result<MadeReport> make_report(ByteSource& source, const ReportRun& run, Judgement judgement,
                               Console& console) {
    MadeReport made;
    made.input = read_report_input(source, run.idetConfig);
    // Refers into made.input, which must therefore stay in place until the last use of `cal`.
    const Calibration& cal = *made.input.cal;
    if (Result<void> read = input_read(cal, run.adcFile.c_str()); !read)
        return std::move(read).error();

    RunInfo info;
    info.chip = run.chip;
    info.tag = run.tag;
    info.adcFile = run.adcFile;
    info.gainLog = gain_log_path(run.adcFile, run.chip.c_str(), run.tag.c_str());
    info.version = AMPGAIN_VERSION;
    info.adcTime = utc_time(run.adcTime);
    info.adcSize = made.input.file.sizeBytes;
    info.adcHash = made.input.file.hash;
    // F_OK tests for existence, not for permission to read.
    info.gainLogExists = ::access(info.gainLog.c_str(), F_OK) == 0;
    made.report =
        build_chip_report(cal, info, {}, made.input.shapes.get(), made.input.spreads.get());
    warn_about_channels(console, cal, run.adcFile.c_str(), "no channel has a gain");

    made.judgement = std::move(judgement);
    // Uses the health computed with the report, so it has to follow build_chip_report; the summary
    // on the next line in turn needs the verdict set here.
    judge_report(measure_report(made.report, &made.report.health), made.judgement);
    made.report.verdict = verdict_summary(made.judgement);
    return made;
}

// The order matters: add_judgement reads the file name, hash and channels that report_record puts
// in.
record::RunRecord judged_record(const MadeReport& made) {
    record::RunRecord record = report_record(made.report);
    add_judgement(record, made.judgement);
    return record;
}

}  // namespace ampgain::report
