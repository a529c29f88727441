// The served campaign's figures: a generated campaign of N chips (two runs
// each) stored in SQLite (a file in the work folder, kept for the next run)
// or, given --postgres, in a PostgreSQL database; `ampgain-campaign serve`
// started on it as a child process and asked over loopback. Prints, per size,
// the time to the first answer after start, the median time of each request
// (five tries), and the server's peak memory, beside the targets. Figures
// only, never a test.
//   ampgain_serve_bench [--chips 1000,10000,100000] [--dir DIR] [--postgres CONNINFO
//                       [--no-sqlite]]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/campaign_queries.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "tools/records_gen.h"

#ifndef AMPGAIN_CAMPAIGN_EXE
#error "AMPGAIN_CAMPAIGN_EXE must name ampgain-campaign"
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ampgain;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Stores `chips` chips of two runs each: a generated campaign of 1,000 chips
// repeated under other names and ADC hashes.
bool fill(store::Store& s, int chips) {
    tools::CampaignPlan plan;
    plan.chips = std::min(chips, 1000);
    plan.runsPerChip = 2;
    const std::vector<store::RunRecord> base = tools::generated_campaign(plan);
    // Ingest looks a record's judgement up by its runs, which no index
    // covers: each ingest reads every judgement, so that filling 200,000 runs
    // would take hours. Filling is not what is measured here.
    // Without the index the filling is only slower.
    (void)store::connection_of(s).execute_script(
        "CREATE INDEX IF NOT EXISTS bench_judgements_run_ids ON judgements (run_ids)");
    // Nor is durability: SQLite without a sync per transaction.
    if (s.backend() == store::Backend::SQLite)
        (void)store::connection_of(s).execute_script(  // as the index above
            "PRAGMA synchronous = OFF; PRAGMA cache_size = -524288");
    const int copies = (chips + plan.chips - 1) / plan.chips;
    const auto t = Clock::now();
    std::size_t stored = 0;
    for (int k = 0; k < copies; ++k)
        for (std::size_t i = 0; i < base.size() && stored < static_cast<std::size_t>(chips) * 2;
             ++i) {
            store::RunRecord r = base[i];
            if (k > 0) {
                char text[64];
                std::snprintf(text, sizeof text, "%s-%d", base[i].chip.c_str(), k);
                r.chip = text;
                std::snprintf(text, sizeof text, "%06x%s", k, base[i].adcHash->value.c_str() + 6);
                r.adcHash->value = text;
            }
            if (s.ingest(r, "bench/" + r.chip + ".json").status != store::IngestStatus::Stored) {
                std::fprintf(stderr, "ingest failed at %zu\n", stored);
                return false;
            }
            ++stored;
        }
    std::printf("  stored %zu runs in %.1f s\n", stored, ms_since(t) / 1000);
    return true;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    double startMs = 0;
};

