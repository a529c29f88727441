/*
 * Keeps a summary with one row per chip inside the database and answers the campaign's questions
 * from it and from the runs. campaign_summary_migration() makes the table, its indexes and the
 * triggers that renew a chip's row when a run is inserted or deleted, so chips are paged, counted
 * and binned without a search through the runs. Questions about stations read the runs, through an
 * SQL expression that station_sql() chooses by the columns the database has. The functions that
 * query take their connection from the store and hand errors back as results.
 */
#include "store/campaign_queries.h"

#include "store/store.h"
#include "store/store_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ampgain::store {
namespace {

// A text cell, or an integer one in digits; "" for any other.
std::string text_or_integer(const SqlValue& v) {
    // A null gives "" as well, so a caller that must tell the two apart asks is_null() first, as
    // run_stations() does.
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    return "";
}

// The run columns the summary keeps of a chip's latest run.
constexpr const char* kKept[] = {"tag",         "verdict",         "bad_channels",
                                 "median_gain", "median_noise_mv", "median_enc_electrons",
                                 "robust_sigma"};

// The statements that keep the summary of NEW.chip after NEW was inserted.
std::string on_insert_statements() {
    // A run counts from its own time, or from its ingest when it has none. The times are compared
    // as text, so the order holds only for times written in one sortable form.
    const std::string key = "COALESCE(NEW.run_time, NEW.ingested_at)";
    std::string set = "run_id = NEW.id, sort_time = " + key + ", run_time = NEW.run_time";
    for (const char* c : kKept)
        set += std::string(", ") + c + " = NEW." + c;
    // Every run raises the count, but only the latest sets the rest. A new chip first gets a row
    // with an empty sort_time, which sorts before any time, so its first run fills it. When a run
    // of noon arrives after one of two o'clock, calibrations goes from 1 to 2 and nothing else
    // changes. At equal times the larger id wins.
    return "INSERT INTO chip_summary (chip, run_id, sort_time, calibrations) VALUES (NEW.chip, "
           "NEW.id, '', 0) ON CONFLICT (chip) DO NOTHING; "
           "UPDATE chip_summary SET calibrations = calibrations + 1 WHERE chip = NEW.chip; "
           "UPDATE chip_summary SET " +
           set + " WHERE chip = NEW.chip AND (sort_time < " + key + " OR (sort_time = " + key +
           " AND run_id <= NEW.id));";
}

// The summary rows of the chips `where` selects, rebuilt from their runs.
std::string rebuild_statements(const std::string& chips) {
    // `chips` is put inside IN (...) as it stands: OLD.chip in the delete trigger, a subselect in
    // the migration. The old rows are deleted first, so a chip whose last run is gone leaves the
    // summary, as the INSERT then finds nothing for it.
    std::string columns = "chip, run_id, sort_time, run_time, calibrations";
    std::string values =
        "r.chip, r.id, COALESCE(r.run_time, r.ingested_at), r.run_time, "
        "(SELECT count(*) FROM runs n WHERE n.chip = r.chip)";
    // Both lists grow in the same loop, which keeps every column beside its value.
    for (const char* c : kKept) {
        columns += std::string(", ") + c;
        values += std::string(", r.") + c;
    }
    // The run kept is chosen by time and then by id, as in on_insert_statements(). The two must
    // agree, or a rebuilt row would differ from one grown run by run.
    return "DELETE FROM chip_summary WHERE chip IN (" + chips + "); INSERT INTO chip_summary (" +
           columns + ") SELECT " + values + " FROM runs r WHERE r.chip IN (" + chips +
           ") AND r.id = (SELECT x.id FROM runs x WHERE x.chip = r.chip ORDER BY "
           "COALESCE(x.run_time, x.ingested_at) DESC, x.id DESC LIMIT 1);";
}

// Chips without a value come last in either direction, and the chip's name settles ties. Without
// that, chips of equal value could change places between two queries and be shown on two pages or
// on none.
std::string page_order(Backend b, const std::string& column, bool descending) {
    const std::string dir = descending ? " DESC" : " ASC";
    // The chip is the primary key, so it has neither nulls nor ties to settle.
    if (column == "chip") return "chip" + dir;
    // PostgreSQL's indexes of the summary serve this order as written.
    if (b == Backend::PostgreSQL) return column + dir + " NULLS LAST, chip ASC";
    // IS NULL is 0 for a value and 1 for a null, so sorting by it first puts the nulls at the end.
    return column + " IS NULL, " + column + dir + ", chip ASC";
}

// The name a request may ask for and the column it stands for. Only the column goes into the SQL
// text, never the request's own words.
struct SortKey {
    std::string name, column;
};
const std::vector<SortKey>& sort_columns() {
    // The migration makes an index for every column here but chip, so a change of this list
    // changes its statements too. Sorting by run_time uses sort_time, which is never null because
    // it falls back on the ingest.
    static const std::vector<SortKey> keys = {
        {"chip", "chip"},
        {"verdict", "verdict"},
        {"median_gain", "median_gain"},
        {"median_noise_mv", "median_noise_mv"},
        {"median_enc_electrons", "median_enc_electrons"},
        {"robust_sigma", "robust_sigma"},
        {"run_time", "sort_time"},
        {"calibrations", "calibrations"},
    };
    return keys;
}

Result<bool> column_exists(SqlConnection& db, const std::string& table, const std::string& column) {
    // Counting rows makes a missing table the same as a missing column: false and no error. On
    // PostgreSQL only the current schema is searched.
    const SqlResult r =
        db.backend() == Backend::SQLite
            ? db.execute("SELECT count(*) FROM pragma_table_info($1) WHERE name = $2",
                         {SqlValue(table), SqlValue(column)})
            : db.execute(
                  "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                  "current_schema() AND table_name = $1 AND column_name = $2",
                  {SqlValue(table), SqlValue(column)});
    if (!r) return r.error();
    return !r->rows.empty() && int_of(r->rows[0][0]) > 0;
}

// The SQL expression for the station of the run `r`.
Result<std::string> station_sql(SqlConnection& db) {
    // The first place this database has for the station wins: a column of runs, then the run's
    // metadata, with the source as the fallback in both. "upload:" has seven characters, so the
    // name starts at the eighth and "upload:alpha" gives "alpha". A run from elsewhere gives NULL.
    // The expression speaks of `r`, so a query that uses it must name the table `runs r`.
    const std::string uploaded = "CASE WHEN r.source LIKE 'upload:%' THEN substr(r.source, 8) END";
    const Result<bool> stationColumn = column_exists(db, "runs", "station");
    if (!stationColumn) return stationColumn.error();
    if (*stationColumn) return "COALESCE(r.station, " + uploaded + ")";
    const Result<bool> metadata = db.has_table("run_metadata");
    if (!metadata) return metadata.error();
    // The column is looked for only when the table is there. A run_metadata table without a key
    // column is passed over, and the source alone decides.
    const Result<bool> keyColumn =
        *metadata ? column_exists(db, "run_metadata", "key") : Result<bool>(false);
    if (!keyColumn) return keyColumn.error();
    if (*keyColumn)
        return "COALESCE((SELECT m.value FROM run_metadata m WHERE m.run_id = r.id AND m.key = "
               "'station'), " +
               uploaded + ")";
    return uploaded;
}

// A number of the form {1, 2, 5} x 10^k at or above x.
double round_step(double x) {
    // For x = 0.013 the power is 0.01; 1 x 0.01 is too small, so the step is 0.02. The tolerance
    // keeps a value that rounding has lifted just above 0.02 from jumping to 0.05. x must be
    // greater than zero for the logarithm.
    const double p = std::pow(10.0, std::floor(std::log10(x)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= x * (1 - 1e-9)) return m * p;
    return 10 * p;
}

// Reorders v. For {4, 1, 3, 2} the first pass puts 3 at place 2, the second puts 2 at place 1, and
// the median is 2.5. The upper value is copied in between, since the second pass may move it.
OptDouble median_of(std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    const std::size_t n = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(n), v.end());
    if (v.size() % 2 == 1) return v[n];
    const double upper = v[n];
    std::nth_element(v.begin(), v.begin() + static_cast<long>(n) - 1, v.end());
    return (v[n - 1] + upper) / 2;
}

}  // namespace

