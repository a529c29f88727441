// The gain log's name, from the arguments that every calibration program takes.
#pragma once

#include <string>

namespace ampgain {

// "<directory of adcfilename>/gain_korvo<chip>_<tag>.log"; a path without '/'
// has the current directory "." as its directory.
std::string gain_log_path(const std::string& adcfilename, const char* chip, const char* tag);

// Why a chip identifier or tag cannot name a log: a '/' in it would put the
// log outside the ADC file's directory. Empty when both are fine.
std::string refuse_log_names(const char* chip, const char* tag);

}  // namespace ampgain
