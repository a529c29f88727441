/*
 * Keeps the chip_summary table up to date and turns its rows back into a chip table. A refresh
 * locks the chips, computes their statuses, joins them with judgements, dispositions and metadata
 * through chip_table, then deletes the old rows and inserts the new ones. Reading is one SELECT
 * whose rows are rebuilt by position, so the column list, the values written and the indexes read
 * must keep the same order. Lists share a single text column each: integers as a JSON array, texts
 * with their length in front.
 */
#include "store/chip_summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "numeric/median.h"
#include "store/chip_status.h"
#include "store/stand_records.h"
#include "store/store_internal.h"

namespace ampgain::store {
namespace {

// An absent value goes in as an empty SqlValue, so that it stays distinct from a measured 0.
SqlValue number(const OptDouble& v) {
    return v ? SqlValue(*v) : SqlValue();
}

// "[3,4]" as the judgements keep run ids and the summary bad channels.
template <class T>
std::string int_list(const std::vector<T>& v) {
    return nlohmann::json(v).dump();
}
// Reads what int_list writes without a JSON parser: characters other than digits and '-' are
// stepped over, so "[3,12]" gives 3 and 12, and "[]" or an empty text gives an empty list.
template <class T>
std::vector<T> parse_int_list(const std::string& s) {
    std::vector<T> out;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
            T v{};
            const auto [next, ec] = std::from_chars(p, end, v);
            // A number that does not fit T, or a '-' with no digits after it, ends the reading;
            // the numbers before it are kept.
            if (ec != std::errc()) break;
            out.push_back(v);
            p = next;
        } else {
            ++p;
        }
    }
    return out;
}

// The columns the store writes; the served list's first, as migration 4 made them.
constexpr const char* kColumns[] = {"chip",
                                    "run_id",
                                    "sort_time",
                                    "run_time",
                                    "calibrations",
                                    "tag",
                                    "verdict",
                                    "bad_channels",
                                    "median_gain",
                                    "median_noise_mv",
                                    "median_enc_electrons",
                                    "robust_sigma",
                                    "measurement",
                                    "gain_spread_percent",
                                    "reasons",
                                    "bad_channel_reasons",
                                    "run_ids",
                                    "cuts_path",
                                    "cuts_hash",
                                    "judged_at",
                                    "judged_by",
                                    "judgement_id",
                                    "disposition",
                                    "disposition_reason",
                                    "disposition_by",
                                    "disposition_at",
                                    "metadata"};
// A position in kColumns: the migration adds the columns from here to the end. A column put in
// ahead of it would shift this number and the positions row_from reads.
constexpr std::size_t kFirstNew = 12;  // measurement: the first column migration 8 adds
constexpr std::size_t kNColumns = std::size(kColumns);

// The sortable columns of the served list (campaign_queries.cpp's sort keys).
constexpr const char* kSorted[] = {
    "verdict",      "median_gain", "median_noise_mv", "median_enc_electrons",
    "robust_sigma", "sort_time",   "calibrations"};

// The served medians of a measurement: a single run's own, else over the
// channels it puts together.
struct Served {
    OptDouble noiseMv, encElectrons, robustSigma;
};

// With one run, that run's stored summary is copied, and all three values stay empty when the run
// is not in byId. With several, the medians are taken over the channels put together from them.
Served served_medians(const ChipStatus& s, const std::map<std::int64_t, const StoredRun*>& byId) {
    Served out;
    if (s.runIds.size() == 1) {
        if (const auto it = byId.find(s.runIds[0]); it != byId.end()) {
            const auto& summary = it->second->record.summary;
            out = {summary.medianNoiseMv, summary.medianEncElectrons, summary.robustSigma};
        }
        return out;
    }
    std::vector<double> noise, enc;
    for (const ChannelStatus& c : s.channels) {
        // A measured channel may still lack one of the two values, so each list takes what is
        // present and the two medians may rest on different channels.
        if (!c.measured) continue;
        if (c.noiseMv) noise.push_back(*c.noiseMv);
        if (c.encElectrons) enc.push_back(*c.encElectrons);
    }
    out.noiseMv = ampgain::median(noise);
    out.encElectrons = ampgain::median(enc);
    // Turns the percentage back into a sigma in gain units: a spread of 2.5 at a median gain of
    // 8.4 gives 2.5 * 8.4 / 100 = 0.21. The absolute value keeps the sigma from going negative
    // with a negative gain.
    if (s.gainSpreadPercent && s.medianGain)
        out.robustSigma = *s.gainSpreadPercent * std::fabs(*s.medianGain) / 100;
    return out;
}

