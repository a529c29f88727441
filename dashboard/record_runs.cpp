/*
 * Loads the runs of a campaign and brings them into the form the dashboard shows. Either a folder
 * of JSON records or a store fills the same list of stored runs; only the store also fills the
 * tables of judgements, dispositions and metadata. From these, the chip verdicts are worked out
 * first and then overridden by the rows of the chip table, and each run is converted and given its
 * page links. Records of a folder that cannot be read are collected as messages, while a store
 * failure ends the load.
 */
#include "dashboard/record_runs.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <tuple>

#include "acceptance/chip_measurement.h"
#include "dashboard/run_files.h"
#include "store/chip_status.h"
#include "store/chip_table.h"
#include "store/store.h"

namespace ampgain::dashboard {
namespace {

// Copies the status of each chip into a map by chip name. Verdict, reasons and bad channels are
// provisional here: assemble writes them again from the chip table, while the medians, spread and
// merged channels set here stay.
std::map<std::string, ChipVerdict> chip_verdicts(const std::vector<store::ChipStatus>& statuses) {
    std::map<std::string, ChipVerdict> out;
    for (const store::ChipStatus& s : statuses) {
        ChipVerdict& v = out[s.chip];
        v.measurement = s.measurement;
        v.verdict = s.verdict;
        v.reasons = s.reasons;
        v.badChannels = s.badChannels;
        v.medianGain = s.medianGain;
        v.gainSpreadPercent = s.gainSpreadPercent;
        // With a single run the merged channel list stays empty, as that run holds the same
        // channels itself.
        if (s.runIds.size() < 2) continue;
        // A measurement of several runs: each channel from the run that measured it.
        for (const store::ChannelStatus& c : s.channels) {
            ChannelResult r;
            // The number is the position in the list, so the status must give its channels in
            // order from 0. The tag pushed below keeps channelSource parallel to channels.
            r.channel = static_cast<int>(v.channels.size());
            r.measured = c.measured;
            r.gain = c.gain;
            r.gainError = c.gainError;
            r.noiseMv = c.noiseMv;
            r.encElectrons = c.encElectrons;
            r.pass = c.pass;
            r.reasons = c.reasons;
            v.channels.push_back(std::move(r));
            v.channelSource.push_back(c.tag);
        }
    }
    return out;
}

}  // namespace

// Converts one record. Summary values are copied as recorded, but whether a channel was measured
// is worked out afresh from the minimum pulse, so a channel can lose its values here although the
// record has them.
RunResult run_result(const record::RunRecord& record) {
    RunResult r;
    r.chip = record.chip;
    r.tag = record.tag;
    r.config = record.config;
    r.time = record.runTime;
    r.adcFile = record.adcFile;
    r.verdict = record.verdict;
    r.reasons = record.verdictReasons;
    r.badChannels = record.badChannels;
    if (record.limits) {
        r.limitsPath = record.limits->path;
        r.limitsHash = record.limits->hash.value;
    }
    r.medianGain = record.summary.medianGain;
    r.robustSigma = record.summary.robustSigma;
    r.medianNoiseMv = record.summary.medianNoiseMv;
    r.medianEncElectrons = record.summary.medianEncElectrons;
    r.channels.reserve(record.channels.size());
    const acceptance::ChipMeasurement measured = acceptance::with_measured_channels(
        acceptance::measurement_of(record), acceptance::kDefaultMinPulseMv);
    for (const store::ChannelRecord& c : record.channels) {
        ChannelResult out;
        out.channel = c.channel;
        // The range tests come first because they guard the array index: a channel number outside
        // 0 to kNChan - 1 is taken as measured and keeps its recorded values.
        out.measured =
            c.channel < 0 || c.channel >= kNChan || measured.channels[c.channel].measured;
        // An unmeasured channel keeps its values unset, so that they do not pass for results; its
        // pass flag and reasons are still copied below.
        if (out.measured) {
            out.gain = c.gain;
            out.gainError = c.gainError;
            out.noiseMv = c.noiseMv;
            out.encElectrons = c.encElectrons;
        }
        out.pass = c.pass;
        out.reasons = c.reasons;
        r.channels.push_back(std::move(out));
    }
    return r;
}

namespace {

// Every readable record under `dir`, in the order of the store's load_runs
// (which the chip status expects); the others named in `refused`.
std::vector<store::StoredRun> read_record_folder(const std::string& dir,
                                                 std::vector<std::string>& refused) {
    const store::RecordFiles files = store::list_record_files({dir});
    refused = files.errors;

    // Parsing dominates: the files are read on several threads, each taking
    // the next unread one, and kept in the listing's order.
    const std::size_t n = files.files.size();
    // One slot per file in both lists: a thread writes only the slots whose index it drew, so no
    // lock is needed, and the results do not depend on which thread finishes first.
    std::vector<std::optional<store::StoredRun>> runs(n);
    std::vector<std::string> errors(n);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index out once. Every thread stops at its first index
        // past the end, so the counter finishes above n.
        for (std::size_t i = next++; i < n; i = next++) {
            store::ParsedRecord parsed = store::read_run_record(files.files[i]);
            if (parsed.ok()) {
                // The curves are not shown: only their channels' results are kept.
                for (store::ChannelRecord& c : parsed.value().channels) {
                    // Assigning empty values frees the curves at once, which keeps memory low
                    // while many records are held.
                    c.points = {};
                    c.saturatedSteps = {};
                }
                // The listing index serves as the run's id, as a folder has no database ids.
                runs[i] = store::StoredRun{static_cast<std::int64_t>(i), "", files.files[i], "",
                                           std::move(parsed.value())};
            } else {
                errors[i] = parsed.error().message;
            }
        }
    };
    // One thread per 16 files or part of it, at most 8 and no more than the hardware has: 40 files
    // give 40 / 16 + 1 = 3. The inner max covers hardware_concurrency returning 0 when it is
    // unknown.
    const std::size_t threads =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, n / 16 + 1});
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread does a share itself; with few files no
    // thread is started.
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // All threads must be joined before the slots are read below.
    for (std::thread& t : pool)
        t.join();

    std::vector<store::StoredRun> stored;
    for (std::size_t i = 0; i < n; ++i) {
        // A filled slot is a record that was read; an empty one has its message in errors. Going
        // by index keeps both lists in listing order, after the listing's own errors.
        if (runs[i]) {
            stored.push_back(std::move(*runs[i]));
        } else {
            refused.push_back(std::move(errors[i]));
        }
    }
    // The sort is stable, so runs of one chip with the same time keep their listing order and the
    // result is the same on each load.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const store::StoredRun& a, const store::StoredRun& b) {
                         return std::tie(a.record.chip, a.record.runTime) <
                                std::tie(b.record.chip, b.record.runTime);
                     });
    return stored;
}

