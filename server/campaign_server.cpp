/*
 * Serves a measurement campaign over HTTP: JSON answers read from the database, the page's own
 * assets, report files and, when enabled, uploads of records. create() prepares everything and
 * binds the port, run() then blocks in the listener, and stop() is called from another thread.
 * Handlers run on several threads at once; a reading handler borrows a connection from the pool,
 * while uploads share one writing connection under a mutex. Parameters are checked before a
 * connection is taken, and a failed main read is answered with 503.
 */
#include "server/campaign_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "acceptance/limits.h"
#include "base/console.h"
#include "server/server_assets.h"
#include "server/station_tokens.h"
#include "store/campaign_queries.h"
#include "store/chip_status.h"
#include "store/stand_records.h"
#include "store/store.h"

namespace ampgain::server {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// As strict as the static page's: nothing but the server's own script,
// style and data; no inline code, no frames, no forms.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A missing number becomes null, so the key stays in the answer and a page can tell "not measured"
// from 0.
json opt(const store::OptDouble& d) {
    return d ? json(*d) : json(nullptr);
}
// Here the empty string stands for a missing value and becomes null.
json opt_text(const std::string& s) {
    return s.empty() ? json(nullptr) : json(s);
}

void send_json(httplib::Response& res, int status, const json& j) {
    res.status = status;
    // Names that are not UTF-8 are shown with U+FFFD where the bytes fail.
    res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

// The shape shared by the refusals: the message and, once more, the status, so that the body can
// be understood without the headers.
void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}, {"status", status}});
}

// 503: a read of the database that failed.
void send_unreadable(httplib::Response& res, const Error& error) {
    send_error(res, 503, "the database cannot be read: " + error.message);
}

// A whole number parameter within [low, high]; false after answering 400.
bool int_param(const httplib::Request& req, httplib::Response& res, const char* name,
               std::int64_t fallback, std::int64_t low, std::int64_t high, std::int64_t& out) {
    // Set first, so a caller has the fallback when the parameter is absent. A parameter that is
    // present but empty is refused, since from_chars finds no digits in it.
    out = fallback;
    if (!req.has_param(name)) return true;
    const std::string v = req.get_param_value(name);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Comparing `end` refuses trailing text such as "12x", and `ec` catches a number too large for
    // 64 bits. The caller must return at once on false, as the answer has already been written.
    if (ec != std::errc() || end != v.data() + v.size() || out < low || out > high) {
        send_error(res, 400,
                   std::string("parameter '") + name + "' must be a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high));
        return false;
    }
    return true;
}

bool double_param(const httplib::Request& req, httplib::Response& res, const char* name,
                  std::optional<double>& out) {
    out.reset();
    if (!req.has_param(name)) return true;
    const std::string v = req.get_param_value(name);
    double d = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars also accepts "inf" and "nan", which would make no usable histogram edge, hence
    // the test for a finite number.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) {
        send_error(res, 400, std::string("parameter '") + name + "' must be a number");
        return false;
    }
    out = d;
    return true;
}

// Read-only connections handed to one request at a time.
class StorePool {
  public:
    // Takes no lock: create() fills the pool before the listener can start a handler.
    void add(std::unique_ptr<store::Store> s) { free_.push_back(std::move(s)); }
    // Holds one connection for as long as it lives. The destructor hands it back, so a handler may
    // return early or throw without losing a connection from the pool.
    class Lease {
      public:
        Lease(StorePool& pool, std::unique_ptr<store::Store> s)
            : pool_(pool), store_(std::move(s)) {}
        ~Lease() { pool_.give_back(std::move(store_)); }
        // Two leases on one connection would let two threads use it at the same time and would
        // return it twice.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        store::Store& operator*() { return *store_; }
        store::Store* operator->() { return store_.get(); }

      private:
        StorePool& pool_;
        std::unique_ptr<store::Store> store_;
    };
    Lease take() {
        std::unique_lock lock(mutex_);
        // Blocks until a connection is free. The condition is tested again after each wake-up,
        // because another thread may have taken the connection first.
        ready_.wait(lock, [&] { return !free_.empty(); });
        std::unique_ptr<store::Store> s = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(s));
    }

  private:
    void give_back(std::unique_ptr<store::Store> s) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(s));
        }
        // Notified after the lock is released, so the thread that wakes up does not run straight
        // into a held mutex.
        ready_.notify_one();
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<store::Store>> free_;
};

// The row holds its bad channels as JSON text, which is parsed here so that the answer contains an
// array and not a quoted string. Empty text counts as an empty list.
json chip_row_json(const store::ChipRow& c) {
    return {{"chip", c.chip},
            {"tag", c.tag},
            {"verdict", opt_text(c.verdict)},
            {"runTime", opt_text(c.runTime)},
            {"runId", c.runId},
            {"calibrations", c.calibrations},
            {"badChannels",
             json::parse(c.badChannels.empty() ? "[]" : c.badChannels, nullptr, false, true)},
            {"medianGain", opt(c.medianGain)},
            {"medianNoiseMv", opt(c.medianNoiseMv)},
            {"medianEncElectrons", opt(c.medianEncElectrons)},
            {"robustSigma", opt(c.robustSigma)},
            {"measurement", c.measurement},
            {"disposition", opt_text(c.disposition)}};
}

json run_row_json(const store::RunRow& r) {
    return {{"id", r.id},
            {"chip", r.chip},
            {"tag", r.tag},
            {"verdict", opt_text(r.verdict)},
            {"runTime", opt_text(r.runTime)},
            {"ingestedAt", r.ingestedAt},
            {"station", opt_text(r.station)},
            {"medianGain", opt(r.medianGain)},
            {"medianNoiseMv", opt(r.medianNoiseMv)},
            {"medianEncElectrons", opt(r.medianEncElectrons)},
            {"robustSigma", opt(r.robustSigma)}};
}

