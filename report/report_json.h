// The JSON record of a calibration report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/chip_report.h"

namespace ampgain::report {

// The layout of the record; docs/json-schema.md describes it.
inline constexpr int kSchemaVersion = 2;

nlohmann::ordered_json report_json(const ChipReport& report);

// The record as written to the file: indented, with a final newline.
std::string report_json_text(const ChipReport& report);
std::string report_json_text(const nlohmann::ordered_json& record);

// A value or null: JSON has no NaN or infinity.
nlohmann::ordered_json json_number(double v);

// {"algorithm": "XXH3-128", "value": <value>}, or null for no hash.
nlohmann::ordered_json hash_json(const std::string& value);

// Short names of the flags of a channel, as used in the record.
std::vector<std::string> flag_names(unsigned flags);

}  // namespace ampgain::report
