#pragma once
// Judging stored chip measurements again, from the database alone: each
// chip's latest measurement (its runs as status puts them together) against
// one version of the cuts, stored as a new judgement. No ADC file or record
// file is read.

#include <string>
#include <vector>

#include "acceptance/limits.h"
#include "store/store.h"

namespace ampgain::store {

struct RejudgeSummary {
    int judged = 0;     // new judgements stored
    int unchanged = 0;  // measurements whose latest judgement was this one already
    std::vector<std::string> unknownChips;
};

// `chips` empty: every chip. `onlyNewCuts`: leave out the measurements already
// judged against these cuts (their hash). One transaction for all.
Result<void> rejudge(Store& store, const acceptance::Limits& limits,
                     const std::vector<std::string>& chips, bool onlyNewCuts,
                     RejudgeSummary& summary);

}  // namespace ampgain::store