json status_json(const store::ChipStatus& s) {
    json channels = json::array();
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        // A channel's number is its place in the vector. `pass` has three states: true, false, and
        // null when the channel was not judged.
        const store::ChannelStatus& c = s.channels[i];
        channels.push_back({{"channel", static_cast<int>(i)},
                            {"measured", c.measured},
                            {"runId", c.runId},
                            {"tag", c.tag},
                            {"gain", opt(c.gain)},
                            {"gainError", opt(c.gainError)},
                            {"noiseMv", opt(c.noiseMv)},
                            {"encElectrons", opt(c.encElectrons)},
                            {"pass", c.pass ? json(*c.pass) : json(nullptr)},
                            {"reasons", c.reasons}});
    }
    return {{"measurement", s.measurement},
            {"verdict", opt_text(s.verdict)},
            {"reasons", s.reasons},
            {"badChannels", s.badChannels},
            {"runIds", s.runIds},
            {"runTime", opt_text(s.runTime)},
            {"medianGain", opt(s.medianGain)},
            {"gainSpreadPercent", opt(s.gainSpreadPercent)},
            {"calibrations", s.calibrations},
            {"channels", channels}};
}

json judgement_json(const store::Judgement& j) {
    return {{"id", j.id},
            {"measurement", j.measurement},
            {"runIds", j.runIds},
            {"verdict", j.verdict},
            {"reasons", j.reasons},
            {"badChannels", j.badChannels},
            {"limitsPath", opt_text(j.limitsPath)},
            {"judgedAt", j.judgedAt},
            {"judgedBy", j.judgedBy}};
}

json disposition_json(const store::Disposition& d) {
    return {{"id", d.id},
            {"decision", d.decision},
            {"reason", d.reason},
            {"decidedBy", d.decidedBy},
            {"decidedAt", d.decidedAt},
            {"verdict", opt_text(d.verdict)}};
}

// The chip's verdict as a page shows it (and status): the latest judgement of
// its measurement's runs, else the measurement's own; with the latest
// disposition.
struct ShownVerdict {
    // Empty when the runs gave no status; no judgement is looked up in that case.
    std::optional<store::ChipStatus> status;
    // Chosen from `judgements` below, so that vector must stay unchanged while the pointer is in
    // use. Null means that the status's own verdict is the one to show.
    const store::Judgement* judgement = nullptr;
    std::vector<store::Judgement> judgements;
    std::vector<store::Disposition> dispositions;
};

// The limit lines of one configuration.
json limits_json(const acceptance::Limits& limits, int idetConfig, const std::string& note) {
    // A limit that is not set leaves its key out, and the page then has no line to draw for it.
    // The note is sent in either case.
    const acceptance::ConfigLimits& c = limits.for_config(idetConfig);
    json j = {{"note", note}};
    if (c.channel.gainMvPerFc) {
        j["gainLow"] = c.channel.gainMvPerFc->low;
        j["gainHigh"] = c.channel.gainMvPerFc->high;
    }
    if (c.chip.medianGainMvPerFc) {
        j["chipGainLow"] = c.chip.medianGainMvPerFc->low;
        j["chipGainHigh"] = c.chip.medianGainMvPerFc->high;
    }
    if (c.channel.maxEncElectrons) j["encMax"] = *c.channel.maxEncElectrons;
    if (c.chip.maxGainSpreadPercent) j["spreadMaxPercent"] = *c.chip.maxGainSpreadPercent;
    return j;
}

