/*
 * Runs one ADC file through limits loading, report making and record building without leaving
 * memory. The steps form a chain of Results: the first that fails returns its error and the later
 * ones do not run. Warnings printed along the way go to a Console whose error stream is a memory
 * buffer, and they reach the caller only when the run succeeds.
 */
#include "python/run_calibration.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/adc_file.h"
#include "base/console.h"
#include "base/log_naming.h"
#include "driver/front_end.h"
#include "report/run_report.h"
#include "waveform/byte_source.h"

namespace ampgain::python {
namespace {

// The lines a Console prints on its error stream, without their prefix.
class CapturedWarnings {
  public:
    // The stream keeps the addresses of buffer_ and size_ and updates both members, so the object
    // must stay where it was built; hence no copies.
    CapturedWarnings() { console.err = ::open_memstream(&buffer_, &size_); }
    ~CapturedWarnings() {
        // Closing comes first because fclose still writes to the buffer, which the caller of
        // open_memstream must then free.
        if (console.err != nullptr) std::fclose(console.err);
        std::free(buffer_);
    }
    CapturedWarnings(const CapturedWarnings&) = delete;
    CapturedWarnings& operator=(const CapturedWarnings&) = delete;

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // buffer_ and size_ are current only after a flush.
        if (console.err == nullptr || std::fflush(console.err) != 0) return out;
        const std::string text(buffer_, size_);
        const std::string prefix = std::string(console.program) + ": ";
        // A final newline adds no empty line: "a\nb\n" gives "a" and "b".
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

}  // namespace

Result<CalibrationRun> run_calibration(const std::string& path, const std::string& chip,
                                       const std::string& tag,
                                       const std::optional<std::string>& limits) {
    if (Result<void> names = check_log_names(chip.c_str(), tag.c_str()); !names)
        return std::move(names).error();
    CapturedWarnings captured;
    captured.console.program = "ampgain-report";
    report::Judgement judgement;
    const int idetConfig = choose_config(tag.c_str());
    if (Result<void> loaded = report::load_judgement({limits, {}, false, {}}, captured.console,
                                                     chip, idetConfig, judgement);
        !loaded) {
        return std::move(loaded).error();
    }
    Result<OpenedAdcFile> adc = open_adc_file(path.c_str());
    if (!adc) return std::move(adc).error();
    FdSource source(adc->fd);
    Result<report::MadeReport> made = report::make_report(
        source, {chip, tag, path, adc->mtime, idetConfig}, std::move(judgement), captured.console);
    ::close(adc->fd);
    if (!made) return std::move(made).error();
    const Calibration& cal = *made->input.cal;
    if (cal.read.stop != ReadStop::EndOfInput)
        return fail("%s: %s", path.c_str(), read_stop_text(cal.read).c_str());
    CalibrationRun out;
    out.record = report::judged_record(*made);
    out.recordJson = record::run_record_json(out.record);
    out.gainLog = format_gain_log(cal.fits);
    for (std::string& line : captured.lines())
        out.warnings.push_back(std::move(line));
    return out;
}

}  // namespace ampgain::python
