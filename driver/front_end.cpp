/*
 * Carries a run from its arguments to its written outputs, with the console lines and errors on
 * the way. StartedRun holds what the steps share: start_run stores the configuration, the open ADC
 * file and one pending file per output, calibrate_run uses up the descriptor, and finish_output
 * commits a pending file by its index. The two checks in between look only at the finished
 * Calibration.
 */
#include "driver/front_end.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/adc_file.h"

namespace ampgain {

void print_usage(Console& console, int argc, const UsageText& usage) {
    std::fprintf(console.out, "not enough arguments: argc = %d\nSyntax should be:\n%s\n", argc,
                 usage.syntax);
    std::fprintf(console.out, "Example:\n%s\n", usage.example);
}

StartedRun::~StartedRun() {
    if (adcFd >= 0) ::close(adcFd);
}

Outcome start_run(Console& console, const char* tag, const char* adcfilename,
                  std::vector<RunOutput> outputs, StartedRun& run) {
    run.idetConfig = choose_config(tag);
    std::fprintf(console.out, " idetConfig = %d %s\n", run.idetConfig,
                 detector_config(run.idetConfig).label);
    std::fflush(console.out);

    Result<OpenedAdcFile> adc = open_adc_file(adcfilename);
    if (!adc) return std::move(adc).error();
    // From here on the StartedRun owns the descriptor, so the failure return below needs no close.
    run.adcFd = adc->fd;
    run.adcTime = adc->mtime;
    std::fprintf(console.out, " reading file %s\n", adcfilename);
    for (const RunOutput& o : outputs)
        std::fprintf(console.out, " writing file %s\n", o.path.c_str());
    std::fflush(console.out);

    run.outputs = std::move(outputs);
    run.files.resize(run.outputs.size());
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        if (const Result<void> created = run.files[i].create(run.outputs[i].path); !created) {
            // Drops the files created so far: if output 1 fails, the temporary file of output 0
            // must not wait for the caller to destroy the run.
            run.files.clear();
            return fail("cannot write %s '%s': %s", run.outputs[i].what,
                        run.outputs[i].path.c_str(), created.error().message.c_str());
        }
    }
    return {};
}

std::unique_ptr<Calibration> calibrate_run(StartedRun& run) {
    std::unique_ptr<Calibration> cal = calibrate_file(run.adcFd, run.idetConfig);
    ::close(run.adcFd);
    // Tells the destructor that nothing is left to close; a second close could hit another file
    // that was given the same number.
    run.adcFd = -1;
    return cal;
}

Result<void> input_read(const Calibration& cal, const char* adcfilename) {
    // A read error after, say, 4096 bytes succeeds here; analyse_file reports it once the log is
    // written.
    if (cal.read.stop != ReadStop::ReadError || cal.read.bytes != 0 ||
        cal.read.errorCode == EBADMSG)
        return {};  // read, or the data itself damaged
    const std::string reason =
        cal.read.errorText.empty() ? std::strerror(cal.read.errorCode) : cal.read.errorText;
    return fail("cannot read ADC file '%s': %s", adcfilename, reason.c_str());
}

Result<void> finish_output(StartedRun& run, std::size_t i, std::string_view content,
                           const FileOps& ops) {
    const Result<void> committed = run.files[i].commit(content, ops);
    if (committed) return {};
    return fail("cannot write %s '%s': %s", run.outputs[i].what, run.outputs[i].path.c_str(),
                committed.error().message.c_str());
}

void warn_about_channels(Console& console, const Calibration& cal, const char* adcfilename,
                         const char* noFrame) {
    // With no frame the loop is skipped, giving one line instead of up to kNChan.
    if (cal.read.frames == 0) {
        warn(console, "warning: no frame analysed in '%s': %s", adcfilename, noFrame);
        return;
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        const std::string reason = gain_not_determined_reason(cal.fits.channel[ch]);
        if (!reason.empty())
            warn(console, "channel %d: gain not determined (%s)", ch, reason.c_str());
    }
}

}  // namespace ampgain
