// The limit values the dashboard draws, from a QA limits file.
#pragma once

#include <string>
#include <vector>

#include "acceptance/limits.h"
#include "base/result.h"
#include "dashboard/campaign_view.h"

namespace ampgain::dashboard {

// The channel gain window, the chip median gain window and the ENC maximum
// of the configuration labelled `config`; none for a label not in the table.
LimitLines limit_lines(const acceptance::Limits& limits, const std::string& config);

struct DrawnLimits {
    LimitLines lines;
    std::string note;  // what was drawn, or why nothing was; shown on the page
};

// The lines for the latest runs of the chips: from `explicitPath` when given
// (an error when it cannot be read), else from the one limits file every
// latest run was judged with, when it is still there with the same content.
// Lines are only drawn for a campaign of one configuration.
Result<DrawnLimits> limits_to_draw(const CampaignView& view, const std::string& explicitPath);

}  // namespace ampgain::dashboard