Server start(const std::string& db, const fs::path& dir) {
    Server srv;
    const fs::path out = dir / "serve.out";
    fs::remove(out);
    const auto t = Clock::now();
    std::fflush(stdout);
    srv.pid = fork();
    if (srv.pid == 0) {
        const std::string o = out.string();
        if (!std::freopen(o.c_str(), "w", stdout)) _exit(127);
        execl(AMPGAIN_CAMPAIGN_EXE, AMPGAIN_CAMPAIGN_EXE, "serve", db.c_str(), "--listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 3000 && srv.port == 0; ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line)) {
            const auto colon = line.rfind(':');
            if (colon != std::string::npos && line.find("serving") != std::string::npos)
                srv.port = std::atoi(line.c_str() + colon + 1);
        }
        if (srv.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (srv.port == 0) return srv;
    httplib::Client c("127.0.0.1", srv.port);
    for (int i = 0; i < 3000; ++i) {
        if (auto r = c.Get("/api/v1/summary"); r && r->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    srv.startMs = ms_since(t);
    return srv;
}

long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void stop(Server& s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        int status = 0;
        waitpid(s.pid, &status, 0);
        s.pid = -1;
    }
}

// The median of five tries, in ms; -1 when an answer was not 200.
double timed(httplib::Client& c, const std::string& path) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        auto r = c.Get(path.c_str());
        if (!r || r->status != 200) return -1;
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

void row(const char* what, double ms, double target) {
    std::printf("  %-36s %9.1f ms   (target < %.0f ms)%s\n", what, ms, target,
                ms < 0        ? "  FAILED"
                : ms > target ? "  over"
                              : "");
}

void bench(const std::string& location, const std::string& name, int chips, const fs::path& dir) {
    std::printf("%s, %d chips (%d runs):\n", name.c_str(), chips, 2 * chips);
    {
        Result<std::unique_ptr<store::Store>> opened = store::Store::open(location, {});
        if (!opened) {
            std::printf("  %s\n", opened.error().message.c_str());
            return;
        }
        std::unique_ptr<store::Store> s = std::move(*opened);
        const Result<store::CampaignCounts> read = store::campaign_counts(*s);
        const store::CampaignCounts counts = read ? *read : store::CampaignCounts{};
        if (counts.runs != 2 * chips) {
            if (counts.runs != 0) {
                std::printf("  the database holds %lld runs, not %d: use an empty one\n",
                            static_cast<long long>(counts.runs), 2 * chips);
                return;
            }
            if (!fill(*s, chips)) return;
        }
    }
    Server srv = start(location, dir);
    if (srv.port == 0) {
        std::printf("  the server did not start\n");
        stop(srv);
        return;
    }
    httplib::Client c("127.0.0.1", srv.port);
    c.set_read_timeout(60, 0);
    row("start to first answer", srv.startMs, 300);
    row("first page of chips", timed(c, "/api/v1/chips"), 300);
    row("sorted by median gain, descending", timed(c, "/api/v1/chips?sort=median_gain&order=desc"),
        300);
    row("sorted by noise, page 100", timed(c, "/api/v1/chips?sort=median_noise_mv&page=100"), 300);
    row("filtered: FAIL", timed(c, "/api/v1/chips?verdict=FAIL"), 300);
    row("filtered: name contains '12'", timed(c, "/api/v1/chips?q=12&sort=median_gain"), 300);
    row("one chip", timed(c, "/api/v1/chips/1500"), 300);
    for (const char* q : {"gain", "noise", "enc", "spread"})
        row((std::string("distribution of ") + q).c_str(),
            timed(c, std::string("/api/v1/distributions/") + q), 300);
    row("summary", timed(c, "/api/v1/summary"), 300);
    row("new runs since the latest", timed(c, "/api/v1/events?after=" + std::to_string(2 * chips)),
        300);
    const double mib = static_cast<double>(peak_kib(srv.pid)) / 1024.0;
    std::printf("  %-36s %9.1f MB   (target < 200 MB)%s\n", "server peak memory (VmHWM)", mib,
                mib > 200 ? "  over" : "");
    stop(srv);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1000, 10000, 100000};
    fs::path dir = fs::temp_directory_path() / "ampgain-serve-bench";
    std::string postgres;
    bool sqlite = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--chips" && i + 1 < argc) {
            sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                sizes.push_back(std::atoi(n.c_str()));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--postgres" && i + 1 < argc) {
            postgres = argv[++i];
        } else if (a == "--no-sqlite") {
            sqlite = false;
        } else {
            std::fprintf(stderr,
                         "usage: ampgain_serve_bench [--chips N,N,...] [--dir DIR] "
                         "[--postgres CONNINFO [--no-sqlite]]\n");
            return 2;
        }
    }
    fs::create_directories(dir);
    for (const int n : sizes) {
        if (sqlite)
            bench((dir / ("campaign-" + std::to_string(n) + ".sqlite")).string(), "SQLite", n, dir);
        if (!postgres.empty()) {
            // A schema of the database per size, kept for the next run.
            const std::string schema = "serve_bench_" + std::to_string(n);
            Result<std::unique_ptr<store::SqlConnection>> admin =
                store::open_postgres(postgres, false);
            const Result<void> made =
                admin ? (*admin)->execute_script("CREATE SCHEMA IF NOT EXISTS " + schema)
                      : Result<void>(admin.error());
            const std::string error = made ? std::string() : made.error().message;
            if (!error.empty()) {
                std::printf("PostgreSQL: %s\n", error.c_str());
                continue;
            }
            const std::string location = postgres +
                                         (postgres.find('?') == std::string::npos ? "?" : "&") +
                                         "options=-csearch_path%3D" + schema;
            bench(location, "PostgreSQL", n, dir);
        }
    }
    return 0;
}