// The statements are in the order in which they must run: the table, its indexes, the triggers
// that write to it, then the rows of the runs already there. `id` is the definition of the token
// table's id column, taken as given.
std::vector<std::string> campaign_summary_migration(Backend b, const std::string& id) {
    std::vector<std::string> sql;
    sql.push_back(
        "CREATE TABLE chip_summary (chip TEXT PRIMARY KEY, run_id BIGINT NOT NULL, sort_time "
        "TEXT NOT NULL, run_time TEXT, calibrations BIGINT NOT NULL, tag TEXT, verdict TEXT, "
        "bad_channels TEXT, median_gain DOUBLE PRECISION, median_noise_mv DOUBLE PRECISION, "
        "median_enc_electrons DOUBLE PRECISION, robust_sigma DOUBLE PRECISION)");
    // The chip is the second column, so that equal values lie in the order page_order() asks for.
    for (const SortKey& k : sort_columns())
        if (k.column != "chip")
            sql.push_back("CREATE INDEX chip_summary_" + k.column + " ON chip_summary (" +
                          k.column + ", chip)");
    // A deleted run may have been the latest, and what the one before it held is no longer in the
    // summary, so the chip's row is made again from its remaining runs.
    const std::string rebuild = rebuild_statements("OLD.chip");
    if (b == Backend::SQLite) {
        sql.push_back("CREATE TRIGGER chip_summary_on_insert AFTER INSERT ON runs BEGIN " +
                      on_insert_statements() + " END");
        sql.push_back("CREATE TRIGGER chip_summary_on_delete AFTER DELETE ON runs BEGIN " +
                      rebuild + " END");
    } else {
        // A PostgreSQL trigger calls a function, where SQLite holds the statements in the trigger
        // itself. The function has to return something, and after the row is written the value is
        // ignored, so NULL will do.
        sql.push_back(
            "CREATE FUNCTION chip_summary_on_insert() RETURNS trigger LANGUAGE plpgsql AS $f$ "
            "BEGIN " +
            on_insert_statements() + " RETURN NULL; END $f$");
        sql.push_back(
            "CREATE TRIGGER chip_summary_on_insert AFTER INSERT ON runs FOR EACH ROW EXECUTE "
            "FUNCTION chip_summary_on_insert()");
        sql.push_back(
            "CREATE FUNCTION chip_summary_on_delete() RETURNS trigger LANGUAGE plpgsql AS $f$ "
            "BEGIN " +
            rebuild + " RETURN NULL; END $f$");
        sql.push_back(
            "CREATE TRIGGER chip_summary_on_delete AFTER DELETE ON runs FOR EACH ROW EXECUTE "
            "FUNCTION chip_summary_on_delete()");
    }
    // Runs stored before the triggers existed never fired them; their chips get their rows here.
    sql.push_back(rebuild_statements("SELECT DISTINCT chip FROM runs"));
    // The hash is unique, so a token belongs to one station at most. A null revoked_at marks a
    // token that is still live.
    sql.push_back(
        "CREATE TABLE station_tokens (" + id +
        ", station TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, "
        "revoked_at TEXT)");
    return sql;
}

