// What the calibration programs (ampgain.exe, ampgain-report) share on the
// way from their arguments to the calibration: the usage text, the start of a
// run with its console lines and its one error for an ADC file that cannot be
// opened, and the messages about the channels.
#pragma once

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/log_file.h"
#include "driver/calibration.h"

namespace ampgain {

// A program's usage text: its syntax and an example line, each starting with
// "./<program>".
struct UsageText {
    const char* syntax;
    const char* example;
};

// "not enough arguments: argc = <argc>\nSyntax should be:\n<syntax>\n"
// "Example:\n<example>\n" on console.out.
void print_usage(Console& console, int argc, const UsageText& usage);

// One file a run writes: what it is, for messages ("gain log", "PDF report"),
// and its path.
struct RunOutput {
    const char* what;
    std::string path;
};

struct StartedRun {
    StartedRun() = default;
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    int idetConfig = kTpc;
    int adcFd = -1;  // closed by calibrate_run, or at the end
    std::time_t adcTime = 0;
    std::vector<RunOutput> outputs;
    std::vector<PendingFile> files;  // one per output, created
};

// Chooses the configuration from `tag` and prints " idetConfig = ", opens
// the ADC file, prints " reading file " and a " writing file " line per
// output, then creates every output's temporary file, so that an output that
// cannot be written is found before the reading. On failure nothing is left
// behind and the error says which file and why.
Outcome start_run(Console& console, const char* tag, const char* adcfilename,
                  std::vector<RunOutput> outputs, StartedRun& run);

// Reads the ADC file to its end (or a stop) and calibrates; closes the file.
std::unique_ptr<Calibration> calibrate_run(StartedRun& run);

// A reading that failed before its first byte (the first block unreadable,
// the decoding thread not started) is a failure to open the ADC file, not a
// run: "cannot read ADC file '<path>': <reason>", and nothing is written, so
// that the earlier outputs stay. Succeeds when the reading began.
Result<void> input_read(const Calibration& cal, const char* adcfilename);

// Writes output i; fails with "cannot write <what> '<path>': <reason>".
Result<void> finish_output(StartedRun& run, std::size_t i, std::string_view content,
                           const FileOps& ops = system_file_ops());

// The warnings about a finished calibration on console.err: no frame analysed
// (followed by `noFrame`, what that means for the program's output), or one
// line per channel whose gain was not determined.
void warn_about_channels(Console& console, const Calibration& cal, const char* adcfilename,
                         const char* noFrame);

}  // namespace ampgain
