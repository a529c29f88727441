/*
 * Turns the arguments into one run: checks their number and the two names, prints the log path
 * derived from them and calls analyse_file. Each return passes through report_outcome, which
 * supplies the exit status.
 */
#include "driver/command_line.h"

#include "base/log_naming.h"
#include "driver/analyse_file.h"

namespace ampgain {

int run_command_line(int argc, char** argv, Console& console, const UsageText& usage) {
    // argc counts the program name, so three arguments give 4.
    if (argc <= 3) {
        print_usage(console, argc, usage);
        return report_outcome(console, Error{"", kExitUsage});
    }
    const char* chip = argv[1];
    const char* tag = argv[2];
    const char* adcfilename = argv[3];
    if (const Outcome names = check_log_names(chip, tag); !names) {
        return report_outcome(console, names);
    }
    const std::string outfile = gain_log_path(adcfilename, chip, tag);
    std::fprintf(console.out, "outfile = %s\n", outfile.c_str());
    std::fflush(console.out);
    return report_outcome(console, analyse_file(tag, adcfilename, outfile.c_str(), console));
}

}  // namespace ampgain