// Made from the list chip_page() searches, so the keys offered are the very ones it accepts.
const std::vector<std::string>& chip_sort_keys() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const SortKey& k : sort_columns())
            n.push_back(k.name);
        return n;
    }();
    return names;
}

Result<ChipPage> chip_page(Store& store, const ChipFilter& f) {
    SqlConnection& db = connection_of(store);
    ChipPage out;
    // The key is checked before the first query, since its column becomes part of the SQL text,
    // where no parameter can stand.
    const auto key = std::find_if(sort_columns().begin(), sort_columns().end(),
                                  [&](const SortKey& k) { return k.name == f.sort; });
    if (key == sort_columns().end()) return Error{"unknown sort key '" + f.sort + "'"};
    std::string where;
    std::vector<SqlValue> params;
    auto add = [&](const std::string& condition) {
        where += (where.empty() ? " WHERE " : " AND ") + condition;
    };
    // "NONE" is no stored verdict but asks for the chips without one, which a comparison with =
    // would never find.
    if (f.verdict == "NONE") {
        add("verdict IS NULL");
    } else if (!f.verdict.empty()) {
        // The value goes in first, so the new size is the number of its placeholder. With a
        // verdict and a text they are $1 and $2; with a text alone it is $1.
        params.push_back(SqlValue(f.verdict));
        add("verdict = $" + std::to_string(params.size()));
    }
    if (!f.text.empty()) {
        // instr and strpos look for the text as it is, case included, so a % or _ in it is no
        // wildcard as it would be with LIKE.
        params.push_back(SqlValue(f.text));
        add((db.backend() == Backend::SQLite ? "instr(chip, $" : "strpos(chip, $") +
            std::to_string(params.size()) + ") > 0");
    }
    // Counted under the same conditions but without the page's limit, so the number of pages can
    // be told from any page.
    const SqlResult total = db.execute("SELECT count(*) FROM chip_summary" + where, params);
    if (!total.ok()) return total.error();
    out.total = int_of(total->rows.at(0).at(0));
    // At most 500 rows a page, and pages count from 1: page 3 at 2 a page skips 4 rows. A page
    // past the end has no rows but still the total.
    const std::int64_t perPage = std::clamp<std::int64_t>(f.perPage, 1, 500);
    const std::int64_t offset = (std::max<std::int64_t>(f.page, 1) - 1) * perPage;
    const SqlResult r = db.execute(
        "SELECT chip, tag, verdict, run_time, bad_channels, measurement, disposition, run_id, "
        "calibrations, median_gain, median_noise_mv, median_enc_electrons, robust_sigma FROM "
        "chip_summary" +
            where + " ORDER BY " + page_order(db.backend(), key->column, f.descending) + " LIMIT " +
            std::to_string(perPage) + " OFFSET " + std::to_string(offset),
        params);
    if (!r.ok()) return r.error();
    // The cells are taken by position, so this list and the SELECT above must change together.
    for (const auto& row : r->rows)
        out.rows.push_back(
            {text_or_integer(row[0]), text_or_integer(row[1]), text_or_integer(row[2]),
             text_or_integer(row[3]), text_or_integer(row[4]), text_or_integer(row[5]),
             text_or_integer(row[6]), int_of(row[7]), int_of(row[8]), double_of(row[9]),
             double_of(row[10]), double_of(row[11]), double_of(row[12])});
    return out;
}

