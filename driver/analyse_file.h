// The run driver: one complete calibration of one ADC text file into its gain log.
#pragma once

#include "base/console.h"
#include "base/log_file.h"

namespace ampgain {

// Chooses the configuration from the configuration tag `tag`, reads
// `adcfilename`, fits every channel and writes the gain log `outfile`
// atomically. Prints the three console lines of a run on console.out;
// diagnostics go to console.err. Status 0 on success; 1 when the ADC file
// cannot be opened, the gain log cannot be written, or the reading stopped
// before the end of the file.
Outcome analyse_file(const char* tag, const char* adcfilename, const char* outfile,
                     Console& console, const FileOps& ops = system_file_ops());

}  // namespace ampgain
