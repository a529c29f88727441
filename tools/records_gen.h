// Generated campaigns of calibration records (schema 2) for the dashboard's
// tests, benchmark and screenshot: plausible gains, noise and verdicts with
// planted failures, re-tests that drift, and hostile names on request.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace ampgain::tools {

struct CampaignPlan {
    int chips = 20;
    int runsPerChip = 2;
    unsigned seed = 1;
    bool allFail = false;    // every chip fails
    bool hostile = false;    // the first chips get names made to break a page
    bool pages = false;      // a PDF and two PNG pages beside each record
    std::string limitsPath;  // the limits file the records name, with its hash
    std::string limitsHash;
    bool halves = false;  // the runs of a chip are the odd and even halves of one measurement
};

// The names given to the first chips of a hostile campaign, in order.
std::vector<std::string> hostile_chip_names();

std::vector<store::RunRecord> generated_campaign(const CampaignPlan& plan);

// "<dir>/rec_<chip>_<run>.json" for every record, and the pages when asked.
// Fails with the reason of the first failure.
Result<void> write_campaign(const std::string& dir, const CampaignPlan& plan);

}  // namespace ampgain::tools