// Newest first, so when more runs than the limit are newer than afterId, the oldest of them are
// left out. An empty chip means the runs of all chips, and the limit is held to between 1 and
// 1000.
Result<std::vector<RunRow>> list_runs(Store& store, const std::string& chip, std::int64_t afterId,
                                      std::int64_t limit) {
    SqlConnection& db = connection_of(store);
    const Result<std::string> station = station_sql(db);
    if (!station) return station.error();
    std::vector<RunRow> out;
    std::vector<SqlValue> params = {SqlValue(afterId)};
    std::string where = " WHERE r.id > $1";
    if (!chip.empty()) {
        params.push_back(SqlValue(chip));
        where += " AND r.chip = $2";
    }
    const SqlResult r = db.execute(
        "SELECT r.id, r.chip, r.tag, r.verdict, r.run_time, r.ingested_at, r.source, " + *station +
            ", r.median_gain, r.median_noise_mv, r.median_enc_electrons, r.robust_sigma FROM "
            "runs r" +
            where + " ORDER BY r.id DESC LIMIT " +
            std::to_string(std::clamp<std::int64_t>(limit, 1, 1000)),
        params);
    if (!r.ok()) return r.error();
    for (const auto& row : r->rows)
        out.push_back({int_of(row[0]), text_or_integer(row[1]), text_or_integer(row[2]),
                       text_or_integer(row[3]), text_or_integer(row[4]), text_or_integer(row[5]),
                       text_or_integer(row[6]), text_or_integer(row[7]), double_of(row[8]),
                       double_of(row[9]), double_of(row[10]), double_of(row[11])});
    return out;
}

