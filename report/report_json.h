// The JSON record of a calibration report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "record/run_record.h"
#include "report/chip_report.h"

namespace ampgain::report {

// The layout of the record; docs/json-schema.md describes it.
inline constexpr int kSchemaVersion = record::kNewestSchema;

// The run record of a report, without its judgement (report_verdict.h adds it).
record::RunRecord report_record(const ChipReport& report);

// The record as written to the file (record::run_record_json), and as JSON.
std::string report_json_text(const ChipReport& report);
nlohmann::ordered_json report_json(const ChipReport& report);

// A value or null: JSON has no NaN or infinity.
nlohmann::ordered_json json_number(double v);

// {"algorithm": "XXH3-128", "value": <value>}, or null for no hash.
nlohmann::ordered_json hash_json(const std::string& value);

// Short names of the flags of a channel, as used in the record.
std::vector<std::string> flag_names(unsigned flags);

}  // namespace ampgain::report
