// The dashboard of a generated campaign: the time of each step from a folder
// of JSON records to the written page, and the page's size.
//
//   ampgain_dashboard_bench [--chips N] [--runs R] [--repeat K] [--dir DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "dashboard/dashboard_page.h"
#include "dashboard/record_runs.h"
#include "store/store.h"
#include "tools/records_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system's time during a run cannot distort a figure.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Writes the campaign, times load, view, render and write on the same records `repeat` times, then
// stores those records in SQLite and times loading them from there. A file that cannot be written
// or a record that cannot be stored ends the program with status 1 before the figures are printed.
int main(int argc, char** argv) {
    ampgain::tools::CampaignPlan plan;
    plan.chips = 1000;
    plan.runsPerChip = 2;
    plan.pages = true;
    int repeat = 3;
    // The process id keeps two benches started at once out of each other's folder; --dir replaces
    // the whole path.
    std::string dir = std::filesystem::temp_directory_path() /
                      ("ampgain_dashboard_bench_" + std::to_string(::getpid()));
    // Options are read in pairs, so the bound keeps argv[i + 1] valid. A last option without a
    // value and a pair with an unknown name change nothing.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--chips") {
            plan.chips = std::atoi(argv[i + 1]);
        } else if (a == "--runs") {
            plan.runsPerChip = std::atoi(argv[i + 1]);
        } else if (a == "--repeat") {
            // At least one pass, since best() dereferences the smallest timing and needs one in
            // each vector.
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (a == "--dir") {
            dir = argv[i + 1];
        }
    }
    const std::string records = dir + "/records";
    if (const ampgain::Result<void> f = ampgain::tools::write_campaign(records, plan); !f) {
        std::fprintf(stderr, "ampgain_dashboard_bench: %s\n", f.error().message.c_str());
        return 1;
    }
    const std::string output = dir + "/dashboard.html";

    std::vector<double> load, view, render, write, total;
    std::size_t bytes = 0;
    for (int k = 0; k < repeat; ++k) {
        // t0 spans the whole pass, while t is restarted before each later step.
        const Clock::time_point t0 = Clock::now();
        ampgain::dashboard::LoadedRuns loaded =
            ampgain::dashboard::load_runs({records, ""}, dir).value();
        load.push_back(seconds_since(t0));
        Clock::time_point t = Clock::now();
        ampgain::dashboard::ViewOptions options;
        // A fixed time keeps the page from varying with the moment of the run.
        options.generatedAt = "2026-01-01T00:00:00Z";
        const ampgain::dashboard::CampaignView v =
            ampgain::dashboard::build_campaign_view(std::move(loaded.runs), options);
        view.push_back(seconds_since(t));
        t = Clock::now();
        const std::string html = ampgain::dashboard::render_dashboard(v, {"bench", "n"});
        render.push_back(seconds_since(t));
        t = Clock::now();
        if (const ampgain::Result<void> f =
                ampgain::write_file_atomically(output, html, ampgain::system_file_ops());
            !f) {
            std::fprintf(stderr, "ampgain_dashboard_bench: %s\n", f.error().message.c_str());
            return 1;
        }
        write.push_back(seconds_since(t));
        total.push_back(seconds_since(t0));
        bytes = html.size();
    }
    // The same runs from an SQLite store.
    const std::string db = dir + "/campaign.sqlite";
    // A database left in the same --dir by an earlier run would already hold records; without it
    // the ingest starts from none.
    std::filesystem::remove(db);
    {
        ampgain::Result<std::unique_ptr<ampgain::store::Store>> opened =
            ampgain::store::Store::open(db, {});
        if (!opened) {
            std::fprintf(stderr, "ampgain_dashboard_bench: %s\n", opened.error().message.c_str());
            return 1;
        }
        // Owned by this block, so the store is destroyed before load_runs reads the same database
        // below.
        std::unique_ptr<ampgain::store::Store> s = std::move(*opened);
        for (const std::string& file : ampgain::store::list_record_files({records}).files) {
            const ampgain::store::ParsedRecord parsed = ampgain::store::read_run_record(file);
            // ok() comes first because value() needs a record that could be read.
            if (!parsed.ok() ||
                s->ingest(parsed.value(), file).status == ampgain::store::IngestStatus::Failed) {
                std::fprintf(stderr, "ampgain_dashboard_bench: cannot store %s\n", file.c_str());
                return 1;
            }
        }
    }
    std::vector<double> storeLoad;
    for (int k = 0; k < repeat; ++k) {
        const Clock::time_point t = Clock::now();
        if (const auto loaded = ampgain::dashboard::load_runs({"", db}, dir); !loaded) {
            std::fprintf(stderr, "ampgain_dashboard_bench: %s\n", loaded.error().message.c_str());
            return 1;
        }
        storeLoad.push_back(seconds_since(t));
    }

    // The fastest pass is the one least disturbed by other work on the machine.
    const auto best = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    std::printf("campaign: %d chips x %d runs (%d records), best of %d\n", plan.chips,
                plan.runsPerChip, plan.chips * plan.runsPerChip, repeat);
    std::printf("read records   %8.3f s\n", best(load));
    std::printf("view           %8.3f s\n", best(view));
    std::printf("render page    %8.3f s\n", best(render));
    std::printf("write page     %8.3f s\n", best(write));
    // The best whole pass, not the sum of the lines above, whose bests may come from different
    // passes. Loads of 0.5 and 0.4 s with views of 0.2 and 0.4 s have bests that add up to 0.6 s,
    // but the best pass takes 0.7 s.
    std::printf("total          %8.3f s   (goal < 2 s)\n", best(total));
    std::printf("runs from SQLite %6.3f s   (instead of reading the records)\n", best(storeLoad));
    std::printf("page size      %8.2f MB  (%zu bytes; goal < 10 MB)\n",
                static_cast<double>(bytes) / 1e6, bytes);
    std::printf("page           %s\n", output.c_str());
    return 0;
}
