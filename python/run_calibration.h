// One run calibrated and judged in memory, as ampgain-report does it, without
// writing any file: its JSON record, and the gain log ampgain.exe would write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "record/run_record.h"

namespace ampgain::python {

struct CalibrationRun {
    record::RunRecord record;
    std::string recordJson;  // the record's text, as ampgain-report writes it
    std::string gainLog;
    std::vector<std::string> warnings;  // "channel 5: gain not determined (...)", ...
};

// Calibrates the ADC file at `path` for `chip` and `tag` and judges it
// against the limits file `limits` (the default limits when not given). A
// reading that stops before the end of the file is an error. Fails with the
// message the programs give.
Result<CalibrationRun> run_calibration(const std::string& path, const std::string& chip,
                                       const std::string& tag,
                                       const std::optional<std::string>& limits);

}  // namespace ampgain::python
