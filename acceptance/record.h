// Reading back what an earlier run left: a JSON record of ampgain-report
// (schema 1 or 2) or a gain log of ampgain.exe.
#pragma once

#include <string>

#include "acceptance/measurement.h"

namespace ampgain::acceptance {

// The chip measurement of a JSON record. Returns "" or the reason the file
// cannot be used ("cannot read record '<path>': ...", "record '<path>': not a
// JSON record of ampgain-report").
std::string read_record(const std::string& path, ChipMeasurement& out, std::string& fileHash);

// The gains of an earlier calibration: a JSON record, or a gain log
// ("gain_korvo<chip>_<tag>.log", chip and tag then taken from its name).
std::string read_reference(const std::string& path, Reference& out);

// Why `chip`/`tag`'s run cannot be compared with or merged into a record of
// `otherChip`/`otherConfig`; "" when it can. `what` names the other file's role.
std::string refuse_other_chip(const char* what, const std::string& path, const std::string& chip,
                              int idetConfig, const std::string& otherChip, int otherConfig);

}  // namespace ampgain::acceptance