// What a store keeps beside its runs; a folder of records has none of it.
struct StandTables {
    std::vector<store::Judgement> judgements;
    std::vector<store::Disposition> dispositions;
    std::map<std::int64_t, store::Metadata> metadata;
};

// Reads the four tables in turn and returns the first error. The outputs are assigned only after
// every load has succeeded, so a failure leaves the caller's values as they were.
Result<void> read_store(const std::string& location, std::vector<store::StoredRun>& stored,
                        StandTables& tables) {
    store::StoreOptions options;
    // Must be set before the open call, which takes the options.
    options.readOnly = true;
    Result<std::unique_ptr<store::Store>> opened = store::Store::open(location, options);
    if (!opened) return std::move(opened).error();
    const std::unique_ptr<store::Store> db = std::move(*opened);
    Result<std::vector<store::StoredRun>> runs = store::load_runs(*db, {});
    if (!runs) return std::move(runs).error();
    Result<std::vector<store::Judgement>> judgements = store::load_judgements(*db, "");
    if (!judgements) return std::move(judgements).error();
    Result<std::vector<store::Disposition>> dispositions = store::load_dispositions(*db, "");
    if (!dispositions) return std::move(dispositions).error();
    Result<std::map<std::int64_t, store::Metadata>> metadata = store::load_metadata(*db, {});
    if (!metadata) return std::move(metadata).error();
    stored = std::move(*runs);
    tables.judgements = std::move(*judgements);
    tables.dispositions = std::move(*dispositions);
    tables.metadata = std::move(*metadata);
    return {};
}

// The chip verdicts of the runs' status, overridden by the latest judgement
// of each measurement, with the chip's disposition and its runs' metadata;
// the runs with links to their pages.
void assemble(const std::vector<store::StoredRun>& stored, const StandTables& tables,
              const std::filesystem::path& outputDir, LoadedRuns& loaded) {
    const std::vector<store::ChipStatus> statuses = store::chip_statuses(stored);
    loaded.chipVerdicts = chip_verdicts(statuses);
    const store::ChipTable table = store::chip_table(statuses, stored, tables.judgements,
                                                     tables.dispositions, tables.metadata);
    // The table's rows are built from the same statuses plus the judgements, so this has to follow
    // the assignment of chipVerdicts above or the judgements would be lost.
    for (const store::ChipTableRow& row : table.rows) {
        ChipVerdict& v = loaded.chipVerdicts[row.status.chip];
        v.verdict = row.status.verdict;
        v.reasons = row.status.reasons;
        v.badChannels = row.status.badChannels;
        if (!row.disposition.empty())
            v.disposition =
                row.disposition + " (" + row.dispositionBy + ": " + row.dispositionReason + ")";
        for (const auto& [key, value] : row.metadata) {
            // Joins the pairs with commas in key order when the row's metadata is sorted, as in
            // "a=1, b=2"; no comma comes before the first.
            if (!v.metadata.empty()) v.metadata += ", ";
            v.metadata += key + "=" + value;
        }
    }
    // One finder serves all runs, since it remembers folder listings; a new one per run would list
    // the same folder again and again.
    PageFinder finder(outputDir);
    loaded.runs.reserve(stored.size());
    for (const store::StoredRun& s : stored) {
        RunResult run = run_result(s.record);
        // The link search uses the run's own ADC file, chip and tag when the source is not a JSON
        // path.
        run.pages = finder.pages(s.source, run.adcFile, run.chip, run.tag);
        loaded.runs.push_back(std::move(run));
    }
}

}  // namespace

Result<LoadedRuns> load_runs(const RunSource& source, const std::filesystem::path& outputDir) {
    LoadedRuns loaded;
    std::vector<store::StoredRun> stored;
    StandTables tables;
    // A records folder takes precedence: when both places are given the store is not opened. The
    // tables then stay empty, and the verdicts rest on the records alone.
    if (!source.recordsDir.empty()) {
        stored = read_record_folder(source.recordsDir, loaded.refused);
    } else if (Result<void> read = read_store(source.store, stored, tables); !read) {
        return std::move(read).error();
    }
    assemble(stored, tables, outputDir, loaded);
    return loaded;
}

}  // namespace ampgain::dashboard
