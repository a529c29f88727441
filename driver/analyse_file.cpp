/*
 * Takes one ADC text file through start, calibration, input check, warnings and gain log, in that
 * order, since each step uses what an earlier one left in the StartedRun or the Calibration.
 */
#include "driver/analyse_file.h"

#include <memory>

#include "driver/front_end.h"

namespace ampgain {

Outcome analyse_file(const char* tag, const char* adcfilename, const char* outfile,
                     Console& console, const FileOps& ops) {
    StartedRun run;
    if (Outcome started = start_run(console, tag, adcfilename, {{"gain log", outfile}}, run);
        !started) {
        return started;
    }
    const std::unique_ptr<Calibration> cal = calibrate_run(run);
    if (Result<void> read = input_read(*cal, adcfilename); !read) return read;
    warn_about_channels(console, *cal, adcfilename, "the gain log holds no record");

    Result<void> written = finish_output(run, 0, format_gain_log(cal->fits), ops);
    const std::string stop = read_stop_text(cal->read);  // empty when the reading reached the end
    // A failed write takes the returned error, so the reason for an early stop is printed here or
    // it would be lost.
    if (!written) {
        if (!stop.empty()) warn(console, "%s: %s", adcfilename, stop.c_str());
        return written;
    }
    if (!stop.empty()) return fail("%s: %s", adcfilename, stop.c_str());
    return {};
}

}  // namespace ampgain
