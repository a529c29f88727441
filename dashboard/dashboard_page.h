// The dashboard as one self-contained HTML page: the header and the chip
// table rendered by an HTML-escaping template, the distributions as inline
// SVG, and the per-chip data as one JSON block that the page's own script
// reads to draw the heat map and the chip views. No network is touched.
#pragma once

#include <string>
#include <string_view>

#include "dashboard/campaign_view.h"

namespace ampgain::dashboard {

struct PageOptions {
    std::string version;  // the program's, shown in the header
    std::string nonce;    // the only scripts and styles the page runs carry it; random when ""
};

std::string render_dashboard(const CampaignView& view, const PageOptions& options = {});

// The JSON block the page's script reads (its layout is in docs/dashboard.md).
std::string dashboard_data_json(const CampaignView& view);

// JSON made safe inside <script>: no "</", "<!--", "]]>" or line separators
// survive as written; JSON.parse gives back the same value.
std::string script_safe_json(std::string_view json);

// A relative file path as a URL path: every byte but unreserved ones and '/'
// percent-encoded (a name with ':' cannot become a scheme).
std::string url_path(std::string_view path);

// The fragment that names a chip's view, "chip-" and the name as
// encodeURIComponent writes it: "chip-A%2F1" for "A/1". It follows the chip
// through any sorting and filtering of the table.
std::string chip_anchor(std::string_view name);

}  // namespace ampgain::dashboard
