#include "python/run_calibration.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acceptance/limits.h"
#include "base/adc_file.h"
#include "base/console.h"
#include "base/log_naming.h"
#include "driver/front_end.h"
#include "report/chip_report.h"
#include "report/report_input.h"
#include "report/report_json.h"
#include "report/report_verdict.h"
#include "waveform/byte_source.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::python {
namespace {

// The lines a Console prints on its error stream, without their prefix.
class CapturedWarnings {
  public:
    CapturedWarnings() { console.err = ::open_memstream(&buffer_, &size_); }
    ~CapturedWarnings() {
        if (console.err != nullptr) std::fclose(console.err);
        std::free(buffer_);
    }
    CapturedWarnings(const CapturedWarnings&) = delete;
    CapturedWarnings& operator=(const CapturedWarnings&) = delete;

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        if (console.err == nullptr || std::fflush(console.err) != 0) return out;
        const std::string text(buffer_, size_);
        const std::string prefix = std::string(console.program) + ": ";
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (line.starts_with(prefix)) line.erase(0, prefix.size());
            out.push_back(std::move(line));
            at = end + 1;
        }
        return out;
    }
    Console console;

  private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// The ADC file's modification time as the report gives it.
std::string utc_time(std::time_t t) {
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

CalibrationRun run_calibration(const std::string& path, const std::string& chip,
                               const std::string& tag, const std::optional<std::string>& limits) {
    CalibrationRun out;
    if (Result<void> names = check_log_names(chip.c_str(), tag.c_str()); !names) {
        out.error = std::move(names).error().message;
        return out;
    }
    CapturedWarnings captured;
    captured.console.program = "ampgain-report";
    report::Judgement judgement;
    const std::string limitsPath = limits ? *limits : acceptance::default_limits_path();
    if (limitsPath.empty()) {
        out.warnings.push_back(
            "warning: no default limits file found: only pulses and gains are judged");
    } else {
        acceptance::Limits read;
        if (std::string e = acceptance::read_limits(limitsPath, read); !e.empty()) {
            out.error = e;
            return out;
        }
        judgement.limits = std::move(read);
    }

    const int idetConfig = choose_config(tag.c_str());
    int err = 0;
    std::time_t adcTime = 0;
    const int fd = open_adc_file(path.c_str(), err, &adcTime);
    if (fd < 0) {
        out.error =
            format_message("cannot open ADC file '%s': %s", path.c_str(), std::strerror(err));
        return out;
    }
    FdSource source(fd);
    const report::ReportInput input = report::read_report_input(source, idetConfig);
    ::close(fd);
    const Calibration& cal = *input.cal;
    if (Result<void> read = input_read(cal, path.c_str()); !read) {
        out.error = std::move(read).error().message;
        return out;
    }

    report::RunInfo info;
    info.chip = chip;
    info.tag = tag;
    info.adcFile = path;
    info.gainLog = gain_log_path(path, chip.c_str(), tag.c_str());
    info.version = AMPGAIN_VERSION;
    info.adcTime = utc_time(adcTime);
    info.adcSize = input.file.sizeBytes;
    info.adcHash = input.file.hash;
    info.gainLogExists = ::access(info.gainLog.c_str(), F_OK) == 0;
    report::ChipReport report =
        report::build_chip_report(cal, info, {}, input.shapes.get(), input.spreads.get());
    warn_about_channels(captured.console, cal, path.c_str(), "no channel has a gain");
    for (std::string& line : captured.lines())
        out.warnings.push_back(std::move(line));

    report::judge_report(report::measure_report(report, &report.health), judgement);
    report.verdict = report::verdict_summary(judgement);
    out.record = report::report_record(report);
    report::add_judgement(out.record, judgement);
    out.recordJson = record::run_record_json(out.record);
    out.gainLog = format_gain_log(cal.fits);
    if (cal.read.stop != ReadStop::EndOfInput)
        out.error = format_message("%s: %s", path.c_str(), read_stop_text(cal.read).c_str());
    return out;
}

}  // namespace ampgain::python