// The values stand in the order of kColumns, one for each. Run id, run time and tag come from
// `latest`, the chip's newest run, while sort_time takes the run time of the status, which is the
// one row_from reads back.
std::vector<SqlValue> row_values(const ChipTableRow& r, const StoredRun& latest,
                                 const Served& served) {
    const ChipStatus& s = r.status;
    std::vector<std::string> badReasons;
    // One entry per bad channel, each an encoded list itself: the reasons {"low"} become "3:low",
    // and that entry is stored as "5:3:low". A channel number out of range still adds an empty
    // entry, which keeps the entries in step with badChannels.
    for (int c : s.badChannels)
        badReasons.push_back(c >= 0 && c < kChannels
                                 ? encode_texts(s.channels[static_cast<std::size_t>(c)].reasons)
                                 : std::string());
    // Keys and values alternate in one flat list, which row_from takes apart two at a time.
    std::vector<std::string> metadata;
    for (const auto& [key, value] : r.metadata) {
        metadata.push_back(key);
        metadata.push_back(value);
    }
    return {SqlValue(s.chip),
            SqlValue(latest.id),
            SqlValue(s.runTime),
            text_or_null(latest.record.runTime),
            SqlValue(std::int64_t{s.calibrations}),
            SqlValue(latest.record.tag),
            text_or_null(s.verdict),
            SqlValue(int_list(s.badChannels)),
            number(s.medianGain),
            number(served.noiseMv),
            number(served.encElectrons),
            number(served.robustSigma),
            SqlValue(s.measurement),
            number(s.gainSpreadPercent),
            SqlValue(encode_texts(s.reasons)),
            SqlValue(encode_texts(badReasons)),
            SqlValue(int_list(s.runIds)),
            SqlValue(r.limitsPath),
            SqlValue(r.limitsHash),
            SqlValue(r.judgedAt),
            SqlValue(r.judgedBy),
            SqlValue(r.judgementId),
            SqlValue(r.disposition),
            SqlValue(r.dispositionReason),
            SqlValue(r.dispositionBy),
            SqlValue(r.dispositionAt),
            SqlValue(encode_texts(metadata))};
}

// The inverse of row_values; each index is a position in kColumns. run_id, run_time, tag and the
// noise, ENC and sigma columns (9 to 11) are passed over. Of the channels only the reasons of bad
// ones are filled in, so a row read back has no gains or pass flags per channel.
ChipTableRow row_from(const std::vector<SqlValue>& v) {
    ChipTableRow r;
    ChipStatus& s = r.status;
    s.chip = text_of(v[0]);
    s.runTime = text_of(v[2]);
    s.calibrations = static_cast<int>(int_of(v[4]));
    s.verdict = text_of(v[6]);
    s.badChannels = parse_int_list<int>(text_of(v[7]));
    s.medianGain = double_of(v[8]);
    s.measurement = text_of(v[12]);
    s.gainSpreadPercent = double_of(v[13]);
    s.reasons = decode_texts(text_of(v[14]));
    const std::vector<std::string> badReasons = decode_texts(text_of(v[15]));
    // The k-th entry belongs to the k-th bad channel. The loop ends with the shorter list, and a
    // channel number outside the array is skipped.
    for (std::size_t k = 0; k < badReasons.size() && k < s.badChannels.size(); ++k)
        if (const int c = s.badChannels[k]; c >= 0 && c < kChannels)
            s.channels[static_cast<std::size_t>(c)].reasons = decode_texts(badReasons[k]);
    s.runIds = parse_int_list<std::int64_t>(text_of(v[16]));
    r.limitsPath = text_of(v[17]);
    r.limitsHash = text_of(v[18]);
    r.judgedAt = text_of(v[19]);
    r.judgedBy = text_of(v[20]);
    r.judgementId = int_of(v[21]);
    r.disposition = text_of(v[22]);
    r.dispositionReason = text_of(v[23]);
    r.dispositionBy = text_of(v[24]);
    r.dispositionAt = text_of(v[25]);
    const std::vector<std::string> metadata = decode_texts(text_of(v[26]));
    // The test on k + 1 drops a last key that has no value after it.
    for (std::size_t k = 0; k + 1 < metadata.size(); k += 2)
        r.metadata.emplace_back(metadata[k], metadata[k + 1]);
    return r;
}

