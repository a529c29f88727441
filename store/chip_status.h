#pragma once
// What a campaign says per chip: the latest verdict, with the odd and even
// runs of one measurement taken together, and how a chip changed from one
// calibration to the next.

#include <string>
#include <vector>

#include "store/store.h"

namespace ampgain::store {

enum class Half { None, Odd, Even };

// "20mV_calib-odd" is the odd half of "20mV_calib" ('-' or '_' before it).
Half tag_half(const std::string& tag);
std::string tag_base(const std::string& tag);

struct ChipStatus {
    std::string chip;
    std::string measurement;  // the tag, or "<base> odd+even"
    // "PASS", "FAIL", "INCOMPLETE", or "" when the records give no verdict
    // (schema 1).
    std::string verdict;
    std::vector<std::string> reasons;
    std::vector<int> badChannels;
    std::vector<std::int64_t> runIds;  // the runs the verdict comes from
    std::string runTime;               // of the latest of them
    OptDouble medianGain;              // of the latest of them
    int calibrations = 0;              // stored runs of the chip
};

// One status per chip, in chip order. Runs must be ordered as load_runs
// gives them; the runs named by a status need their channels only when they
// are the halves of a merge.
std::vector<ChipStatus> chip_statuses(const std::vector<StoredRun>& runs);

// The status of every chip in the store: run-level rows for all runs, the
// channels only for the halves it merges.
std::vector<ChipStatus> load_chip_statuses(Store& store, std::string& error);

struct ChannelChange {
    int channel = 0;
    OptDouble gainBefore, gainAfter;
    OptDouble changePercent;
    std::optional<bool> passBefore, passAfter;
};

struct HistoryEntry {
    const StoredRun* run = nullptr;
    const StoredRun* previous = nullptr;  // the chip's previous run with the same tag
    std::vector<ChannelChange> changes;   // against `previous`
};

// Every run of one chip (in load_runs order) with the channels whose gain
// moved by at least `minPercent`, whose gain appeared or went, or whose
// verdict changed since the previous run of the same tag.
std::vector<HistoryEntry> chip_history(const std::vector<StoredRun>& runs, double minPercent);

}  // namespace ampgain::store
