// The QA judgement of a report: its channels as the verdict sees them, the
// limits, the reference and the merged other run, and the verdict.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "acceptance/limits.h"
#include "acceptance/measurement.h"
#include "acceptance/verdict.h"
#include "health/channel_health.h"
#include "record/run_record.h"
#include "report/chip_report.h"

namespace ampgain::report {

struct MergedRun {
    std::string recordPath;  // the other run's JSON record
    std::string recordHash;  // of its bytes
    acceptance::ChipMeasurement measurement;
    std::array<int, kNChan> source{};  // 0 this run, 1 the other
};

struct Judgement {
    std::optional<acceptance::Limits> limits;  // none: no limits file found
    std::optional<acceptance::Reference> reference;
    std::optional<MergedRun> merged;
    acceptance::ChipVerdict verdict;
    std::array<bool, kNChan> measured{};  // by this run (acceptance::measured_channels)
};

// The report's channels as the verdict takes them; `health` adds noise, ENC,
// INL and timing.
acceptance::ChipMeasurement measure_report(const ChipReport& report,
                                           const health::ChipHealth* health);

// Judges `chip` (merged with judgement.merged, if any) into judgement.verdict.
void judge_report(const acceptance::ChipMeasurement& chip, Judgement& judgement);

// Adds to a record the parts of the judgement: `limits`, `verdict`,
// `reference`, `merged`, and per channel `measured`, `verdict`, `reference`,
// `source`.
void add_judgement(record::RunRecord& record, const Judgement& judgement);

// What page 1 shows of the verdict.
VerdictSummary verdict_summary(const Judgement& judgement);

}  // namespace ampgain::report
