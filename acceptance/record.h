// Reading back what an earlier run left: a JSON record of ampgain-report
// (schema 1 or 2) or a gain log of ampgain.exe.
#pragma once

#include <string>

#include "acceptance/measurement.h"
#include "base/result.h"

namespace ampgain::acceptance {

struct RecordRead {
    ChipMeasurement measurement;
    std::string fileHash;  // XXH3-128 of the file's bytes
};

// The chip measurement of a JSON record; fails with the reason the file
// cannot be used ("cannot read record '<path>': ...", "record '<path>': not a
// JSON record of ampgain-report").
Result<RecordRead> read_record(const std::string& path);

// The gains of an earlier calibration: a JSON record, or a gain log
// ("gain_korvo<chip>_<tag>.log", chip and tag then taken from its name).
Result<Reference> read_reference(const std::string& path);

// Refuses to compare or merge `chip`/`idetConfig`'s run with a record of
// `otherChip`/`otherConfig`, saying why. `what` names the other file's role.
Result<void> check_same_chip(const char* what, const std::string& path, const std::string& chip,
                             int idetConfig, const std::string& otherChip, int otherConfig);

}  // namespace ampgain::acceptance
