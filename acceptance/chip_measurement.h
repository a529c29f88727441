// One chip measurement: the measured channels of one or more runs of a chip
// (one full run, an odd and an even half, a re-test of some channels) put
// together into one set of 32 channels, which the verdict judges once.
// `ampgain-report --merge`, the campaign's status, history and export and the
// dashboard all go through measured_channels and assemble_chip.
//
//     std::vector<ChipMeasurement> runs = {measurement_of(odd), measurement_of(even)};
//     const AssembledChip chip = assemble_chip(runs, kDefaultMinPulseMv);
//     const ChipVerdict v = judge(chip.chip, limits);
#pragma once

#include <array>
#include <span>
#include <string>

#include "acceptance/limits.h"
#include "acceptance/measurement.h"
#include "record/run_record.h"

namespace ampgain::acceptance {

// "20mV_calib-odd" is the odd half of "20mV_calib" ('-' or '_' before it).
enum class Half { None, Odd, Even };
Half tag_half(const std::string& tag);
std::string tag_base(const std::string& tag);

// The channels a run measured, by the pattern of its pulses (a pulse: data
// and a largest amplitude of at least minPulseMv). Both halves pulsed (each
// with at least kMinPulsedInHalf channels showing a pulse): all channels. One
// half: that half, where a channel without a pulse is measured and dead. A few
// channels only: those channels (a re-test of some). No pulse at all: every
// channel (a dead chip is measured, and fails).
inline constexpr int kMinPulsedInHalf = kNChan / 4;
std::array<bool, kNChan> measured_channels(const ChipMeasurement& run, double minPulseMv);

// The run with `measured` set from measured_channels.
ChipMeasurement with_measured_channels(ChipMeasurement run, double minPulseMv);

struct AssembledChip {
    // The chip's 32 channels, each from the latest run that measured it (a run
    // whose tag names the other half, "-even" for an odd channel, only where
    // no other run measured the channel), with
    // `measured` false where no run did (the channel then holds the latest
    // run's numbers). Chip, tag, file and configuration of the latest run;
    // readComplete only when every run read to its end; frames the fewest.
    ChipMeasurement chip;
    // For each channel the index into the runs it comes from (-1: no run
    // measured it).
    std::array<int, kNChan> source{};
};

// `runs` oldest first, all of one chip and configuration; the `measured` flags
// the runs carry are kept (a channel must be measured by them and by the
// pattern of its run's pulses).
AssembledChip assemble_chip(std::span<const ChipMeasurement> runs, double minPulseMv);

// The numbers of a stored record as the verdict takes them.
ChipMeasurement measurement_of(const record::RunRecord& run);

// The smallest pulse the limits accept (mV).
double min_pulse_mv(const ConfigLimits& limits);

// The limits a record was judged with: the file it names, else the default
// limits file, whichever still has the hash the record keeps; fails with why
// neither does. A record judged without a limits file gets empty limits.
Result<Limits> limits_of_record(const record::RunRecord& run);

}  // namespace ampgain::acceptance