bool has_suffix(const std::string& s, const std::string& suffix) {
    // The length is compared first, because the subtraction would wrap around for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The state behind the server, shared by the handler threads. What create() fills in stays
// unchanged while requests are answered; the writer is used under writeMutex, and the two limits
// caches under limitsMutex.
struct CampaignServer::Impl {
    ServeOptions options;
    std::unique_ptr<httplib::Server> http;
    StorePool pool;
    // Makes uploads take turns, from the token lookup to the stored record.
    std::mutex writeMutex;
    std::unique_ptr<store::Store> writer;  // uploads only
    fs::path reportsRoot;                  // canonical; empty when none
    // The port actually bound, which differs from options.port when that is 0.
    int port = 0;
    // Atomic because run() and stop() exchange them between two threads.
    std::atomic<bool> stopRequested{false}, finished{false};

    // Guards limitsCache and recordLimits.
    std::mutex limitsMutex;
    std::map<std::string, std::optional<acceptance::Limits>> limitsCache;  // path + hash
    // Set when the server was given a limits file. It then takes the place of the file a run names
    // when cuts are drawn, but cachedLimits does not look at it.
    std::optional<acceptance::Limits> explicitLimits;
    // Failures are kept as well as successes, so a file that could not be read is not tried again
    // for the life of the server.
    std::map<std::string, Result<acceptance::Limits>> recordLimits;
    // The limits each record was judged with, read once per file and hash.
    store::LimitsSource cachedLimits = [this](const store::RunRecord& r) {
        // Path and hash together form the key, so a file that changed between two judgements gets
        // two entries. Records without limits share the empty key.
        const std::string key =
            r.limits ? r.limits->path + '\n' + r.limits->hash.value : std::string();
        // Held while the file is read, so that two requests for the same limits do not both read
        // it.
        std::lock_guard lock(limitsMutex);
        auto it = recordLimits.find(key);
        if (it == recordLimits.end())
            it = recordLimits.emplace(key, acceptance::limits_of_record(r)).first;
        return it->second;
    };

    // --- the answers -----------------------------------------------------------

    void summary(const httplib::Request&, httplib::Response& res) {
        // The lease lasts until the handler returns, which includes the building of the answer.
        auto s = pool.take();
        const Result<store::CampaignCounts> counts = store::campaign_counts(*s);
        if (!counts) return send_unreadable(res, counts.error());
        const store::CampaignCounts& c = *counts;
        // An empty verdict cannot serve as a readable key and is counted under "none".
        json verdicts = json::object();
        for (const auto& [v, n] : c.verdicts)
            verdicts[v.empty() ? "none" : v] = n;
        // Besides the counts, this tells a page what it may ask for: the sort keys are the ones
        // chips() accepts, and the quantities are named as the store lists them.
        send_json(res, 200,
                  {{"api", 1},
                   {"backend", s->backend() == store::Backend::SQLite ? "sqlite" : "postgresql"},
                   {"schema", s->schema_version()},
                   {"chips", c.chips},
                   {"runs", c.runs},
                   {"failedRuns", c.failedRuns},
                   {"latestRunId", c.latestRunId},
                   {"latestIngest", opt_text(c.latestIngest)},
                   {"verdicts", verdicts},
                   {"sortKeys", store::chip_sort_keys()},
                   {"quantities",
                    [] {
                        json q = json::array();
                        for (const auto& x : store::chip_quantities())
                            q.push_back({{"name", x.name}, {"label", x.label}, {"unit", x.unit}});
                        return q;
                    }()},
                   {"pollSeconds", options.pollSeconds},
                   {"uploads", options.allowUpload}});
    }

    void chips(const httplib::Request& req, httplib::Response& res) {
        store::ChipFilter f;
        // int_param() has answered already when it returns false, and || stops at the first bad
        // parameter, so one answer is written.
        if (!int_param(req, res, "page", 1, 1, 100000000, f.page) ||
            !int_param(req, res, "per_page", 50, 1, 500, f.perPage))
            return;
        f.verdict = req.get_param_value("verdict");
        static const std::set<std::string> verdicts = {"", "PASS", "FAIL", "INCOMPLETE", "NONE"};
        // The empty string, which is also what a missing parameter gives, is in the set and is
        // accepted.
        if (!verdicts.count(f.verdict))
            return send_error(res, 400,
                              "parameter 'verdict' must be PASS, FAIL, INCOMPLETE or NONE");
        f.text = req.get_param_value("q");
        if (f.text.size() > 256) return send_error(res, 400, "parameter 'q' is too long");
        // Without the parameter the filter's own default stays. It goes through the same check
        // below, so that default has to be one of the sort keys.
        if (req.has_param("sort")) f.sort = req.get_param_value("sort");
        const auto& keys = store::chip_sort_keys();
        if (std::find(keys.begin(), keys.end(), f.sort) == keys.end())
            return send_error(res, 400, "parameter 'sort' must be one of the summary's sortKeys");
        const std::string order = req.get_param_value("order");
        if (order != "" && order != "asc" && order != "desc")
            return send_error(res, 400, "parameter 'order' must be asc or desc");
        // A missing order counts as ascending.
        f.descending = order == "desc";
        auto s = pool.take();
        const Result<store::ChipPage> read = store::chip_page(*s, f);
        if (!read) return send_unreadable(res, read.error());
        const store::ChipPage& page = *read;
        json rows = json::array();
        for (const store::ChipRow& c : page.rows)
            rows.push_back(chip_row_json(c));
        // The number of pages is rounded up: 101 chips at 50 per page give (101 + 49) / 50 = 3,
        // and no chips give 49 / 50 = 0.
        send_json(res, 200,
                  {{"total", page.total},
                   {"page", f.page},
                   {"perPage", f.perPage},
                   {"pages", (page.total + f.perPage - 1) / f.perPage},
                   {"sort", f.sort},
                   {"order", f.descending ? "desc" : "asc"},
                   {"chips", rows}});
    }

    // Finds the cuts to draw for a run: the server's own limits file if there is one, else the
    // file the run was judged with. `note` is set on each path, so the page can say where the cuts
    // come from or why there are none.
    std::optional<acceptance::Limits> limits_for(const store::RunRecord& r, std::string& note) {
        if (explicitLimits) {
            note = "cuts from " + options.limitsFile;
            return explicitLimits;
        }
        if (!r.limits || r.limits->path.empty()) {
            note = "no cuts drawn: the run names no limits file";
            return std::nullopt;
        }
        std::lock_guard lock(limitsMutex);
        // Built like the key in cachedLimits, but this cache is a separate one and keeps an empty
        // optional where the file did not match.
        const std::string key = r.limits->path + '\n' + r.limits->hash.value;
        auto it = limitsCache.find(key);
        if (it == limitsCache.end()) {
            std::optional<acceptance::Limits> got;
            // The file is read as it is now and counts only if its hash equals the recorded one.
            // Cuts from an edited file would not be those the chip was judged by.
            if (Result<acceptance::Limits> l = acceptance::read_limits(r.limits->path);
                l && l->hash == r.limits->hash.value)
                got = std::move(*l);
            // A miss is stored too, so restoring the file later has no effect on a server that is
            // already running.
            it = limitsCache.emplace(key, got).first;
        }
        note = it->second ? "cuts from " + r.limits->path
                          : "no cuts drawn: " + r.limits->path +
                                " is not here as it was when the chip was judged";
        return it->second;
    }

    ShownVerdict shown_verdict(store::Store& st, const std::vector<store::StoredRun>& runs,
                               const std::string& chip) {
        ShownVerdict v;
        // The statuses are worked out from the runs with the limits recorded for them; the first
        // one is taken as the chip's.
        const auto statuses = store::chip_statuses(runs, cachedLimits);
        if (!statuses.empty()) v.status = statuses.front();
        // Unreadable, the judgements and dispositions show as none.
        if (Result<std::vector<store::Judgement>> j = store::load_judgements(st, chip); j)
            v.judgements = std::move(*j);
        if (Result<std::vector<store::Disposition>> d = store::load_dispositions(st, chip); d)
            v.dispositions = std::move(*d);
        // Looked up by the run ids of the shown status, so a judgement of other runs does not
        // replace its verdict.
        if (v.status) v.judgement = store::latest_judgement(v.judgements, v.status->runIds);
        return v;
    }

    json report_links(const std::string& source) {
        json links = json::array();
        // Without a reports folder there is no route that could deliver the file, so no link is
        // offered.
        if (reportsRoot.empty() || !has_suffix(source, ".json")) return links;
        // The PDF is expected next to the record under the same name: "a/gain.json" becomes
        // "a/gain.pdf", with 5 characters cut off.
        const std::string pdf = source.substr(0, source.size() - 5) + ".pdf";
        std::error_code ec;
        // Links are resolved here, and reportsRoot is canonical too; the comparison of the two
        // paths below would mean nothing otherwise.
        const fs::path p = fs::weakly_canonical(pdf, ec);
        if (ec || !fs::is_regular_file(p, ec)) return links;
        const fs::path rel = p.lexically_relative(reportsRoot);
        // A path that climbs out of the folder starts with "..". With the root /data/reports,
        // /data/reports/a/b.pdf gives "a/b.pdf" and the link /reports/a/b.pdf, while
        // /data/other/b.pdf gives "../other/b.pdf" and no link.
        if (rel.empty() || *rel.begin() == "..") return links;
        links.push_back({{"kind", "pdf"}, {"href", "/reports/" + rel.generic_string()}});
        return links;
    }

    void chip(const httplib::Request& req, httplib::Response& res) {
        // The part of the path captured by the route's pattern.
        const std::string name = req.matches[1];
        auto s = pool.take();
        store::LoadOptions lo;
        lo.chip = name;
        const Result<std::vector<store::StoredRun>> read = store::load_runs(*s, lo);
        if (!read) return send_unreadable(res, read.error());
        const std::vector<store::StoredRun>& runs = *read;
        // A chip is known through its runs, so an empty list means an unknown name. The code below
        // relies on at least one run being there.
        if (runs.empty()) return send_error(res, 404, "no chip of that name in the campaign");
        // Unreadable, the runs show without their stations.
        Result<std::map<std::int64_t, std::string>> readStations = store::run_stations(*s, name);
        const std::map<std::int64_t, std::string> stations =
            readStations ? std::move(*readStations) : std::map<std::int64_t, std::string>{};

        const ShownVerdict v = shown_verdict(*s, runs, name);
        json status = v.status ? status_json(*v.status) : json(nullptr);
        // A judgement is looked up only when there is a status, so `status` is an object here and
        // not null. Verdict, reasons and bad channels are replaced; the medians and the channels
        // stay as computed from the runs.
        if (v.judgement) {
            status["verdict"] = v.judgement->verdict;
            status["reasons"] = v.judgement->reasons;
            status["badChannels"] = v.judgement->badChannels;
            // Sent when the verdict comes from a judgement made by something other than
            // "calibrate", so the page can show who judged and when.
            if (v.judgement->judgedBy != "calibrate")
                status["judgedAgain"] = judgement_json(*v.judgement);
        }
        json judgements = json::array(), dispositions = json::array();
        for (const store::Judgement& j : v.judgements)
            judgements.push_back(judgement_json(j));
        for (const store::Disposition& d : v.dispositions)
            dispositions.push_back(disposition_json(d));
        json out = {{"chip", name},
                    {"status", status},
                    {"judgements", judgements},
                    {"dispositions", dispositions}};
        json jr = json::array();
        // The newest runs first, at most 200 of them.
        const std::size_t first = runs.size() > 200 ? runs.size() - 200 : 0;
        // Counts down from the end of the list. With 250 runs `first` is 50, and i goes from 249
        // to 50. The decrement sits in the condition so that the unsigned index can reach 0 and
        // stop there.
        for (std::size_t i = runs.size(); i-- > first;) {
            const store::StoredRun& sr = runs[i];
            const store::RunRecord& r = sr.record;
            json channels = json::array();
            for (const store::ChannelRecord& c : r.channels)
                channels.push_back({{"channel", c.channel},
                                    {"status", c.status},
                                    {"gain", opt(c.gain)},
                                    {"gainError", opt(c.gainError)},
                                    {"noiseMv", opt(c.noiseMv)},
                                    {"encElectrons", opt(c.encElectrons)},
                                    {"pass", c.pass ? json(*c.pass) : json(nullptr)},
                                    {"reasons", c.reasons},
                                    {"flags", c.flags}});
            // Looked up by run id; a run without an entry gets null.
            const auto station = stations.find(sr.id);
            jr.push_back(
                {{"id", sr.id},
                 {"tag", r.tag},
                 {"config", r.config},
                 {"verdict", opt_text(r.verdict)},
                 {"verdictReasons", r.verdictReasons},
                 {"badChannels", r.badChannels},
                 {"runTime", opt_text(r.runTime)},
                 {"ingestedAt", sr.ingestedAt},
                 {"station", station == stations.end() ? json(nullptr) : json(station->second)},
                 {"medianGain", opt(r.summary.medianGain)},
                 {"robustSigma", opt(r.summary.robustSigma)},
                 {"medianNoiseMv", opt(r.summary.medianNoiseMv)},
                 {"medianEncElectrons", opt(r.summary.medianEncElectrons)},
                 {"reports", report_links(sr.source)},
                 {"channels", channels}});
        }
        out["runs"] = jr;
        json history = json::array();
        // The history covers the whole list of runs, not just the 200 sent above.
        for (const store::HistoryEntry& h : store::chip_history(runs, 0.0)) {
            // Runs that had nothing to be compared with, or that changed nothing, are left out, so
            // the history may be shorter than the list of runs.
            if (!h.compared || h.changes.empty()) continue;
            json changes = json::array();
            for (const store::ChannelChange& c : h.changes)
                changes.push_back(
                    {{"channel", c.channel},
                     {"previousRunId", c.previous ? json(c.previous->id) : json(nullptr)},
                     {"gainBefore", opt(c.gainBefore)},
                     {"gainAfter", opt(c.gainAfter)},
                     {"changePercent", opt(c.changePercent)},
                     {"passBefore", c.passBefore ? json(*c.passBefore) : json(nullptr)},
                     {"passAfter", c.passAfter ? json(*c.passAfter) : json(nullptr)},
                     {"text", store::change_text(c)}});
            history.push_back(
                {{"runId", h.run->id}, {"tag", h.run->record.tag}, {"changes", changes}});
        }
        out["history"] = history;
        std::string note;
        // The last run decides which limits are drawn, and its configuration decides which part of
        // them.
        const store::RunRecord& latest = runs.back().record;
        if (const auto l = limits_for(latest, note))
            out["limits"] = limits_json(*l, latest.idetConfig, note);
        else
            out["limits"] = {{"note", note}};
        send_json(res, 200, out);
    }

    void runs(const httplib::Request& req, httplib::Response& res) {
        std::int64_t after = 0, limit = 0;
        // The defaults give the first 50 runs; a client moves on by sending a larger `after`.
        if (!int_param(req, res, "after", 0, 0, INT64_MAX, after) ||
            !int_param(req, res, "limit", 50, 1, 1000, limit))
            return;
        auto s = pool.take();
        const Result<std::vector<store::RunRow>> read =
            store::list_runs(*s, req.get_param_value("chip"), after, limit);
        if (!read) return send_unreadable(res, read.error());
        const std::vector<store::RunRow>& rows = *read;
        json j = json::array();
        for (const auto& r : rows)
            j.push_back(run_row_json(r));
        send_json(res, 200, {{"runs", j}});
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        std::int64_t after = 0, afterDisposition = 0;
        // Two positions, as runs and dispositions are numbered separately.
        if (!int_param(req, res, "after", 0, 0, INT64_MAX, after) ||
            !int_param(req, res, "after_disposition", 0, 0, INT64_MAX, afterDisposition))
            return;
        auto s = pool.take();
        const Result<std::vector<store::RunRow>> read = store::list_runs(*s, "", after, 100);
        if (!read) return send_unreadable(res, read.error());
        const std::vector<store::RunRow>& rows = *read;
        json j = json::array();
        for (const auto& r : rows)
            j.push_back(run_row_json(r));
        // Asked by every open page every few seconds: no counting here.
        std::int64_t latest = after;
        // Starts from the client's own position, so an answer without runs returns the same number
        // and the next poll continues from there. Taking the maximum makes the order of the rows
        // irrelevant.
        for (const auto& r : rows)
            latest = std::max(latest, r.id);
        json out = {{"latestRunId", latest}, {"runs", j}};
        // Dispositions, where the database keeps them: every column as given.
        const store::SqlResult d = store::dispositions_after(*s, afterDisposition);
        if (!d) return send_unreadable(res, d.error());
        // No columns means that this database keeps no dispositions. The key is then left out,
        // which differs from an empty array, "none since then".
        if (!d->columns.empty()) {
            json dj = json::array();
            for (const auto& row : d->rows) {
                json o = json::object();
                // Each value keeps its database type in the answer, and NULL becomes null. Both
                // lengths bound the loop, so a row and the column list need not match.
                for (std::size_t k = 0; k < row.size() && k < d->columns.size(); ++k)
                    std::visit(
                        [&](const auto& v) {
                            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                                o[d->columns[k]] = nullptr;
                            else
                                o[d->columns[k]] = v;
                        },
                        row[k]);
                dj.push_back(o);
            }
            out["dispositions"] = dj;
        }
        send_json(res, 200, out);
    }

    void distribution(const httplib::Request& req, httplib::Response& res) {
        // An unknown quantity is a missing resource and gives 404; bad parameters of a known one
        // give 400.
        const store::Quantity* q = store::find_quantity(req.matches[1]);
        if (!q) return send_error(res, 404, "no such quantity; the summary lists them");
        std::int64_t bins = 0;
        // An edge that is not given stays empty and is passed on that way, so chip_histogram()
        // sees which ones the client chose.
        std::optional<double> low, high;
        if (!int_param(req, res, "bins", 40, 1, 200, bins) || !double_param(req, res, "low", low) ||
            !double_param(req, res, "high", high))
            return;
        // Tested when both edges are given. Equal edges are refused too, since the bins would have
        // no width.
        if (low && high && !(*high > *low))
            return send_error(res, 400, "'high' must be above 'low'");
        auto s = pool.take();
        const Result<store::Histogram> read =
            store::chip_histogram(*s, *q, static_cast<int>(bins), low, high);
        if (!read) return send_unreadable(res, read.error());
        const store::Histogram& h = *read;
        send_json(res, 200,
                  {{"quantity", q->name},
                   {"label", q->label},
                   {"unit", q->unit},
                   {"low", h.low},
                   {"high", h.high},
                   {"width", h.width},
                   {"counts", h.counts},
                   {"underflow", h.underflow},
                   {"overflow", h.overflow},
                   {"missing", h.missing},
                   {"entries", h.entries}});
    }

    void stations(const httplib::Request&, httplib::Response& res) {
        auto s = pool.take();
        const Result<std::vector<store::StationCount>> st = store::list_stations(*s);
        if (!st) return send_unreadable(res, st.error());
        json j = json::array();
        for (const auto& x : *st)
            j.push_back({{"station", x.station}, {"runs", x.runs}, {"chips", x.chips}});
        send_json(res, 200, {{"stations", j}});
    }

    void compare(const httplib::Request& req, httplib::Response& res) {
        const std::string a = req.get_param_value("a"), b = req.get_param_value("b");
        // A station compared with itself is refused along with missing names.
        if (a.empty() || b.empty() || a == b)
            return send_error(res, 400, "parameters 'a' and 'b' must name two stations");
        std::int64_t limit = 0;
        if (!int_param(req, res, "limit", 2000, 1, 100000, limit)) return;
        auto s = pool.take();
        const Result<store::StationComparison> read = store::compare_stations(*s, a, b, limit);
        if (!read) return send_unreadable(res, read.error());
        const store::StationComparison& c = *read;
        json chips = json::array();
        double sum = 0, sum2 = 0;
        int n = 0;
        for (const auto& p : c.chips) {
            json ratio = nullptr;
            // The ratio needs both gains and a positive divisor. Other chips are still listed,
            // with a null ratio, but do not enter the sums.
            if (p.gainA && p.gainB && *p.gainA > 0) {
                const double r = *p.gainB / *p.gainA;
                ratio = r;
                sum += r;
                sum2 += r * r;
                ++n;
            }
            chips.push_back({{"chip", p.chip},
                             {"runA", p.runA},
                             {"runB", p.runB},
                             {"gainA", opt(p.gainA)},
                             {"gainB", opt(p.gainB)},
                             {"ratio", ratio}});
        }
        json chipRatio = {{"n", n}};
        // `mean` needs at least one ratio and `sd` at least two; where there are too few the key
        // is left out.
        if (n > 0) {
            const double mean = sum / n;
            chipRatio["mean"] = mean;
            // The sample deviation from the two running sums. Ratios of 1.0 and 1.2 give a sum of
            // 2.2 and squares of 2.44, so (2.44 - 2 * 1.21) / 1 = 0.02 and sd is about 0.141. For
            // nearly equal ratios rounding can push the difference just below 0, and the max keeps
            // the root from becoming NaN.
            if (n > 1)
                chipRatio["sd"] = std::sqrt(std::max(0.0, (sum2 - n * mean * mean) / (n - 1)));
        }
        send_json(res, 200,
                  {{"a", a},
                   {"b", b},
                   {"pairs", c.pairs},
                   {"chips", chips},
                   {"chipRatio", chipRatio},
                   {"channelRatio",
                    {{"n", c.channelPairs},
                     {"mean", opt(c.channelRatioMean)},
                     {"sd", opt(c.channelRatioSd)}}}});
    }

    void trends(const httplib::Request&, httplib::Response& res) {
        auto s = pool.take();
        const Result<std::vector<store::TrendPoint>> t = store::daily_trends(*s);
        if (!t) return send_unreadable(res, t.error());
        json j = json::array();
        for (const auto& p : *t)
            j.push_back({{"station", p.station},
                         {"day", p.day},
                         {"runs", p.runs},
                         {"medianGain", opt(p.medianGain)},
                         {"medianNoiseMv", opt(p.medianNoiseMv)}});
        json out = {{"days", j}};
        // Cuts accompany the trends only when the server has a limits file of its own, and they
        // are the TPC ones.
        if (explicitLimits) out["limits"] = limits_json(*explicitLimits, kTpc, "");
        send_json(res, 200, out);
    }

    void upload(const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        // rfind with position 0 looks at the start of the string only, which makes it a test for
        // the prefix.
        if (auth.rfind("Bearer ", 0) != 0) {
            res.set_header("WWW-Authenticate", "Bearer");
            return send_error(res, 401,
                              "an upload needs a station's token (Authorization: Bearer)");
        }
        const std::string station = req.get_param_value("station");
        if (!valid_station_name(station))
            return send_error(res, 400, "parameter 'station' must name the uploading station");
        const std::string ctype = req.get_header_value("Content-Type");
        // A prefix test as well, so "application/json; charset=utf-8" is accepted.
        if (ctype.rfind("application/json", 0) != 0)
            return send_error(res, 415, "a record is sent as application/json");
        // Taken after the checks that need no database, and held to the end: the token lookup and
        // the ingest use the same connection.
        std::lock_guard lock(writeMutex);
        // "Bearer " is 7 characters long; what follows is the token. The lookup is made with its
        // hash, not with the token itself.
        const Result<store::TokenLookup> found =
            store::find_station_token(*writer, token_hash(auth.substr(7)));
        if (!found) return send_unreadable(res, found.error());
        const store::TokenLookup& t = *found;
        if (t.state == store::TokenState::Unknown) {
            res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return send_error(res, 401, "unknown token");
        }
        if (t.state == store::TokenState::Revoked) {
            res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return send_error(res, 401, "the token was revoked");
        }
        // A known token is tied to one station. Using it under another station's name is 403,
        // while an unknown or revoked token is 401.
        if (t.station != station) return send_error(res, 403, "the token is not this station's");
        // A body that does not parse as a run record is refused with 422 before anything is
        // written.
        const store::ParsedRecord p = store::parse_run_record(req.body, "the uploaded record");
        if (!p.ok()) return send_error(res, 422, p.error().message);
        const store::IngestResult r = writer->ingest(p.value(), store::upload_source(station));
        if (r.error) return send_error(res, 503, "the record was not stored: " + r.error->message);
        // 201 when the record was newly stored, 200 when the ingest succeeded without storing it.
        // Both carry the run's id, so a client that sends a record again still learns where it is.
        send_json(res, r.status == store::IngestStatus::Stored ? 201 : 200,
                  {{"runId", r.runId},
                   {"stored", r.status == store::IngestStatus::Stored},
                   {"station", station}});
    }

    // A report file below the reports folder: no '..', no link on the way.
    void report(const httplib::Request& req, httplib::Response& res) {
        if (reportsRoot.empty()) return send_error(res, 404, "no report files are served");
        const std::string rest = req.matches[1];
        const fs::path rel(rest);
        // A NUL would cut the name short when it is passed to the system as a C string, and
        // appending an absolute path would replace the reports folder instead of extending it.
        if (rest.empty() || rest.find('\0') != std::string::npos || rel.is_absolute())
            return send_error(res, 404, "no such report file");
        // An empty part comes from a trailing slash, which names a folder and not a file.
        for (const fs::path& part : rel)
            if (part == ".." || part == "." || part.empty())
                return send_error(res, 404, "no such report file");
        const std::string ext = rel.extension().string();
        const char* type = ext == ".pdf"   ? "application/pdf"
                           : ext == ".png" ? "image/png"
                                           : nullptr;
        if (!type) return send_error(res, 404, "only the reports' PDF and PNG files are served");
        fs::path at = reportsRoot;
        // Walks down from the reports folder and looks at each part with lstat, which does not
        // follow links. The O_NOFOLLOW below covers the last part only, so links among the folders
        // have to be found here.
        for (const fs::path& part : rel) {
            at /= part;
            struct stat st {};
            if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                return send_error(res, 404, "no such report file");
        }
        const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return send_error(res, 404, "no such report file");
        struct stat st {};
        // Asked of the open descriptor, so type and size belong to the very file that is read. 256
        // << 20 is 268435456 bytes; the file is held in memory whole, and a larger one is refused.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (256 << 20)) {
            ::close(fd);
            return send_error(res, 404, "no such report file");
        }
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        // One read may deliver less than was asked for, so the loop goes on until the buffer is
        // full. An error or an early end leaves `got` short, and the answer is then 500 instead of
        // a truncated file.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got != bytes.size()) return send_error(res, 500, "the report file cannot be read");
        res.set_content(bytes, type);
    }

    void routes() {
        httplib::Server& s = *http;
        // Default headers, so they need not be repeated in the handlers.
        s.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Frame-Options", "DENY"},
                               {"Cache-Control", "no-store"}});
        s.set_read_timeout(options.timeoutSeconds, 0);
        s.set_write_timeout(options.timeoutSeconds, 0);
        s.set_keep_alive_timeout(5);
        s.set_payload_max_length(options.maxBodyBytes);
        // Computed as in create(), which opens as many pooled connections as there are threads. A
        // handler takes one lease at most, so a thread does not have to wait for a connection.
        const int threads = std::max(1, options.connections);
        s.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<std::size_t>(threads));
        };
        // Called for error answers in general, including those from the handlers above. A body
        // that is already there is left alone; otherwise the specific message would be lost.
        s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            const char* what = res.status == 404   ? "no such resource"
                               : res.status == 413 ? "the request body is too large"
                               : res.status == 405 ? "method not allowed"
                                                   : "the request cannot be answered";
            send_error(res, res.status, what);
        });
        // Catches what escapes from a handler. The details go to the server's error stream, and
        // the client is told no more than "internal error". Path and text are escaped so that
        // control bytes in them cannot break up the log line.
        s.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
                std::string what = "unknown exception";
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    what = x.what();
                } catch (...) {
                }
                std::fprintf(stderr, "ampgain-campaign: internal error answering %s: %s\n",
                             escape_control_bytes(req.path).c_str(),
                             escape_control_bytes(what).c_str());
                send_error(res, 500, "internal error");
            });
        // Browsers ask for this by themselves; an empty 204 answers them without an error.
        s.Get("/favicon.ico",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Turns a member function into a handler. The lambda holds a plain `this`, which works
        // because the Impl owns the HTTP server and so outlives its routes.
        auto bind = [this](void (Impl::*f)(const httplib::Request&, httplib::Response&)) {
            return [this, f](const httplib::Request& q, httplib::Response& r) { (this->*f)(q, r); };
        };
        // Captures a view, not a copy, so the asset's bytes must exist for as long as the server
        // does. They are copied into a string for each answer.
        auto asset = [](std::string_view body, const char* type) {
            return [body, type](const httplib::Request&, httplib::Response& r) {
                r.set_content(std::string(body), type);
            };
        };
        s.Get("/", asset(kServerHtml, "text/html; charset=utf-8"));
        s.Get("/app.js", asset(kServerJs, "text/javascript; charset=utf-8"));
        s.Get("/app.css", asset(kServerCss, "text/css; charset=utf-8"));
        s.Get("/plot.js", asset(kPlotJs, "text/javascript; charset=utf-8"));
        s.Get("/plot.css", asset(kPlotCss, "text/css; charset=utf-8"));
        s.Get("/api/v1/summary", bind(&Impl::summary));
        s.Get("/api/v1/chips", bind(&Impl::chips));
        // A pattern has to match the whole path, so "/api/v1/chips" without a name still goes to
        // the list. ".+" also lets a chip's name contain a slash.
        s.Get(R"(/api/v1/chips/(.+))", bind(&Impl::chip));
        s.Get("/api/v1/runs", bind(&Impl::runs));
        s.Get("/api/v1/events", bind(&Impl::events));
        s.Get(R"(/api/v1/distributions/([a-z_]+))", bind(&Impl::distribution));
        s.Get("/api/v1/stations", bind(&Impl::stations));
        s.Get("/api/v1/stations/compare", bind(&Impl::compare));
        s.Get("/api/v1/trends", bind(&Impl::trends));
        s.Get(R"(/reports/(.+))", bind(&Impl::report));
        // upload() uses `writer` without a check, and create() opens it under this same option.
        // The route and the connection have to stay tied together.
        if (options.allowUpload) {
            s.Post("/api/v1/records", bind(&Impl::upload));
        } else {
            // Registered all the same, so that a client learns that uploads are switched off
            // instead of getting a bare 404.
            s.Post("/api/v1/records", [](const httplib::Request&, httplib::Response& res) {
                send_error(res, 405, "this server is read-only: uploads are not enabled");
            });
        }
    }
};

