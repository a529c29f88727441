/*
 * Takes one ADC file through to its gain log: the tag selects the configuration, the file is
 * calibrated, channels without a gain are reported, and the log is written. A reading that stopped
 * early still yields a log; the stop is then returned as the error. Nothing here prints that
 * error: it travels in the Outcome.
 */
#include "run/analyse_file.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "run/adc_file.h"
#include "run/calibration.h"

namespace ampgain {
namespace {

void report_channels(Console& console, const Calibration& cal, const char* adcfilename) {
    if (cal.read.frames == 0) {
        // One warning for the file, then out, so that the channels are not reported one by one.
        warn(console, "warning: no frame analysed in '%s': the gain log holds no record",
             adcfilename);
        return;
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelGain& c = cal.fits.channel[ch];
        switch (c.status) {
            case ChannelStatus::AllSaturated:
                warn(console, "channel %d: gain not determined (all steps saturated)", ch);
                break;
            case ChannelStatus::TooFewPoints:
                // Below two points no line can be drawn. With more, the same status means that the
                // fit found no minimum, so the message differs.
                if (c.fit.nUsed < 2) {
                    warn(console, "channel %d: gain not determined (%d points in fit range)", ch,
                         c.fit.nUsed);
                } else {
                    warn(console, "channel %d: gain not determined (no fit minimum, %d points)", ch,
                         c.fit.nUsed);
                }
                break;
            case ChannelStatus::NoData:
            case ChannelStatus::Fitted:
                break;
        }
    }
}

}  // namespace

Outcome analyse_file(const char* config, const char* adcfilename, const char* outfile,
                     Console& console, const FileOps& ops) {
    const int idetConfig = choose_config(config);
    std::fprintf(console.out, " idetConfig = %d %s\n", idetConfig,
                 detector_config(idetConfig).label);
    // Flushed line by line, so progress appears ahead of any warning on the error stream.
    std::fflush(console.out);

    int err = 0;
    const int fd = open_adc_file(adcfilename, err);
    if (fd < 0) {
        return {kExitFailure,
                format_message("cannot open ADC file '%s': %s", adcfilename, std::strerror(err))};
    }
    std::fprintf(console.out, " reading file %s\n", adcfilename);
    std::fflush(console.out);
    std::fprintf(console.out, " writing file %s\n", outfile);
    std::fflush(console.out);

    const std::unique_ptr<Calibration> cal = calibrate_file(fd, idetConfig);
    ::close(fd);
    report_channels(console, *cal, adcfilename);

    const std::string failure = write_file_atomically(outfile, format_gain_log(cal->fits), ops);
    const std::string stop = read_stop_text(cal->read);  // empty when the reading reached the end
    // An Outcome carries a single error. The failed write takes that place, and an early stop is
    // then printed as a warning so it is not lost.
    if (!failure.empty()) {
        if (!stop.empty()) warn(console, "%s: %s", adcfilename, stop.c_str());
        return {kExitFailure,
                format_message("cannot write gain log '%s': %s", outfile, failure.c_str())};
    }
    if (!stop.empty()) return {kExitFailure, format_message("%s: %s", adcfilename, stop.c_str())};
    return {};
}

}  // namespace ampgain
