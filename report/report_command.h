// The command line of ampgain-report:
//     ampgain-report [--png DIR] [--limits FILE] [--reference FILE] [--merge OTHER.json]
//                    [--pdf always|failing|never] chipstring config adcfilename
// The arguments, refusals and naming are those of ampgain.exe; instead of the
// gain log it writes gain_korvo<chip>_<tag>.pdf and .json beside the log's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/log_file.h"

namespace ampgain::report {

inline constexpr double kPngDpi = 100.0;

// Exit statuses of a judged chip (--limits, --reference or --merge given) that
// was read and written completely: FAIL, and INCOMPLETE (not every channel
// could be judged). Apart from 0, 1 (could not run) and 255 (usage).
inline constexpr int kExitVerdictFail = 2;
inline constexpr int kExitVerdictIncomplete = 3;

struct ReportPaths {
    std::string gainLog;  // not written; the stem of the others
    std::string pdf;
    std::string json;
};

// When the PDF report is drawn: always, only for a chip that needs a look,
// or never. The JSON record is written in every case.
enum class PdfWhen { Always, Failing, Never };

std::optional<PdfWhen> parse_pdf_when(std::string_view text);

ReportPaths report_paths(const std::string& adcfilename, const char* chip, const char* tag);

// "<dir>/gain_korvo<chip>_<tag>-<key>-page<N>.png", N counted from 1, <key>
// the ADC file's key (adc_file_key), so that the pages of different ADC files
// never share a name; without "-<key>" for a file whose path does not resolve.
std::string png_path(const std::string& dir, const char* chip, const char* tag,
                     const std::string& adcfilename, int page);

// The whole command; returns the exit status.
int run_report_command_line(int argc, char** argv, Console& console,
                            const FileOps& ops = system_file_ops());

}  // namespace ampgain::report
