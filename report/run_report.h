// One run's report made in memory, no file written: the calibration, the
// chip's report, its judgement and its JSON record. ampgain-report writes
// what it makes; the Python module hands it over.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/detector.h"
#include "base/result.h"
#include "record/run_record.h"
#include "report/chip_report.h"
#include "report/report_input.h"
#include "report/report_verdict.h"
#include "waveform/byte_source.h"

namespace ampgain::report {

// The files a chip is judged with: the limits (else the default ones), an
// earlier record or gain log to compare with, the record of the chip's other
// half.
struct JudgementFiles {
    std::optional<std::string> limits;
    std::optional<std::string> reference;
    bool referenceAnyChip = false;
    std::optional<std::string> merge;
};

// Reads the files into `judgement`, refusing a reference (unless
// referenceAnyChip) or a record to merge of another chip or configuration;
// warns on `console` when there is no default limits file. Fails with
// kExitUsage.
Result<void> load_judgement(const JudgementFiles& files, Console& console, const std::string& chip,
                            int idetConfig, Judgement& judgement);

// The run a report is made of.
struct ReportRun {
    std::string chip;
    std::string tag;
    std::string adcFile;  // as given
    std::time_t adcTime = 0;
    int idetConfig = kTpc;
};

struct MadeReport {
    ReportInput input;  // a reading that stopped early is in input.cal->read
    ChipReport report;
    Judgement judgement;
};

// Calibrates `source` (the ADC file's bytes as stored), builds the chip's
// report and judges it; warns on `console` about the channels without a gain.
// Fails when the reading did not begin (input_read).
Result<MadeReport> make_report(ByteSource& source, const ReportRun& run, Judgement judgement,
                               Console& console);

// The report's JSON record with its judgement.
record::RunRecord judged_record(const MadeReport& made);

}  // namespace ampgain::report
