// The command line of ampgain.exe: ampgain.exe chipstring config adcfilename
#pragma once

#include "base/console.h"
#include "driver/front_end.h"

namespace ampgain {

// The whole command; returns the exit status. `usage` is printed when
// arguments are missing.
int run_command_line(int argc, char** argv, Console& console, const UsageText& usage);

}  // namespace ampgain
