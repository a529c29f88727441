#include "driver/analyse_file.h"

#include <memory>

#include "driver/front_end.h"

namespace ampgain {

Outcome analyse_file(const char* tag, const char* adcfilename, const char* outfile,
                     Console& console, const FileOps& ops) {
    StartedRun run;
    if (Outcome started = start_run(console, tag, adcfilename, {{"gain log", outfile}}, run);
        started.status != 0) {
        return started;
    }
    const std::unique_ptr<Calibration> cal = calibrate_run(run);
    if (std::string unread = unread_input(*cal, adcfilename); !unread.empty())
        return {kExitFailure, unread};
    warn_about_channels(console, *cal, adcfilename, "the gain log holds no record");

    const std::string failure = finish_output(run, 0, format_gain_log(cal->fits), ops);
    const std::string stop = read_stop_text(cal->read);  // empty when the reading reached the end
    if (!failure.empty()) {
        if (!stop.empty()) warn(console, "%s: %s", adcfilename, stop.c_str());
        return {kExitFailure, failure};
    }
    if (!stop.empty()) return {kExitFailure, format_message("%s: %s", adcfilename, stop.c_str())};
    return {};
}

}  // namespace ampgain