// What a request calls the quantity, its column in chip_summary, its label and its unit. The
// column goes straight into the SQL of chip_histogram(), so it must name a numeric column of that
// table.
const std::vector<Quantity>& chip_quantities() {
    static const std::vector<Quantity> q = {
        {"gain", "median_gain", "median gain", "mV/fC"},
        {"noise", "median_noise_mv", "median noise", "mV"},
        {"enc", "median_enc_electrons", "median ENC", "e\u207b"},
        {"spread", "robust_sigma", "gain spread (robust \u03c3)", "mV/fC"},
    };
    return q;
}

// The pointer leads into a list that lives as long as the program, so it may be kept. An unknown
// name gives null.
const Quantity* find_quantity(const std::string& name) {
    for (const Quantity& q : chip_quantities())
        if (q.name == name) return &q;
    return nullptr;
}

// A bound the caller leaves out is taken from the data, and the number of bins is then changed to
// fit a round width. The counts come back with the chips below, above and without a value, so
// every chip is accounted for.
Result<Histogram> chip_histogram(Store& store, const Quantity& q, int bins,
                                 std::optional<double> low, std::optional<double> high) {
    SqlConnection& db = connection_of(store);
    Histogram out;
    out.quantity = q;
    bins = std::clamp(bins, 1, 200);
    const std::string c = q.column;
    const SqlResult n = db.execute("SELECT count(" + c + "), count(*) FROM chip_summary");
    if (!n.ok()) return n.error();
    out.entries = int_of(n->rows.at(0).at(0));
    out.missing = int_of(n->rows.at(0).at(1)) - out.entries;
    // The percentiles come from the index, one row each.
    auto at = [&](std::int64_t k) -> OptDouble {
        const SqlResult r =
            db.execute("SELECT " + c + " FROM chip_summary WHERE " + c + " IS NOT NULL ORDER BY " +
                       c + " LIMIT 1 OFFSET " + std::to_string(k));
        if (!r.ok() || r->rows.empty()) return std::nullopt;
        return double_of(r->rows[0][0]);
    };
    if (out.entries > 0 && (!low || !high)) {
        // One percent is left off at each end so that a few stray chips do not stretch the range.
        // With 1000 entries these are places 10 and 989; below 100 entries they are the smallest
        // and the largest.
        const OptDouble p1 = at(out.entries / 100);
        const OptDouble p99 = at(out.entries - 1 - out.entries / 100);
        if (!p1 || !p99) return Error{"cannot read the range of " + q.label};
        double lo = *p1, hi = *p99;
        const double span = hi - lo;
        // When both percentiles are the same the span is zero, so the padding comes from the value
        // itself, at least 0.001. That keeps the step above zero, as round_step() needs.
        const double pad = span > 0 ? span * 0.1 : std::max(std::abs(lo) * 0.05, 1e-3);
        lo -= pad;
        hi += pad;
        // For percentiles 8 and 9 and ten bins the padded range is 7.9 to 9.1, and 0.12 a bin
        // becomes a step of 0.2. The low edge goes down to 7.8, the high one up to 9.2, and seven
        // bins are left.
        const double step = round_step((hi - lo) / bins);
        if (!low) low = std::floor(lo / step) * step;
        if (!high) high = *low + step * std::max(1.0, std::ceil((hi - *low) / step));
        // A high bound given at or below the computed low one gives way to one step above it, so
        // the range has a width.
        if (*high <= *low) high = *low + step;
        bins = static_cast<int>(std::lround((*high - *low) / step));
    }
    // Reached when there are no entries to take a range from; 0 to 1 then stands even if one bound
    // was given.
    if (!low || !high) {
        low = 0.0;
        high = 1.0;
    }
    // Written with ! so that a bound that is not a number is refused too.
    if (!(*high > *low)) return fail("the histogram's range is empty");
    // Edges as round as they were meant: 7.8, not 7.800000000000001.
    auto tidy = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.12g", v);
        return std::strtod(text, nullptr);
    };
    out.low = tidy(*low);
    out.high = tidy(*high);
    out.width = tidy((out.high - out.low) / bins);
    // The query gets the tidied edges, so the bins that are counted are the bins that are
    // reported.
    low = out.low;
    high = out.high;
    out.counts.assign(static_cast<std::size_t>(bins), 0);
    // The bin index computed by the database; -1 under, `bins` over. SQLite's
    // cast truncates (the value is not negative there), PostgreSQL's rounds.
    const std::string last = std::to_string(bins - 1);
    const std::string index =
        db.backend() == Backend::SQLite
            ? "min(CAST((" + c + " - $1) / $3 AS INTEGER), " + last + ")"
            : "LEAST(CAST(floor((" + c + " - $1) / $3) AS BIGINT), " + last + ")";
    // The low edge belongs to the first bin, while the high edge itself already counts as over.
    const std::string bin = "CASE WHEN " + c + " < $1 THEN -1 WHEN " + c + " >= $2 THEN " +
                            std::to_string(bins) + " ELSE " + index + " END";
    const SqlResult r = db.execute("SELECT b, count(*) FROM (SELECT " + bin + " AS b FROM " +
                                       "chip_summary WHERE " + c + " IS NOT NULL) t GROUP BY b",
                                   {SqlValue(*low), SqlValue(*high), SqlValue(out.width)});
    if (!r.ok()) return r.error();
    // A bin without chips gives no row and keeps the zero it was assigned.
    for (const auto& row : r->rows) {
        const std::int64_t b = int_of(row[0]), k = int_of(row[1]);
        if (b < 0)
            out.underflow += k;
        else if (b >= bins)
            out.overflow += k;
        else
            out.counts[static_cast<std::size_t>(b)] += k;
    }
    return out;
}

