// ampgain-campaign dashboard DB OUT.html
// ampgain-campaign dashboard --records DIR OUT.html
// One self-contained HTML page of the campaign: from the store, or from a
// folder of JSON records for a test stand that keeps no store.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "base/console.h"

namespace ampgain::campaign {

struct DashboardRequest {
    std::vector<std::string> paths;  // DB OUT.html, or OUT.html with recordsDir
    std::string recordsDir;          // a folder of records instead of a store
    std::string limits;              // a QA limits file whose values are drawn
};

// Exit statuses: 0 written from every record; kExitFailure (1) nothing
// written; kExitUsage (255) arguments that do not fit; this one: written, but
// some records were refused (each named on the error stream).
inline constexpr int kExitSomeRefused = 2;

// Above this many chips the page is slow to build and to open (tens of MB):
// the command then says to serve the campaign instead.
inline constexpr std::size_t kServeAboveChips = 5000;

// The warning for a page of `chips` chips, or empty when none is due.
std::string size_warning(std::size_t chips);

// Adds the subcommand; its arguments land in `request`.
CLI::App* add_dashboard_command(CLI::App& app, DashboardRequest& request);

// Writes the page (to a temporary file renamed over OUT.html); the refused
// records are named on the console as they are found.
Outcome run_dashboard(const DashboardRequest& request, Console& console);

}  // namespace ampgain::campaign
