/*
 * Turns the command-line arguments into one analysis run. The argument count and the names are
 * checked before the log path is built from them, and each outcome returns through leave, which
 * supplies the exit code.
 */
#include "app/command_line.h"

#include <cstring>

#include "run/analyse_file.h"

namespace ampgain {

std::string gain_log_path(const std::string& adcfilename, const char* chip, const char* tag) {
    // The log goes beside the ADC file: "/data/x.txt" with chip 100000 and tag 20mV gives
    // "/data/gain_korvo100000_20mV.log". A bare file name uses the current directory.
    const std::size_t slash = adcfilename.find_last_of("/");
    const std::string dir = slash == std::string::npos ? "." : adcfilename.substr(0, slash);
    return format_message("%s/gain_korvo%s_%s.log", dir.c_str(), chip, tag);
}

// A slash in either name would move the log into another directory. An empty result means both are
// accepted.
std::string refuse_log_names(const char* chip, const char* tag) {
    if (std::strchr(chip, '/') != nullptr) {
        return format_message("chip identifier '%s' contains '/'", chip);
    }
    if (std::strchr(tag, '/') != nullptr) {
        return format_message("configuration tag '%s' contains '/'", tag);
    }
    return "";
}

int run_command_line(int argc, char** argv, Console& console) {
    // argc includes the program name, so three arguments make 4; further ones are ignored.
    if (argc <= 3) {
        std::fprintf(console.out,
                     "not enough arguments: argc = %d\nSyntax should be:\n./ampgain.exe "
                     "chipstring config adcfilename\n",
                     argc);
        std::fprintf(console.out,
                     "Example:\n./ampgain.exe 100000 20mV_calib-odd "
                     "/home/tpc/robot/20180725/123510_korvo100000/"
                     "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt\n");
        return leave(console, {kExitUsage, ""});
    }
    const char* chip = argv[1];
    const char* tag = argv[2];
    const char* adcfilename = argv[3];
    if (const std::string refused = refuse_log_names(chip, tag); !refused.empty()) {
        return leave(console, {kExitUsage, refused});
    }
    const std::string outfile = gain_log_path(adcfilename, chip, tag);
    std::fprintf(console.out, "outfile = %s\n", outfile.c_str());
    // Flushed so that a reader on a pipe sees the path before the analysis starts.
    std::fflush(console.out);
    return leave(console, analyse_file(tag, adcfilename, outfile.c_str(), console));
}

}  // namespace ampgain
