/*
 * Makes one HTML page of a campaign from either a store or a folder of JSON records. Parsing fills
 * a DashboardRequest; run_dashboard then checks the path count, loads the runs, builds the view,
 * adds the limit lines, renders and writes. An error on the way returns before the write. Refused
 * records do not stop the page: they are warned about early and change the exit status at the end.
 */
#include "campaign/dashboard_command.h"

#include <ctime>
#include <filesystem>

#include "base/log_file.h"
#include "base/time.h"
#include "dashboard/dashboard_page.h"
#include "dashboard/limit_lines.h"
#include "dashboard/record_runs.h"

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;

// Without a records folder the first path is taken as the store, so paths must not be empty;
// run_dashboard checks the count before it calls this.
Result<dashboard::LoadedRuns> load(const DashboardRequest& request, const fs::path& outputDir) {
    std::error_code ec;
    if (!request.recordsDir.empty() && !fs::is_directory(request.recordsDir, ec))
        return fail("dashboard: '%s' is not a folder", request.recordsDir.c_str());
    const dashboard::RunSource source = request.recordsDir.empty()
                                            ? dashboard::RunSource{"", request.paths.front()}
                                            : dashboard::RunSource{request.recordsDir, ""};
    Result<dashboard::LoadedRuns> loaded = dashboard::load_runs(source, outputDir);
    if (!loaded) return fail("dashboard: %s", loaded.error().message.c_str());
    return loaded;
}

}  // namespace

std::string size_warning(std::size_t chips) {
    // The bound itself is still quiet: 5000 chips give an empty string, 5001 give the warning.
    if (chips <= kServeAboveChips) return "";
    return format_message(
        "dashboard: %zu chips: a page of more than %zu chips is slow to open; 'ampgain-campaign "
        "serve DB' serves a campaign of any size",
        chips, kServeAboveChips);
}

CLI::App* add_dashboard_command(CLI::App& app, DashboardRequest& request) {
    CLI::App* sub = app.add_subcommand(
        "dashboard",
        "Write one self-contained HTML page of the campaign: DB OUT.html, or --records DIR "
        "OUT.html");
    sub->add_option("--records", request.recordsDir,
                    "a folder of JSON records (searched recursively) instead of a store")
        ->type_name("DIR");
    sub->add_option("--limits", request.limits,
                    "a QA limits file whose windows are drawn on the distributions (default: "
                    "the one file every chip's latest run was judged with, if unchanged)")
        ->type_name("FILE");
    sub->add_option("paths", request.paths,
                    "DB OUT.html: the store (a file or a postgresql:// string) and the page; "
                    "with --records only OUT.html")
        ->expected(1, 2)
        ->required()
        ->type_name("[DB] OUT.html");
    return sub;
}

Outcome run_dashboard(const DashboardRequest& request, Console& console) {
    const bool fromRecords = !request.recordsDir.empty();
    // The parser accepts one or two paths in either form, so the exact count can be checked only
    // here, once it is known whether --records was given.
    if (request.paths.size() != (fromRecords ? 1u : 2u))
        return Error{"dashboard: give DB OUT.html, or --records DIR OUT.html", kExitUsage};
    const std::string& output = request.paths.back();
    std::error_code ec;
    // Made absolute first, because the parent of a bare "page.html" would be empty instead of the
    // current folder.
    const fs::path outputDir = fs::absolute(fs::path(output), ec).parent_path();

    Result<dashboard::LoadedRuns> read = load(request, outputDir);
    if (!read) return std::move(read).error();
    dashboard::LoadedRuns& loaded = *read;
    for (const std::string& refused : loaded.refused)
        warn(console, "dashboard: refused %s", refused.c_str());

    dashboard::ViewOptions options;
    options.generatedAt = utc_now();
    // The verdicts and the runs are moved out of loaded, but its refused list stays, since the
    // exit status below depends on it.
    options.chipVerdicts = std::move(loaded.chipVerdicts);
    dashboard::CampaignView view = dashboard::build_campaign_view(std::move(loaded.runs), options);
    if (const std::string note = size_warning(view.chips.size()); !note.empty())
        warn(console, "%s", note.c_str());
    // The choice of limits looks at the built view, so it has to come after build_campaign_view
    // and before rendering.
    Result<dashboard::DrawnLimits> limits = dashboard::limits_to_draw(view, request.limits);
    if (!limits) return fail("dashboard: %s", limits.error().message.c_str());
    const dashboard::DrawnLimits& drawn = *limits;
    dashboard::set_limit_lines(view, drawn.lines, options);
    view.limitsNote = drawn.note;
    dashboard::PageOptions page;
    page.version = AMPGAIN_VERSION;
    const std::string html = dashboard::render_dashboard(view, page);
    if (const Result<void> written = write_file_atomically(output, html, system_file_ops());
        !written)
        return fail("cannot write dashboard '%s': %s", output.c_str(),
                    written.error().message.c_str());
    // The message is empty because each refused record was already named above.
    if (!loaded.refused.empty()) return Error{"", kExitSomeRefused};
    return {};
}

}  // namespace ampgain::campaign