CampaignServer::CampaignServer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the destructor of its unique_ptr requires.
CampaignServer::~CampaignServer() = default;

Result<void> parse_listen(const std::string& text, ServeOptions& o) {
    // Searched from the end, because an IPv6 host contains colons itself: "[::1]:8080" gives the
    // host "::1" and the port 8080. Text without a host, such as ":8080", is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("--listen takes HOST:PORT");
    std::string host = text.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string p = text.substr(colon + 1);
    int port = -1;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // Port 0 is allowed; create() then lets the system choose a free one.
    if (ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535)
        return Error{"--listen: '" + p + "' is not a port number"};
    // Written after the checks, so `o` is unchanged when the text is refused.
    o.host = host;
    o.port = port;
    return {};
}

Result<std::unique_ptr<CampaignServer>> CampaignServer::create(const ServeOptions& options) {
    std::unique_ptr<CampaignServer> server(new CampaignServer());
    Impl& m = *server->impl_;
    m.options = options;
    // One connection for each handler thread, opened up front, so a database that cannot be opened
    // stops the start and not the first request. On any failure below, `server` is destroyed
    // together with what it has opened so far.
    for (int i = 0; i < std::max(1, options.connections); ++i) {
        Result<std::unique_ptr<store::Store>> s =
            store::Store::open(options.database, {true, false});
        if (!s) return std::move(s).error();
        m.pool.add(std::move(*s));
    }
    if (options.allowUpload) {
        Result<std::unique_ptr<store::Store>> s = store::Store::open(options.database, {});
        if (!s) return std::move(s).error();
        m.writer = std::move(*s);
    }
    if (!options.reportsDir.empty()) {
        std::error_code ec;
        // Stored with links resolved, which report_links() needs for its comparison of paths.
        m.reportsRoot = fs::canonical(options.reportsDir, ec);
        if (ec || !fs::is_directory(m.reportsRoot))
            return fail("--reports: '%s' is not a folder", options.reportsDir.c_str());
    }
    if (!options.limitsFile.empty()) {
        Result<acceptance::Limits> l = acceptance::read_limits(options.limitsFile);
        if (!l) return std::move(l).error();
        m.explicitLimits = std::move(*l);
    }
    // Naming either file asks for TLS, and then both are needed. One alone is an error and does
    // not fall back to plain HTTP.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        if (options.certFile.empty() || options.keyFile.empty())
            return fail("TLS needs both --cert and --key");
        auto tls =
            std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
        if (!tls->is_valid()) return fail("the certificate or key cannot be loaded");
        m.http = std::move(tls);
    } else {
        m.http = std::make_unique<httplib::Server>();
    }
    // Must come after the HTTP server exists, since the handlers are registered on it, and before
    // it begins to listen.
    m.routes();
    // The port is bound here and not in run(), so a port already in use is reported by create(),
    // and port() and url() are right before the listener starts.
    if (options.port == 0) {
        m.port = m.http->bind_to_any_port(options.host);
        if (m.port <= 0) return fail("cannot listen on %s", options.host.c_str());
    } else {
        if (!m.http->bind_to_port(options.host, options.port))
            return fail("cannot listen on %s:%d", options.host.c_str(), options.port);
        m.port = options.port;
    }
    return server;
}

int CampaignServer::port() const {
    return impl_->port;
}

std::string CampaignServer::url() const {
    const std::string& h = impl_->options.host;
    const bool tls = !impl_->options.certFile.empty();
    return std::string(tls ? "https://" : "http://") +
           (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
           std::to_string(impl_->port);
}

void CampaignServer::run() {
    // A stop that came first keeps the listener from starting at all.
    if (!impl_->stopRequested) impl_->http->listen_after_bind();
    // Tells a waiting stop() that there is no listener left to wait for.
    impl_->finished = true;
}

void CampaignServer::stop() {
    // Set before the wait, so a run() that has not yet made its check returns without listening.
    impl_->stopRequested = true;
    // A stop before the listener runs would be lost: wait for it a little.
    for (int i = 0; i < 500 && !impl_->http->is_running() && !impl_->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above is at most 500 steps of 10 ms, about 5 seconds. It ends early once the
    // listener is running or run() has returned.
    impl_->http->stop();
}

}  // namespace ampgain::server