Result<CampaignCounts> campaign_counts(Store& store) {
    SqlConnection& db = connection_of(store);
    CampaignCounts out;
    SqlResult r = db.execute(
        "SELECT (SELECT count(*) FROM chip_summary), (SELECT count(*) FROM runs), (SELECT "
        "count(*) FROM failed_runs), (SELECT max(id) FROM runs)");
    if (!r.ok()) return r.error();
    out.chips = int_of(r->rows[0][0]);
    out.runs = int_of(r->rows[0][1]);
    out.failedRuns = int_of(r->rows[0][2]);
    out.latestRunId = int_of(r->rows[0][3]);
    // With no runs there is no row, and latestIngest stays as it was made.
    r = db.execute("SELECT ingested_at FROM runs WHERE id = $1", {SqlValue(out.latestRunId)});
    if (!r.ok()) return r.error();
    if (!r->rows.empty()) out.latestIngest = text_or_integer(r->rows[0][0]);
    r = db.execute("SELECT verdict, count(*) FROM chip_summary GROUP BY verdict");
    if (!r.ok()) return r.error();
    // Chips without a verdict are counted under the empty name.
    for (const auto& row : r->rows)
        out.verdicts[text_or_integer(row[0])] = int_of(row[1]);
    return out;
}

// station_sql() cuts this prefix off again by its length, so the two must change together.
std::string upload_source(const std::string& station) {
    return "upload:" + station;
}

Result<std::vector<StationCount>> list_stations(Store& store) {
    SqlConnection& db = connection_of(store);
    const Result<std::string> station = station_sql(db);
    if (!station) return station.error();
    std::vector<StationCount> out;
    // Runs without a station are left out, so the counts may add up to less than all the runs.
    const SqlResult r =
        db.execute("SELECT s, count(*), count(DISTINCT chip) FROM (SELECT " + *station +
                   " AS s, r.chip FROM runs r) t WHERE s IS NOT NULL GROUP BY s "
                   "ORDER BY s");
    if (!r.ok()) return r.error();
    for (const auto& row : r->rows)
        out.push_back({text_or_integer(row[0]), int_of(row[1]), int_of(row[2])});
    return out;
}

