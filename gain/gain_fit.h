// The fit phase: every channel's gain curve fitted with a straight line over
// the configuration's charge range; the slope is the channel's gain in mV/fC.
#pragma once

#include <array>
#include <string>

#include "gain/gain_curves.h"
#include "numeric/graph_errors.h"
#include "numeric/line_fit.h"

namespace ampgain {

enum class ChannelStatus {
    NoData,        // no frame analysed
    AllSaturated,  // every step saturated: only the origin
    TooFewPoints,  // fewer than two points in the fit range
    NoFitMinimum,  // two points or more, but the chi-square has no finite minimum
    Fitted,
};

struct ChannelGain {
    ChannelStatus status = ChannelStatus::NoData;
    LineFit fit;  // valid when status is Fitted; nUsed is set from TooFewPoints on
};

// Why a channel with data has no gain: "all steps saturated", "<n> points in
// fit range" or "no fit minimum, <n> points"; empty for a fitted channel or
// one without data. The message is "channel <ch>: gain not determined (<reason>)".
std::string gain_not_determined_reason(const ChannelGain& c);

struct GainFits {
    std::array<ChannelGain, kNChan> channel;
    GraphErrors parGraph0{kNChan};  // (ch, intercept) with its error, fitted channels only
    GraphErrors parGraph1{kNChan};  // (ch, gain) with its error
};

void fit_gains(const GainCurves& curves, const DetectorConfig& config, GainFits& fits);

// "Channel #  Calib (mV/fC)\n", 25 bytes.
std::string gain_log_header();
// One record, "%2d%7s %5.2f +/- %3.2f\n".
void append_gain_record(std::string& log, int channel, double gain, double error);
// The whole gain log: the header and a record per fitted channel in channel order.
std::string format_gain_log(const GainFits& fits);

}  // namespace ampgain