// Names the columns in kColumns order for both the INSERT and the SELECT, which is what lets
// values be matched by position alone.
std::string column_list(std::size_t from = 0) {
    std::string out;
    for (std::size_t k = from; k < kNColumns; ++k)
        out += (k > from ? ", " : "") + std::string(kColumns[k]);
    return out;
}

// PostgreSQL: waits for any other transaction writing rows of these chips (of
// every chip when none is named), so that what is read next includes what it
// wrote. (SQLite's write transaction
// holds the database's write lock from its start.)
Result<void> lock_chips(SqlConnection& db, const std::vector<std::string>& chips) {
    if (db.backend() != Backend::PostgreSQL) return {};
    if (chips.empty()) {
        // With no chip named there are no keys to lock, so the whole table is taken. EXCLUSIVE
        // mode holds off other writers of the table but lets plain SELECTs go on.
        SqlResult locked = db.execute("LOCK TABLE chip_summary IN EXCLUSIVE MODE");
        if (!locked) return std::move(locked).error();
        return {};
    }
    std::set<std::int32_t> keys;  // ascending, so that two writers never wait for each other
    for (const std::string& chip : chips) {
        // Advisory locks take integers, so the name is hashed to 32 bits. Two names with the same
        // hash share one key: their writers then wait for each other without need, but no wait is
        // missed.
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (const char c : chip)
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        keys.insert(static_cast<std::int32_t>(h));
    }
    // Two-number keys, apart from the schema change's one-number key; as
    // parameters, so that the statement is the same for as many chips.
    std::string sql = "SELECT 0";
    std::vector<SqlValue> params;
    // The leading 0 in the SELECT lets each lock call begin with a comma. The values are bound as
    // 64-bit integers, hence the cast to the integer type the two-key form takes. The locks last
    // until the transaction ends.
    for (const std::int32_t k : keys) {
        params.push_back(SqlValue(std::int64_t{k}));
        sql += ", pg_advisory_xact_lock(7215002, $" + std::to_string(params.size()) + "::integer)";
    }
    if (SqlResult locked = db.execute(sql, params); !locked) return std::move(locked).error();
    return {};
}

}  // namespace

// The length counts bytes, so a text may hold ':', digits or line breaks without escaping: {"ab",
// "c"} becomes "2:ab1:c", and an empty text "0:".
std::string encode_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts)
        out += std::to_string(t.size()) + ':' + t;
    return out;
}

// Takes "2:ab1:c" apart by reading 2, checking the ':', cutting out "ab" and going on at "1:c". At
// the first entry that is not well formed it stops and returns the texts read so far, with no
// error.
std::vector<std::string> decode_texts(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t n = 0;
        const auto [colon, ec] = std::from_chars(s.data() + at, s.data() + s.size(), n);
        if (ec != std::errc() || colon == s.data() + s.size() || *colon != ':') break;
        const std::size_t start = static_cast<std::size_t>(colon - s.data()) + 1;
        // The length promises more bytes than are left, as in a text that was cut short.
        if (start + n > s.size()) break;
        out.push_back(s.substr(start, n));
        at = start + n;
    }
    return out;
}