// Compares the chips measured at both stations, each by its latest run at each one, so a chip
// measured five times at a still makes one pair. The second query goes on to the single channels
// of those runs.
Result<StationComparison> compare_stations(Store& store, const std::string& a, const std::string& b,
                                           std::int64_t limit) {
    SqlConnection& db = connection_of(store);
    const Result<std::string> station = station_sql(db);
    if (!station) return station.error();
    StationComparison out;
    // The latest run of each chip at each of the two stations.
    const std::string latest =
        "WITH st AS (SELECT r.id, r.chip, r.median_gain, " + *station +
        " AS s, ROW_NUMBER() OVER (PARTITION BY r.chip, " + *station +
        " ORDER BY COALESCE(r.run_time, r.ingested_at) DESC, r.id DESC) AS k FROM runs r), "
        "pairs AS (SELECT x.chip, x.id AS ra, y.id AS rb, x.median_gain AS ga, y.median_gain AS "
        "gb FROM st x JOIN st y ON x.chip = y.chip WHERE x.s = $1 AND y.s = $2 AND x.k = 1 AND "
        "y.k = 1) ";
    const std::vector<SqlValue> params = {SqlValue(a), SqlValue(b)};
    // The count of all pairs comes with every row, so `pairs` is the full number even when the
    // limit cuts the list.
    SqlResult r = db.execute(latest +
                                 "SELECT chip, ra, rb, ga, gb, (SELECT count(*) FROM pairs) "
                                 "FROM pairs ORDER BY chip LIMIT " +
                                 std::to_string(std::clamp<std::int64_t>(limit, 1, 100000)),
                             params);
    if (!r.ok()) return r.error();
    for (const auto& row : r->rows) {
        out.chips.push_back({text_or_integer(row[0]), int_of(row[1]), int_of(row[2]),
                             double_of(row[3]), double_of(row[4])});
        out.pairs = int_of(row[5]);
    }
    // Channels are matched by number, and the ratio is b's gain over a's. A gain at a that is
    // null, zero or negative is left out because it is the divisor.
    r = db.execute(latest +
                       "SELECT count(*), avg(cb.gain / ca.gain), avg((cb.gain / ca.gain) * "
                       "(cb.gain / ca.gain)) FROM pairs p JOIN channels ca ON ca.run_id = p.ra "
                       "JOIN channels cb ON cb.run_id = p.rb AND cb.channel = ca.channel WHERE "
                       "ca.gain > 0 AND cb.gain IS NOT NULL",
                   params);
    if (!r.ok()) return r.error();
    out.channelPairs = int_of(r->rows[0][0]);
    out.channelRatioMean = double_of(r->rows[0][1]);
    if (const OptDouble m2 = double_of(r->rows[0][2]);
        m2 && out.channelRatioMean && out.channelPairs > 1) {
        // The spread from the mean and the mean square, widened by n / (n - 1) for a sample.
        // Ratios 1.0 and 1.2 have mean 1.1 and mean square 1.22, so the variance is 0.01 x 2 =
        // 0.02 and the spread about 0.14. For equal ratios rounding may go just below zero, hence
        // the max.
        const double n = static_cast<double>(out.channelPairs);
        const double var = (*m2 - *out.channelRatioMean * *out.channelRatioMean) * n / (n - 1);
        out.channelRatioSd = std::sqrt(std::max(0.0, var));
    }
    return out;
}

Result<std::vector<TrendPoint>> daily_trends(Store& store) {
    SqlConnection& db = connection_of(store);
    const Result<std::string> station = station_sql(db);
    if (!station) return station.error();
    std::vector<TrendPoint> out;
    // The first ten characters of the time are taken as the day. The loop below starts a new point
    // whenever station or day changes, so it depends on this order; unsorted rows would split a
    // day into several points.
    const SqlResult r = db.execute("SELECT s, d, g, n FROM (SELECT " + *station +
                                   " AS s, substr(COALESCE(r.run_time, r.ingested_at), 1, 10) AS "
                                   "d, r.median_gain AS g, r.median_noise_mv AS n FROM runs r) t "
                                   "WHERE s IS NOT NULL ORDER BY s, d");
    if (!r.ok()) return r.error();
    std::vector<double> gains, noises;
    // Gives the last point its medians and empties the lists for the next. It has to run before a
    // new point is added, and once more after the loop, or the last day would stay without
    // medians.
    auto flush = [&] {
        if (out.empty()) return;
        out.back().medianGain = median_of(gains);
        out.back().medianNoiseMv = median_of(noises);
        gains.clear();
        noises.clear();
    };
    for (const auto& row : r->rows) {
        const std::string s = text_or_integer(row[0]), d = text_or_integer(row[1]);
        if (out.empty() || out.back().station != s || out.back().day != d) {
            flush();
            out.push_back({s, d, 0, std::nullopt, std::nullopt});
        }
        // Every run counts here, but only those with a value enter the medians, so a day can have
        // runs and no median.
        ++out.back().runs;
        if (const OptDouble g = double_of(row[2])) gains.push_back(*g);
        if (const OptDouble n = double_of(row[3])) noises.push_back(*n);
    }
    flush();
    return out;
}

