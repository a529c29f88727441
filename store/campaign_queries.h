#pragma once
// The campaign read on demand: the kept summary row per chip (its judged
// measurement and its latest run, store/chip_summary.h), and the queries a served campaign answers
// from it and from the runs: pages of chips, histograms, stations, trends, new runs. Also the
// stations' upload tokens, kept as hashes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/sql.h"
#include "store/store.h"

namespace ampgain::store {

// The statements of the migration that adds the chip summary (filled from
// the runs already stored) and the station tokens.
std::vector<std::string> campaign_summary_migration(Backend backend, const std::string& idColumn);

// A chip as the chip table has it: its measurement's verdict and bad
// channels, its latest disposition; its latest run's tag, id and time.
struct ChipRow {
    std::string chip, tag, verdict, runTime, badChannels, measurement, disposition;
    std::int64_t runId = 0, calibrations = 0;
    OptDouble medianGain, medianNoiseMv, medianEncElectrons, robustSigma;
};

struct ChipFilter {
    std::string verdict;  // "" for all; "PASS", "FAIL", "INCOMPLETE", "NONE" (no verdict)
    std::string text;     // a part of the chip's name, "" for all
    std::string sort = "chip";
    bool descending = false;
    std::int64_t page = 1, perPage = 50;
};

struct ChipPage {
    std::int64_t total = 0;  // chips that pass the filter
    std::vector<ChipRow> rows;
};

// The sort keys chip_page takes, in the order a page offers them.
const std::vector<std::string>& chip_sort_keys();

// One page of chips, sorted (numbers without a value last in either
// direction, then by name).
Result<ChipPage> chip_page(Store& store, const ChipFilter& filter);

struct RunRow {
    std::int64_t id = 0;
    std::string chip, tag, verdict, runTime, ingestedAt, source, station;
    OptDouble medianGain, medianNoiseMv, medianEncElectrons, robustSigma;
};

// Runs newest first (by id), those of `chip` when given, with an id above
// `afterId`, at most `limit`.
Result<std::vector<RunRow>> list_runs(Store& store, const std::string& chip, std::int64_t afterId,
                                      std::int64_t limit);

// The quantities a histogram is made of: the chip summary's columns.
struct Quantity {
    std::string name, column, label, unit;
};
const std::vector<Quantity>& chip_quantities();
const Quantity* find_quantity(const std::string& name);

struct Histogram {
    Quantity quantity;
    double low = 0, high = 0, width = 0;
    std::vector<std::int64_t> counts;
    std::int64_t underflow = 0, overflow = 0, missing = 0, entries = 0;
};

// The chips' latest values in `bins` bins over [low, high), entries outside
// in the underflow and overflow bins. Without a range, one of round numbers
// around the 1st to the 99th percentile.
Result<Histogram> chip_histogram(Store& store, const Quantity& quantity, int bins,
                                 std::optional<double> low, std::optional<double> high);

struct CampaignCounts {
    std::int64_t chips = 0, runs = 0, failedRuns = 0, latestRunId = 0;
    std::map<std::string, std::int64_t> verdicts;  // "" for chips without one
    std::string latestIngest;
};
Result<CampaignCounts> campaign_counts(Store& store);

// The source of a run a station uploaded.
std::string upload_source(const std::string& station);

// The station of each run of `chip` that has one: the run's `station`
// metadata where the database keeps such a thing, else the station that
// uploaded it (source "upload:<station>").
Result<std::map<std::int64_t, std::string>> run_stations(Store& store, const std::string& chip);

// The dispositions recorded after `afterId`, newest first, every column as
// the database keeps it; no rows where it keeps none.
SqlResult dispositions_after(Store& store, std::int64_t afterId);

struct StationCount {
    std::string station;
    std::int64_t runs = 0, chips = 0;
};
Result<std::vector<StationCount>> list_stations(Store& store);

struct ChipPair {
    std::string chip;
    std::int64_t runA = 0, runB = 0;
    OptDouble gainA, gainB;
};
struct StationComparison {
    std::vector<ChipPair> chips;  // measured at both, in chip order (at most `limit`)
    std::int64_t pairs = 0;       // all of them
    std::int64_t channelPairs = 0;
    // Ratio B/A of the channels' gains over every pair of the same channel.
    OptDouble channelRatioMean, channelRatioSd;
};
Result<StationComparison> compare_stations(Store& store, const std::string& a, const std::string& b,
                                           std::int64_t limit);

struct TrendPoint {
    std::string station, day;  // YYYY-MM-DD
    std::int64_t runs = 0;
    OptDouble medianGain, medianNoiseMv;  // medians over the day's runs
};
Result<std::vector<TrendPoint>> daily_trends(Store& store);

// --- upload tokens ------------------------------------------------------------

// Stores a token's hash for `station` (one transaction).
Result<void> add_station_token(Store& store, const std::string& station,
                               const std::string& tokenHash);
// Revokes every live token of `station`: how many.
Result<int> revoke_station_tokens(Store& store, const std::string& station);

enum class TokenState { Live, Revoked, Unknown };
struct TokenLookup {
    TokenState state = TokenState::Unknown;
    std::string station;
};
Result<TokenLookup> find_station_token(Store& store, const std::string& tokenHash);

}  // namespace ampgain::store
