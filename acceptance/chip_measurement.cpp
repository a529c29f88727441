/*
 * Works out which channels of a chip a run really pulsed and folds several runs into one set of
 * channels, later runs replacing earlier ones. Stored records enter through measurement_of;
 * assemble_chip then narrows each run with with_measured_channels, which relies on the pulse
 * pattern from measured_channels, and asks tag_half which half a run stands for. Nothing is
 * remembered between calls, so the order of the runs in the span alone decides which one is the
 * latest. min_pulse_mv gives the pulse threshold, and limits_of_record finds the limits of a
 * record again by their hash.
 */
#include "acceptance/chip_measurement.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"

namespace ampgain::acceptance {
namespace {

// An amplitude equal to minPulseMv is a pulse. A missing amplitude is none, and neither is NaN,
// for which the comparison is false.
bool shows_pulse(const ChannelMeasurement& c, double minPulseMv) {
    return c.hasData && c.maxAmplitude && *c.maxAmplitude >= minPulseMv;
}

// The length must be greater, not equal: a tag that is just "-odd" names no half, so tag_base
// never cuts a tag down to nothing.
bool ends_with(const std::string& s, const char* end) {
    const std::size_t n = std::char_traits<char>::length(end);
    return s.size() > n && s.compare(s.size() - n, n, end) == 0;
}

}  // namespace

std::array<bool, kNChan> measured_channels(const ChipMeasurement& run, double minPulseMv) {
    std::array<bool, kNChan> pulse{};
    int count[2] = {0, 0};
    for (int ch = 0; ch < kNChan; ++ch) {
        pulse[ch] = shows_pulse(run.channels[ch], minPulseMv);
        if (pulse[ch]) ++count[ch % 2];
    }
    // Index 0 is the even half, 1 the odd. With 32 channels a half needs 8 pulses of its 16
    // channels. If 14 even and 2 odd channels pulse, all 16 even ones are measured, two of them
    // dead, and the 2 odd ones are dropped.
    const bool half[2] = {count[0] >= kMinPulsedInHalf, count[1] >= kMinPulsedInHalf};
    std::array<bool, kNChan> measured{};
    for (int ch = 0; ch < kNChan; ++ch) {
        if (half[0] || half[1]) {
            measured[ch] = half[ch % 2];
        } else {
            measured[ch] = pulse[ch] || count[0] + count[1] == 0;
        }
    }
    return measured;
}

ChipMeasurement with_measured_channels(ChipMeasurement run, double minPulseMv) {
    // The pattern is taken from the whole run and ignores the flags already there; the loop can
    // then clear a flag but not set one.
    const std::array<bool, kNChan> measured = measured_channels(run, minPulseMv);
    for (int ch = 0; ch < kNChan; ++ch)
        run.channels[ch].measured = run.channels[ch].measured && measured[ch];
    return run;
}

AssembledChip assemble_chip(std::span<const ChipMeasurement> runs, double minPulseMv) {
    AssembledChip out;
    out.source.fill(-1);
    if (runs.empty()) return out;
    out.chip = runs.back();
    // Holds the smallest frame count among the runs used so far, -1 before the first.
    int latestFrames = -1;
    bool complete = true;
    std::vector<bool> used(runs.size(), false);
    // A run tagged as the other half does not override a channel's own run.
    std::array<bool, kNChan> own{};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ChipMeasurement run = with_measured_channels(runs[i], minPulseMv);
        const Half half = tag_half(run.tag);
        for (int ch = 0; ch < kNChan; ++ch) {
            if (!run.channels[ch].measured) continue;
            // A run without a half in its tag owns all channels; channel 5 belongs to an "-odd"
            // run and not to an "-even" one.
            const bool ownHalf = half == Half::None || (ch % 2 == 1) == (half == Half::Odd);
            // Once an own run has given the channel, a run of the other half is skipped even when
            // it is later. Before that, such a run fills the channel and any later run may replace
            // it.
            if (own[ch] && !ownHalf) continue;
            own[ch] = own[ch] || ownHalf;
            out.chip.channels[ch] = run.channels[ch];
            out.source[ch] = static_cast<int>(i);
        }
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        if (out.source[ch] < 0) {
            // The channel is still the copy of the last run, whose flag was not narrowed by its
            // pulses and may be true.
            out.chip.channels[ch].measured = false;
        } else {
            used[static_cast<std::size_t>(out.source[ch])] = true;
        }
    }
    out.chip.commonModeNoiseAdc.reset();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // The pick-up is the chip's, whichever half a run pulsed: the worst run's.
        const std::optional<double>& n = runs[i].commonModeNoiseAdc;
        std::optional<double>& worst = out.chip.commonModeNoiseAdc;
        // A NaN taken as the worst would stay, since no later value compares greater than it.
        if (n && !std::isnan(*n) && (!worst || *n > *worst)) worst = n;
        // Runs that gave no channel count for the noise above, but not for completeness or frames.
        if (!used[i]) continue;
        complete = complete && runs[i].readComplete;
        latestFrames = latestFrames < 0 ? runs[i].frames : std::min(latestFrames, runs[i].frames);
    }
    out.chip.readComplete = complete;
    if (latestFrames >= 0) out.chip.frames = latestFrames;
    return out;
}