Result<std::map<std::int64_t, std::string>> run_stations(Store& store, const std::string& chip) {
    SqlConnection& db = connection_of(store);
    const Result<std::string> station = station_sql(db);
    if (!station) return station.error();
    std::map<std::int64_t, std::string> out;
    const SqlResult r =
        db.execute("SELECT r.id, " + *station + " FROM runs r WHERE r.chip = $1", {SqlValue(chip)});
    if (!r.ok()) return r.error();
    // A run without a station gets no entry, rather than an empty name.
    for (const auto& row : r->rows)
        if (!is_null(row[1])) out[int_of(row[0])] = text_or_integer(row[1]);
    return out;
}

SqlResult dispositions_after(Store& store, std::int64_t afterId) {
    SqlConnection& db = connection_of(store);
    const Result<bool> kept = db.has_table("dispositions");
    if (!kept) return kept.error();
    // A database without the table has no dispositions, which is an empty answer and not an error.
    if (!*kept) return SqlRows{};
    return db.execute("SELECT * FROM dispositions WHERE id > $1 ORDER BY id DESC LIMIT 100",
                      {SqlValue(afterId)});
}

Result<void> add_station_token(Store& store, const std::string& station,
                               const std::string& tokenHash) {
    SqlConnection& db = connection_of(store);
    if (Result<void> begun = db.begin_write(); !begun) return begun;
    SqlResult r = db.execute(
        "INSERT INTO station_tokens (station, token_hash, created_at) VALUES ($1, $2, $3)",
        {SqlValue(station), SqlValue(tokenHash), SqlValue(utc_now())});
    // A failed insert, such as a hash that is already there, and a failed commit end in the same
    // place: the transaction is rolled back and the first error returned.
    Result<void> done = r ? db.commit() : Result<void>(std::move(r).error());
    if (!done) db.rollback();
    return done;
}

Result<int> revoke_station_tokens(Store& store, const std::string& station) {
    SqlConnection& db = connection_of(store);
    int revoked = 0;
    if (Result<void> begun = db.begin_write(); !begun) return std::move(begun).error();
    // Counted before the update, because afterwards none of these rows would match. A station
    // without live tokens gives 0, which is no error.
    SqlResult r =
        db.execute("SELECT count(*) FROM station_tokens WHERE station = $1 AND revoked_at IS NULL",
                   {SqlValue(station)});
    if (r.ok()) {
        revoked = static_cast<int>(int_of(r->rows.at(0).at(0)));
        // Tokens revoked earlier are left out and keep the time of their own revocation.
        r = db.execute(
            "UPDATE station_tokens SET revoked_at = $1 WHERE station = $2 AND revoked_at IS NULL",
            {SqlValue(utc_now()), SqlValue(station)});
    }
    Result<void> done = r ? db.commit() : Result<void>(std::move(r).error());
    if (done) return revoked;
    db.rollback();
    return std::move(done).error();
}

Result<TokenLookup> find_station_token(Store& store, const std::string& tokenHash) {
    SqlConnection& db = connection_of(store);
    TokenLookup out;
    const SqlResult r =
        db.execute("SELECT station, revoked_at FROM station_tokens WHERE token_hash = $1",
                   {SqlValue(tokenHash)});
    if (!r.ok()) return r.error();
    // An unknown hash is an answer, not an error: the lookup goes back as it was made. A revoked
    // token keeps its row, so it still gives its station and can be told from one that never
    // existed.
    if (r->rows.empty()) return out;
    out.station = text_or_integer(r->rows[0][0]);
    out.state = is_null(r->rows[0][1]) ? TokenState::Live : TokenState::Revoked;
    return out;
}

}  // namespace ampgain::store