// Returns the statements in the order they must run. The triggers go first, since the store now
// writes the rows itself; the table is emptied last, because rows from before have no values in
// the new columns.
std::vector<std::string> kept_chip_table_migration(Backend b, const std::string&) {
    std::vector<std::string> sql;
    if (b == Backend::SQLite) {
        sql.push_back("DROP TRIGGER IF EXISTS chip_summary_on_insert");
        sql.push_back("DROP TRIGGER IF EXISTS chip_summary_on_delete");
    } else {
        sql.push_back("DROP TRIGGER IF EXISTS chip_summary_on_insert ON runs");
        sql.push_back("DROP TRIGGER IF EXISTS chip_summary_on_delete ON runs");
        // After the triggers: PostgreSQL refuses to drop a function that a trigger still uses.
        sql.push_back("DROP FUNCTION IF EXISTS chip_summary_on_insert()");
        sql.push_back("DROP FUNCTION IF EXISTS chip_summary_on_delete()");
    }
    // The new columns are taken from kColumns itself, so a name appended there is also added by
    // this migration. Lists of run ids and reasons are encoded texts, hence TEXT for everything
    // but the two numeric columns.
    for (std::size_t k = kFirstNew; k < kNColumns; ++k) {
        const std::string c = kColumns[k];
        sql.push_back("ALTER TABLE chip_summary ADD COLUMN " + c +
                      (c == "judgement_id"          ? " BIGINT"
                       : c == "gain_spread_percent" ? " DOUBLE PRECISION"
                                                    : " TEXT"));
    }
    // A descending sort puts chips without a value last, then by name: on
    // PostgreSQL an index of that order serves it.
    if (b == Backend::PostgreSQL)
        for (const char* c : kSorted)
            sql.push_back(std::string("CREATE INDEX chip_summary_") + c +
                          "_desc ON chip_summary (" + c + " DESC NULLS LAST, chip)");
    // The rows themselves are written when migrate ends (refresh_chip_summaries).
    sql.push_back("DELETE FROM chip_summary");
    return sql;
}

