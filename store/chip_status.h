#pragma once
// What a campaign says per chip: the verdict of its latest chip measurement
// (acceptance/chip_measurement.h: the runs of one measurement put together,
// each channel from the latest run that measured it, and judged once by every
// rule), and how each channel changed from one measurement of it to the next.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acceptance/chip_measurement.h"
#include "store/store.h"

namespace ampgain::store {

// The measurement's value of one channel, from the run that measured it.
struct ChannelStatus {
    bool measured = false;
    std::int64_t runId = 0;  // the run it comes from; 0 when no run measured it
    std::string tag;         // that run's tag
    OptDouble gain, gainError, noiseMv, encElectrons;  // empty when not measured
    std::optional<bool> pass;                          // empty when not judged
    std::vector<std::string> reasons;
};

struct ChipStatus {
    std::string chip;
    std::string measurement;  // the tag, or "<base> odd+even", or the tags joined by '+'
    // "PASS", "FAIL", "INCOMPLETE", or "" when the records give no verdict
    // (schema 1).
    std::string verdict;
    std::vector<std::string> reasons;
    std::vector<int> badChannels;
    std::vector<std::int64_t> runIds;  // the runs the channels come from, oldest first
    std::string runTime;               // of the latest of them
    OptDouble medianGain;              // over the measured channels
    OptDouble gainSpreadPercent;       // robust sigma / median gain
    int calibrations = 0;              // stored runs of the chip
    std::array<ChannelStatus, kChannels> channels{};
};

// The limits a record was judged with, or why they cannot be had.
using LimitsSource = std::function<Result<acceptance::Limits>(const RunRecord&)>;

// One status per chip, in chip order. Runs must be ordered as load_runs gives
// them; the runs of each chip's latest measurement (those of its latest run's
// configuration and tag base) need their channels. A measurement of one run
// keeps that run's stored verdict; one of several runs is judged again with
// the limits of its latest run.
std::vector<ChipStatus> chip_statuses(const std::vector<StoredRun>& runs,
                                      const LimitsSource& limits = acceptance::limits_of_record);

// The status of every chip in the store: run-level rows for all runs, the
// channels only for the runs of each chip's latest measurement.
Result<std::vector<ChipStatus>> load_chip_statuses(Store& store);
// The status of `chips` (all when empty), with the chips' runs in `runs`;
// the channels of runs in `written` (records this transaction stored, by run
// id) are taken from those records instead of the database.
Result<std::vector<ChipStatus>> load_chip_statuses(
    Store& store, const std::vector<std::string>& chips, std::vector<StoredRun>& runs,
    const std::map<std::int64_t, const RunRecord*>& written = {});

struct ChannelChange {
    int channel = 0;
    const StoredRun* previous = nullptr;  // the run that measured the channel before
    OptDouble gainBefore, gainAfter;      // mV/fC
    OptDouble changePercent;
    std::optional<bool> passBefore, passAfter;
};

struct HistoryEntry {
    const StoredRun* run = nullptr;
    std::array<bool, kChannels> measured{};  // the channels this run measured
    bool compared = false;                   // some channel it measured had been measured before
    std::vector<ChannelChange> changes;
};

// Every run of one chip (in load_runs order): each channel the run measured
// against its own previous measurement (the chip's latest earlier run of the
// same configuration that measured it), listed when its gain moved by more
// than `minPercent`, its gain appeared or went, or its verdict changed.
std::vector<HistoryEntry> chip_history(const std::vector<StoredRun>& runs, double minPercent);

// "channel 7: gain 8.412 -> 8.833 mV/fC (+5.0 %), pass -> fail"
std::string change_text(const ChannelChange& change);

}  // namespace ampgain::store