ChipMeasurement measurement_of(const record::RunRecord& run) {
    ChipMeasurement m;
    m.chip = run.chip;
    m.tag = run.tag;
    m.adcFile = run.adcFile;
    m.runHash = run.adcHash ? run.adcHash->value : "";
    m.idetConfig = run.idetConfig;
    m.readComplete = run.readStop == "end of input";
    m.frames = static_cast<int>(run.framesAnalysed);
    m.commonModeNoiseAdc = run.summary.commonModeNoiseAdc;
    for (int ch = 0; ch < kNChan; ++ch) {
        const record::ChannelRecord& c = run.channels[static_cast<std::size_t>(ch)];
        ChannelMeasurement& out = m.channels[ch];
        // A record that does not carry the flag leaves the choice to the pulse pattern.
        out.measured = c.measured.value_or(true);
        out.hasData = c.status != "no data";
        // The gain itself is copied whatever the status, so users must test hasGain and not the
        // optional.
        out.hasGain = c.status == "fitted" && c.gain.has_value();
        out.gain = c.gain;
        out.gainError = c.gainError;
        out.chi2PerNdf = c.chi2PerNdf;
        // Falls back to the ratio of the two numbers, for example 24 over 16 gives 1.5; with ndf 0
        // it stays empty.
        if (!c.chi2PerNdf && c.chi2 && c.ndf && *c.ndf > 0)
            out.chi2PerNdf = *c.chi2 / static_cast<double>(*c.ndf);
        out.maxAmplitude = c.maxAmplitude;
        out.noiseAdc = c.noiseAdc;
        out.encElectrons = c.encElectrons;
        out.inlPercent = c.inlPercent;
        out.peakTimeMean = c.peakTimeMean;
    }
    return m;
}

double min_pulse_mv(const ConfigLimits& limits) {
    return limits.channel.minPulseMv.value_or(kDefaultMinPulseMv);
}

Result<Limits> limits_of_record(const record::RunRecord& run) {
    if (!run.limits) return Limits{};
    const std::string& want = run.limits->hash.value;
    std::string why;
    // The file the record names is tried first. `why` keeps the first reason, so a failure of the
    // default file does not hide what was wrong with the named one.
    for (const std::string& path : {run.limits->path, default_limits_path()}) {
        if (path.empty()) continue;
        Result<Limits> l = read_limits(path);
        if (!l) {
            if (why.empty()) why = l.error().message;
            continue;
        }
        if (l->hash == want) return l;
        if (why.empty())
            why = format_message("limits '%s' have changed since the run was judged", path.c_str());
    }
    return fail("the limits the runs were judged with (XXH3-128 %s) cannot be read: %s",
                want.c_str(), why.c_str());
}

Half tag_half(const std::string& tag) {
    if (ends_with(tag, "-odd") || ends_with(tag, "_odd")) return Half::Odd;
    if (ends_with(tag, "-even") || ends_with(tag, "_even")) return Half::Even;
    return Half::None;
}

std::string tag_base(const std::string& tag) {
    switch (tag_half(tag)) {
        case Half::Odd:
            return tag.substr(0, tag.size() - 4);
        case Half::Even:
            return tag.substr(0, tag.size() - 5);
        case Half::None:
            break;
    }
    return tag;
}

}  // namespace ampgain::acceptance
