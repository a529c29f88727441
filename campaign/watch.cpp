// watch: a test stand's daemon. Every run the DAQ completes in a folder is
// calibrated and stored as calibrate would, the dashboard rewritten if asked.
//
// A run is an ADC file named as ampgain-runlist lists them
// (<time>_korvo<chip>_[qorbe<N>_link<N>_]<tag>_adc.txt) anywhere under the
// folder. It is complete when its writer has closed it (inotify IN_CLOSE_WRITE,
// or IN_MOVED_TO for a file renamed into place) and then neither its size nor
// its modification time changed for the settle time. Files there at the start
// count as closed: they are complete once stable for the settle time. A run
// already stored with its ADC file unchanged (size, time and content hash) is
// not calibrated again, so a restart does only what landed meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "base/console.h"
#include "base/time.h"
#include "campaign/calibrate.h"
#include "campaign/campaign_command.h"
#include "campaign/dashboard_command.h"
#include "campaign/stand.h"
#include "record/run_record.h"

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;

void on_stop_signal(int) {
    gStop = 1;
}

struct WatchOptions {
    CalibrateOptions calibrate;
    std::string dir, dashboard;
    double settleSeconds = 5;
};

struct Candidate {
    bool closed = false;  // the writer closed it since it last changed
    off_t size = -1;
    std::timespec mtime{};
    Clock::time_point since;  // when it was last seen to change
};

struct RunName {
    std::string chip, tag;
};

// Chip and tag from the run's name; none for a file that is not a run.
std::optional<RunName> run_name(const std::string& path) {
    static const std::regex kName("^[0-9]+_korvo([^_]+)_(qorbe[0-9]+_link[0-9]+_)?(.+)_adc\\.txt$");
    std::smatch m;
    const std::string name = fs::path(path).filename().string();
    if (!std::regex_match(name, m, kName)) return std::nullopt;
    return RunName{m[1], m[3]};
}

void log_line(const std::string& text) {
    std::printf("%s %s\n", utc_now().c_str(), escape_control_bytes(text).c_str());
    std::fflush(stdout);
}

class Watcher {
  public:
    explicit Watcher(WatchOptions& o) : o_(o) {}

    Outcome run() {
        if (Result<void> prepared = prepare_calibration(o_.calibrate); !prepared)
            return std::move(prepared).error();
        Result<std::unique_ptr<store::Store>> opened = open_store(o_.calibrate.db, {});
        if (!opened) return std::move(opened).error();
        store_ = std::move(*opened);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            return fail_with(kExitFiles, "cannot watch '%s': %s", o_.dir.c_str(),
                             std::strerror(errno));
        if (Result<void> watched = add_tree(o_.dir); !watched) return watched;

        // SIGINT and SIGTERM wait while the watcher decides what to do and
        // arrive only in ppoll, or while a run is calibrated (which ends first).
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sa.sa_flags = SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        sigset_t stopSignals, open;
        ::sigemptyset(&stopSignals);
        ::sigaddset(&stopSignals, SIGINT);
        ::sigaddset(&stopSignals, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stopSignals, &open);

        log_line("watching " + o_.dir + " into " + o_.calibrate.db);
        Outcome ended;
        while (!gStop && ended.ok()) {
            pollfd p{fd_, POLLIN, 0};
            const timespec tick{0, 200'000'000};
            const int n = ::ppoll(&p, 1, &tick, &open);
            if (n < 0 && errno != EINTR) {
                ended = fail_with(kExitFiles, "cannot watch: %s", std::strerror(errno));
                break;
            }
            if (n > 0) read_events();
            if (gStop) break;
            ::sigprocmask(SIG_SETMASK, &open, nullptr);
            ended = calibrate_completed();
            ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &open, nullptr);
        ::close(fd_);
        if (ended.ok()) {
            log_line("stopped");
            return {};
        }
        // Why it stopped comes before the log's last line.
        print_error(ended.error().message);
        log_line("stopped on an error");
        return Error{"", ended.status()};
    }

