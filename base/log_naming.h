// The gain log's name, from the arguments that every calibration program takes.
#pragma once

#include <string>

#include "base/result.h"

namespace ampgain {

// "<directory of adcfilename>/gain_korvo<chip>_<tag>.log"; a path without '/'
// has the current directory "." as its directory.
std::string gain_log_path(const std::string& adcfilename, const char* chip, const char* tag);

// Refuses a chip identifier or tag that cannot name a log (a usage error): a
// '/' in it would put the log outside the ADC file's directory.
Result<void> check_log_names(const char* chip, const char* tag);

}  // namespace ampgain
