/*
 * Fits a line to each channel's curve, records how that went as a status, and prints the fitted
 * slopes as a text log. The point count from build_gain_curves decides whether a fit is tried, and
 * the status then decides what the reason text and the log show.
 */
#include "gain/gain_fit.h"

#include <cstdio>

namespace ampgain {

void fit_gains(const GainCurves& curves, const DetectorConfig& config, GainFits& fits) {
    fits.parGraph0 = GraphErrors(kNChan);
    fits.parGraph0.set_marker_style(20);
    fits.parGraph0.set_title("Fit Par 0");
    fits.parGraph1 = GraphErrors(kNChan);
    fits.parGraph1.set_marker_style(20);
    fits.parGraph1.set_title("Fit Par 1");
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelGain& c = fits.channel[ch];
        // A channel skipped just below stays NoData, even when fits held an earlier result.
        c = ChannelGain{};
        if (curves.nPoints[ch] == 0) continue;
        // A count of 1 is the origin alone, which is set for a channel with data before its steps
        // are tested.
        if (curves.nPoints[ch] == 1) {
            c.status = ChannelStatus::AllSaturated;
            continue;
        }
        c.fit = fit_line(curves.gainGraph[ch].points(), static_cast<double>(config.fitMin),
                         static_cast<double>(config.fitMax));
        if (!c.fit.ok) {
            c.status = c.fit.nUsed < 2 ? ChannelStatus::TooFewPoints : ChannelStatus::NoFitMinimum;
            continue;
        }
        c.status = ChannelStatus::Fitted;
        // The channel number is also the point index, so a channel without a fit leaves its slot
        // unset instead of shifting later ones.
        fits.parGraph0.set_point(ch, ch, c.fit.p0);
        fits.parGraph0.set_point_error(ch, 0.0, c.fit.e0);
        fits.parGraph1.set_point(ch, ch, c.fit.p1);
        fits.parGraph1.set_point_error(ch, 0.0, c.fit.e1);
    }
}

std::string gain_not_determined_reason(const ChannelGain& c) {
    char text[64] = "";
    switch (c.status) {
        case ChannelStatus::AllSaturated:
            return "all steps saturated";
        case ChannelStatus::TooFewPoints:
            std::snprintf(text, sizeof text, "%d points in fit range", c.fit.nUsed);
            break;
        case ChannelStatus::NoFitMinimum:
            std::snprintf(text, sizeof text, "no fit minimum, %d points", c.fit.nUsed);
            break;
        case ChannelStatus::NoData:
        case ChannelStatus::Fitted:
            break;
    }
    return text;
}

std::string gain_log_header() {
    char line[64];
    std::snprintf(line, sizeof line, "%9s %13s\n", "Channel #", " Calib (mV/fC)");
    return line;
}

void append_gain_record(std::string& log, int channel, double gain, double error) {
    // "%.2f" of the largest finite double is 313 characters with its sign: two
    // of them, an int and the rest of the format fit.
    char line[700];
    // snprintf returns the full length even if it had to cut the text, and append copies that many
    // bytes. A longer format therefore needs a larger buffer, or the copy would run past its end.
    const int n =
        std::snprintf(line, sizeof line, "%2d%7s %5.2f +/- %3.2f\n", channel, "", gain, error);
    log.append(line, static_cast<std::size_t>(n));
}

std::string format_gain_log(const GainFits& fits) {
    std::string log = gain_log_header();
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelGain& c = fits.channel[ch];
        if (c.status == ChannelStatus::Fitted) append_gain_record(log, ch, c.fit.p1, c.fit.e1);
    }
    return log;
}

}  // namespace ampgain
