#include "report/report_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "report/chip_report.h"
#include "report/report_json.h"
#include "report/report_pages.h"
#include "run/adc_file.h"
#include "run/calibration.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::report {
namespace {

constexpr const char* kProgram = "ampgain-report";

void warn_text(Console& console, const std::string& message) {
    warn(console, "%s", message.c_str());
}

void print_usage(Console& console, int argc) {
    std::fprintf(console.out,
                 "not enough arguments: argc = %d\nSyntax should be:\n./ampgain-report "
                 "[--png DIR] chipstring config adcfilename\n",
                 argc);
    std::fprintf(console.out,
                 "Example:\n./ampgain-report 100000 20mV_calib-odd "
                 "/home/tpc/robot/20180725/123510_korvo100000/"
                 "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt\n");
}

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

void report_channels(Console& console, const ChipReport& r, const char* adcfilename) {
    if (r.read.frames == 0) {
        warn_text(console,
                  format_message("warning: no frame analysed in '%s': no channel has a gain",
                                 adcfilename));
        return;
    }
    for (const ChannelReport& c : r.channels) {
        if (c.gainNotDetermined.empty()) continue;
        warn_text(console, format_message("channel %d: gain not determined (%s)", c.channel,
                                          c.gainNotDetermined.c_str()));
    }
}

std::string utc_time(std::time_t t) {
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string write_output(const char* what, const std::string& path, const std::string& content,
                         const FileOps& ops) {
    const std::string failure = write_file_atomically(path, content, ops);
    if (failure.empty()) return "";
    return format_message("cannot write %s '%s': %s", what, path.c_str(), failure.c_str());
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
        print_usage(console, static_cast<int>(args.positional.size()) + 1);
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
    const int idetConfig = choose_config(tag);
    std::fprintf(console.out, " idetConfig = %d %s\n", idetConfig,
                 detector_config(idetConfig).label);
    std::fflush(console.out);

    int err = 0;
    std::time_t mtime = 0;
    const int fd = open_adc_file(adcfilename, err, &mtime);
    if (fd < 0) {
        return leave(console, {kExitFailure, format_message("cannot open ADC file '%s': %s",
                                                            adcfilename, std::strerror(err))});
    }
    std::fprintf(console.out, " reading file %s\n", adcfilename);
    std::fprintf(console.out, " writing file %s\n", paths.pdf.c_str());
    std::fprintf(console.out, " writing file %s\n", paths.json.c_str());
    std::vector<std::string> pngs;
    if (args.pngDir != nullptr) {
        for (int page = 1; page <= kPageCount; ++page) {
            pngs.push_back(png_path(args.pngDir, chip, tag, page));
            std::fprintf(console.out, " writing file %s\n", pngs.back().c_str());
        }
    }
    std::fflush(console.out);

    const std::unique_ptr<Calibration> cal = calibrate_file(fd, idetConfig);
    ::close(fd);
    const ChipReport report = build_chip_report(
        *cal, {chip, tag, adcfilename, paths.gainLog, AMPGAIN_VERSION, utc_time(mtime)});
    report_channels(console, report, adcfilename);

    std::vector<std::string> failures;
    std::string pdf;
    const std::string drawn = render_pdf(report, pdf);
    if (!drawn.empty()) {
        failures.push_back(
            format_message("cannot draw PDF report '%s': %s", paths.pdf.c_str(), drawn.c_str()));
    } else if (std::string f = write_output("PDF report", paths.pdf, pdf, ops); !f.empty()) {
        failures.push_back(f);
    }
    if (std::string f = write_output("JSON record", paths.json, report_json_text(report), ops);
        !f.empty()) {
        failures.push_back(f);
    }
    for (int page = 0; page < static_cast<int>(pngs.size()); ++page) {
        std::string png;
        const std::string reason = render_png(report, page, kPngDpi, png);
        if (!reason.empty()) {
            failures.push_back(format_message("cannot draw PNG page '%s': %s", pngs[page].c_str(),
                                              reason.c_str()));
        } else if (std::string f = write_output("PNG page", pngs[page], png, ops); !f.empty()) {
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