  private:
    // Watches `dir` and its subfolders; their runs become candidates.
    Result<void> add_tree(const std::string& dir) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            return fail_with(kExitFiles, "'%s': not a folder", dir.c_str());
        const int wd = ::inotify_add_watch(
            fd_, dir.c_str(),
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
        if (wd < 0)
            return fail_with(kExitFiles, "cannot watch '%s': %s", dir.c_str(),
                             std::strerror(errno));
        dirs_[wd] = dir;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec))
                add_subfolder(it->path().string());
            else
                seen(it->path().string(), true);
        }
        return {};
    }

    // A subfolder that cannot be watched is named, and the others still are.
    void add_subfolder(const std::string& dir) {
        if (const Result<void> added = add_tree(dir); !added) print_error(added.error().message);
    }

    void seen(const std::string& path, bool closed) {
        if (!run_name(path)) return;
        Candidate& c = candidates_[path];
        c.closed = c.closed || closed;
        c.since = Clock::now();
    }

    void read_events() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                const auto dir = dirs_.find(e->wd);
                if (dir == dirs_.end() || e->len == 0) continue;
                const std::string path = dir->second + "/" + e->name;
                if (e->mask & IN_ISDIR) {
                    if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_subfolder(path);
                } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    candidates_.erase(path);
                } else if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                    seen(path, true);
                } else if (e->mask & (IN_MODIFY | IN_CREATE)) {
                    const auto it = candidates_.find(path);
                    if (it != candidates_.end()) it->second.closed = false;
                    seen(path, false);
                }
            }
        }
    }

    // The candidates closed and stable for the settle time, one at a time.
    Outcome calibrate_completed() {
        const auto settle = std::chrono::duration<double>(o_.settleSeconds);
        std::vector<std::string> ready;
        for (auto& [path, c] : candidates_) {
            if (!c.closed) continue;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (st.st_size != c.size || st.st_mtim.tv_sec != c.mtime.tv_sec ||
                st.st_mtim.tv_nsec != c.mtime.tv_nsec) {
                c.size = st.st_size;
                c.mtime = st.st_mtim;
                c.since = Clock::now();
                continue;
            }
            if (Clock::now() - c.since >= settle) ready.push_back(path);
        }
        for (const std::string& path : ready) {
            candidates_.erase(path);
            if (Outcome one = calibrate_one(path); !one) return one;
            if (gStop) break;
        }
        return {};
    }

    Outcome calibrate_one(const std::string& path) {
        // Only runs' names become candidates.
        const auto [chip, tag] = run_name(path).value_or(RunName{});
        const RunLine line = run_line(++count_, chip, tag, path);
        const CalibrateOutcome r = calibrate_runs(o_.calibrate, *store_, {line});
        std::string what;
        if (r.stored > 0) {
            const record::ParsedRecord p = record::read_run_record(line.json);
            what =
                "stored" + (p.ok() && !p.value().verdict.empty() ? ", " + p.value().verdict : "");
        } else if (r.failed > 0) {
            what = "failed: " + (r.messages.empty() ? std::string("?") : r.messages.back());
        } else {
            what = "already stored";
        }
        if (r.judged > 0) what += "; " + std::to_string(r.judged) + " judged against the cuts";
        log_line(chip + " " + tag + " " + path + ": " + what);
        if (r.fileError) return *r.fileError;
        if (r.storeError)
            return Error{"the database refused a record: " + r.storeError->message, kExitStore};
        if (!o_.dashboard.empty() && (r.stored > 0 || r.judged > 0)) {
            DashboardRequest d;
            d.paths = {o_.calibrate.db, o_.dashboard};
            d.limits = o_.calibrate.limits;
            Console console = campaign_console();
            const int s = report_outcome(console, run_dashboard(d, console));
            if (s != 0 && s != kExitSomeRefused) log_line("dashboard not written");
        }
        return {};
    }

    WatchOptions& o_;
    std::unique_ptr<store::Store> store_;
    int fd_ = -1;
    int count_ = 0;
    std::map<int, std::string> dirs_;
    std::map<std::string, Candidate> candidates_;
};

}  // namespace

void add_watch(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "watch",
        "calibrate and store every run as it is completed in a folder (a test stand's daemon: "
        "a run is complete when its writer has closed it and its size and time have not "
        "changed for the settle time); stops cleanly on SIGINT or SIGTERM");
    auto o = std::make_shared<WatchOptions>();
    sub->add_option("DIR", o->dir, "the folder the DAQ writes runs into (and its subfolders)")
        ->required();
    sub->add_option("DB", o->calibrate.db, "SQLite file or postgresql:// connection string")
        ->required();
    sub->add_option("--settle", o->settleSeconds,
                    "seconds a closed run must keep its size and time (default 5)")
        ->check(CLI::Range(0.0, 3600.0));
    sub->add_option("--dashboard", o->dashboard, "keep this dashboard page up to date")
        ->type_name("OUT.html");
    add_calibration_options(sub, o->calibrate);
    commands.push_back({sub, [o] {
                            o->calibrate.quiet = true;
                            Watcher w(*o);
                            return w.run();
                        }});
}

}  // namespace ampgain::campaign