// Replaces the rows instead of updating them, so a refresh can be repeated with the same outcome.
// It opens no transaction of its own: when a step fails after the DELETE, getting the old rows
// back is up to the caller's transaction.
Result<void> refresh_chip_summaries(Store& store, const std::vector<std::string>& chips,
                                    const std::map<std::int64_t, const RunRecord*>& written) {
    // Within the databases' limits on a statement's parameters.
    constexpr std::size_t kChipsPerPass = 500;
    if (chips.size() > kChipsPerPass) {
        // 1200 chips make parts of 500, 500 and 200. A part is never empty, which matters because
        // an empty list means every chip.
        for (std::size_t first = 0; first < chips.size(); first += kChipsPerPass) {
            const auto from = chips.begin() + static_cast<std::ptrdiff_t>(first);
            const std::vector<std::string> part(
                from,
                from + static_cast<std::ptrdiff_t>(std::min(kChipsPerPass, chips.size() - first)));
            if (Result<void> kept = refresh_chip_summaries(store, part, written); !kept)
                return kept;
        }
        return {};
    }
    SqlConnection& db = connection_of(store);
    // Must come before the first read: runs read ahead of the lock could miss what another writer
    // was about to commit, and the row would be written from old data.
    if (Result<void> locked = lock_chips(db, chips); !locked) return locked;
    std::vector<StoredRun> runs;
    Result<std::vector<ChipStatus>> statuses = load_chip_statuses(store, chips, runs, written);
    if (!statuses) return std::move(statuses).error();
    std::map<std::int64_t, const StoredRun*> byId;
    std::map<std::string, const StoredRun*> latest;
    // Both maps point into `runs`, which must stay unchanged until the rows are written. For a
    // chip with several runs the last assignment, its newest run, stays.
    for (const StoredRun& r : runs) {
        byId[r.id] = &r;
        latest[r.record.chip] = &r;  // runs come oldest first
    }
    // Worked out here because the statuses are moved into chip_table below and cannot be used
    // afterwards.
    std::map<std::string, Served> served;
    for (const ChipStatus& s : *statuses)
        served[s.chip] = served_medians(s, byId);
    const Result<std::vector<Judgement>> judgements = load_judgements(store, chips);
    if (!judgements) return judgements.error();
    const Result<std::vector<Disposition>> dispositions = load_dispositions(store, chips);
    if (!dispositions) return dispositions.error();
    const Result<std::map<std::int64_t, Metadata>> metadata =
        chips.empty() ? load_metadata(store, {}) : load_chip_metadata(store, chips);
    if (!metadata) return metadata.error();
    const ChipTable table =
        chip_table(std::move(*statuses), runs, *judgements, *dispositions, *metadata);

    // Deletes exactly the rows about to be written again, or all of them when no chip is named. A
    // named chip for which no status was computed is left without a row.
    std::vector<SqlValue> params;
    std::string where;
    if (!chips.empty()) where = " WHERE chip IN (" + parameter_list(chips, params) + ")";
    if (const SqlResult r = db.execute("DELETE FROM chip_summary" + where, params); !r.ok())
        return r.error();
    // Many rows to a statement: a batch of records costs a few statements.
    constexpr std::size_t kRowsPerStatement = 64;
    const std::string head = "INSERT INTO chip_summary (" + column_list() + ") VALUES ";
    for (std::size_t first = 0; first < table.rows.size(); first += kRowsPerStatement) {
        const std::size_t end = std::min(table.rows.size(), first + kRowsPerStatement);
        std::string sql = head;
        std::vector<SqlValue> values;
        values.reserve((end - first) * kNColumns);
        for (std::size_t i = first; i < end; ++i) {
            const ChipTableRow& row = table.rows[i];
            // `latest` and the statuses come from the same runs, so the chip is expected to be
            // there; at() would throw otherwise.
            const StoredRun& last = *latest.at(row.status.chip);
            for (SqlValue& v : row_values(row, last, served[row.status.chip]))
                values.push_back(std::move(v));
            sql += i > first ? ", (" : "(";
            // The row's values are already appended, so its first placeholder is size - kNColumns
            // + 1: $1 for the first row (27 - 27 + 1) and $28 for the second (54 - 27 + 1).
            for (std::size_t k = 0; k < kNColumns; ++k)
                sql += (k ? ", $" : "$") + std::to_string(values.size() - kNColumns + k + 1);
            sql += ")";
        }
        if (const SqlResult r = db.execute(sql, values); !r.ok()) return r.error();
    }
    return {};
}

// Rebuilds the table from the stored rows alone, without touching runs or judgements. The free
// keys are not stored as such but gathered again from the metadata of the rows.
Result<ChipTable> load_kept_chip_table(Store& store) {
    ChipTable table;
    const SqlResult r =
        connection_of(store).execute("SELECT " + column_list() + " FROM chip_summary");
    if (!r.ok()) return store.named_error(r.error());
    table.rows.reserve(r->rows.size());
    // A set, so that a key used by many chips gives one column and the columns come out sorted.
    std::set<std::string> freeKeys;
    for (const auto& row : r->rows) {
        table.rows.push_back(row_from(row));
        for (const auto& [key, value] : table.rows.back().metadata)
            if (std::find(std::begin(kStandardKeys), std::end(kStandardKeys), key) ==
                std::end(kStandardKeys))
                freeKeys.insert(key);
    }
    // In the order of the chips' names as bytes, whatever the database's collation.
    auto by_chip = [](const ChipTableRow& a, const ChipTableRow& b) {
        return a.status.chip < b.status.chip;
    };
    if (!std::is_sorted(table.rows.begin(), table.rows.end(), by_chip))
        std::sort(table.rows.begin(), table.rows.end(), by_chip);
    table.freeKeys.assign(freeKeys.begin(), freeKeys.end());
    return table;
}

}  // namespace ampgain::store
