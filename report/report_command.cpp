#include "report/report_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "report/chip_report.h"
#include "report/report_json.h"
#include "report/report_pages.h"
#include "run/calibration.h"
#include "run/front_end.h"
#include "run/log_naming.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::report {
namespace {

constexpr const char* kProgram = "ampgain-report";

void warn_text(Console& console, const std::string& message) {
    warn(console, "%s", message.c_str());
}

constexpr UsageText kUsage = {
    "./ampgain-report [--png DIR] chipstring config adcfilename",
    "./ampgain-report 100000 20mV_calib-odd "
    "/home/tpc/robot/20180725/123510_korvo100000/"
    "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt",
};

struct Arguments {
    std::vector<const char*> positional;
    const char* pngDir = nullptr;
    bool version = false;
    std::string error;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options || arg.size() < 2 || arg.substr(0, 2) != "--") {
            a.positional.push_back(argv[i]);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--version") {
            a.version = true;
        } else if (arg == "--png") {
            if (i + 1 >= argc) {
                a.error = "option '--png' needs a directory";
                return a;
            }
            a.pngDir = argv[++i];
        } else if (arg.substr(0, 6) == "--png=") {
            a.pngDir = argv[i] + 6;
        } else {
            a.error = format_message("unknown option '%s'", argv[i]);
            return a;
        }
    }
    if (a.pngDir != nullptr && *a.pngDir == '\0') a.error = "option '--png' needs a directory";
    return a;
}

std::string utc_time(std::time_t t) {
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

ReportPaths report_paths(const std::string& adcfilename, const char* chip, const char* tag) {
    ReportPaths p;
    p.gainLog = gain_log_path(adcfilename, chip, tag);
    const std::string stem = p.gainLog.substr(0, p.gainLog.size() - std::strlen(".log"));
    p.pdf = stem + ".pdf";
    p.json = stem + ".json";
    return p;
}

std::string png_path(const std::string& dir, const char* chip, const char* tag, int page) {
    return format_message("%s/gain_korvo%s_%s-page%d.png", dir.c_str(), chip, tag, page);
}

int run_report_command_line(int argc, char** argv, Console& console, const FileOps& ops) {
    console.program = kProgram;
    const Arguments args = parse_arguments(argc, argv);
    if (!args.error.empty()) return leave(console, {kExitUsage, args.error});
    if (args.version) {
        std::fprintf(console.out, "%s %s\n", kProgram, AMPGAIN_VERSION);
        return leave(console, {});
    }
    if (args.positional.size() < 3) {
        print_usage(console, static_cast<int>(args.positional.size()) + 1, kUsage);
        return leave(console, {kExitUsage, ""});
    }
    const char* chip = args.positional[0];
    const char* tag = args.positional[1];
    const char* adcfilename = args.positional[2];
    if (const std::string refused = refuse_log_names(chip, tag); !refused.empty()) {
        return leave(console, {kExitUsage, refused});
    }
    const ReportPaths paths = report_paths(adcfilename, chip, tag);
    std::fprintf(console.out, "outfile = %s\n", paths.pdf.c_str());
    std::vector<RunOutput> outputs = {{"PDF report", paths.pdf}, {"JSON record", paths.json}};
    if (args.pngDir != nullptr) {
        for (int page = 1; page <= kPageCount; ++page) {
            outputs.push_back({"PNG page", png_path(args.pngDir, chip, tag, page)});
        }
    }
    StartedRun run;
    if (Outcome started = start_run(console, tag, adcfilename, std::move(outputs), run);
        started.status != 0) {
        return leave(console, started);
    }
    const std::unique_ptr<Calibration> cal = calibrate_run(run);
    const ChipReport report = build_chip_report(
        *cal, {chip, tag, adcfilename, paths.gainLog, AMPGAIN_VERSION, utc_time(run.adcTime)});
    warn_about_channels(console, *cal, adcfilename, "no channel has a gain");

    std::vector<std::string> failures;
    std::string pdf;
    const std::string drawn = render_pdf(report, pdf);
    if (!drawn.empty()) {
        failures.push_back(
            format_message("cannot draw PDF report '%s': %s", paths.pdf.c_str(), drawn.c_str()));
    } else if (std::string f = finish_output(run, 0, pdf, ops); !f.empty()) {
        failures.push_back(f);
    }
    if (std::string f = finish_output(run, 1, report_json_text(report), ops); !f.empty()) {
        failures.push_back(f);
    }
    for (std::size_t i = 2; i < run.outputs.size(); ++i) {
        const int page = static_cast<int>(i - 2);
        std::string png;
        const std::string reason = render_png(report, page, kPngDpi, png);
        if (!reason.empty()) {
            failures.push_back(format_message("cannot draw PNG page '%s': %s",
                                              run.outputs[i].path.c_str(), reason.c_str()));
        } else if (std::string f = finish_output(run, i, png, ops); !f.empty()) {
            failures.push_back(f);
        }
    }

    if (cal->read.stop != ReadStop::EndOfInput) {
        failures.insert(failures.begin(),
                        format_message("%s: %s", adcfilename, read_stop_text(cal->read).c_str()));
    }
    if (failures.empty()) return leave(console, {});
    for (std::size_t i = 0; i + 1 < failures.size(); ++i)
        warn_text(console, failures[i]);
    return leave(console, {kExitFailure, failures.back()});
}

}  // namespace ampgain::report
