/*
 * Keeps run records in an SQLite or PostgreSQL database and reads them back. The column tables
 * behind run_columns() and channel_columns() drive the CREATE, ALTER, INSERT and SELECT text as
 * well as the moving of values, so their order ties columns, parameters and result cells together.
 * Store::open reads the schema version, migrates a new database and refuses a schema it cannot
 * work with, before a caller gets the Store. A write looks the run up by a key made from its
 * content, adds what is new, refreshes the kept row of the chip and commits all of it at once.
 * Loading selects the columns that the schema version of the database has, then puts the channels
 * into the runs already read.
 */
#include "store/store.h"
#include "store/store_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "record/fields.h"
#include "record/hash_json.h"
#include "store/campaign_queries.h"
#include "store/chip_summary.h"

namespace ampgain::store {
namespace {

using json = nlohmann::json;

// --- values to and from the database --------------------------------------

SqlValue val(const OptInt& v) {
    // An empty optional becomes NULL, which opt_int turns back into an empty optional when the row
    // is read.
    return v ? SqlValue(*v) : SqlValue();
}
SqlValue val(double v) {
    return SqlValue(v);
}
SqlValue val(std::int64_t v) {
    return SqlValue(v);
}
SqlValue text(const std::string& v) {
    return SqlValue(v);
}
template <class T>
SqlValue list(const std::vector<T>& v) {
    // The list goes into one text cell as JSON: {3, 7} is stored as [3,7], and an empty list as
    // [], not as NULL.
    return SqlValue(json(v).dump());
}

// Anything but a JSON object, such as the null that callers pass for a missing hash, gives a
// HashRecord with both parts empty. A missing member also gives an empty part.
HashRecord hash_from(const json& j) {
    HashRecord h;
    if (j.is_object()) {
        h.algorithm = j.value("algorithm", "");
        h.value = j.value("value", "");
    }
    return h;
}

// --- the tables, column by column ------------------------------------------
// `since` is the migration that added the column; a column is never removed
// or changed, so that the tables of migration N are these columns up to N.

constexpr const char* kReal = "DOUBLE PRECISION";
constexpr const char* kInt = "BIGINT";
constexpr const char* kText = "TEXT";

// A column is of one of two kinds: with `field` set, the field table moves the value to and from
// r.summary; otherwise both get and set must be there, since they are called without a check for
// null.
struct RunColumn {
    const char* name;
    const char* type;
    int since;
    SqlValue (*get)(const RunRecord&) = nullptr;
    void (*set)(RunRecord&, const SqlValue&) = nullptr;
    const record::SummaryField* field = nullptr;  // a column of the record's summary table

    SqlValue value(const RunRecord& r) const {
        return field ? record::field_value(*field, r.summary) : get(r);
    }
    void assign(RunRecord& r, const SqlValue& v) const {
        if (field)
            record::set_field(*field, r.summary, v);
        else
            set(r, v);
    }
};

// Booleans share the integer type, and every type not named here is kept as text. The result goes
// into CREATE and ALTER statements, so another answer for a field already in use would no longer
// match the tables that exist.
const char* sql_type(record::FieldType t) {
    switch (t) {
        case record::FieldType::Number:
            return kReal;
        case record::FieldType::Integer:
        case record::FieldType::Boolean:
            return kInt;
        default:
            return kText;
    }
}

// The order counts. INSERT, SELECT and the loading of a row all walk this array from front to
// back, and limits_path has to come before the other limits columns because its setter creates the
// record that theirs fill in.
const RunColumn kRunOwnColumns[] = {
    {"record_hash", kText, 1, [](const RunRecord& r) { return text(r.recordHash); },
     [](RunRecord& r, const SqlValue& v) { r.recordHash = text_of(v); }},
    {"schema_version", kInt, 1,
     [](const RunRecord& r) { return val(std::int64_t{r.schemaVersion}); },
     [](RunRecord& r, const SqlValue& v) { r.schemaVersion = static_cast<int>(int_of(v)); }},
    {"program", kText, 1, [](const RunRecord& r) { return text(r.program); },
     [](RunRecord& r, const SqlValue& v) { r.program = text_of(v); }},
    {"program_version", kText, 1, [](const RunRecord& r) { return text(r.version); },
     [](RunRecord& r, const SqlValue& v) { r.version = text_of(v); }},
    {"chip", kText, 1, [](const RunRecord& r) { return text(r.chip); },
     [](RunRecord& r, const SqlValue& v) { r.chip = text_of(v); }},
    {"tag", kText, 1, [](const RunRecord& r) { return text(r.tag); },
     [](RunRecord& r, const SqlValue& v) { r.tag = text_of(v); }},
    {"config", kText, 1, [](const RunRecord& r) { return text(r.config); },
     [](RunRecord& r, const SqlValue& v) { r.config = text_of(v); }},
    {"idet_config", kInt, 1, [](const RunRecord& r) { return val(std::int64_t{r.idetConfig}); },
     [](RunRecord& r, const SqlValue& v) { r.idetConfig = static_cast<int>(int_of(v)); }},
    {"fit_min", kReal, 1, [](const RunRecord& r) { return val(r.fitMin); },
     [](RunRecord& r, const SqlValue& v) { r.fitMin = double_of(v).value_or(0); }},
    {"fit_max", kReal, 1, [](const RunRecord& r) { return val(r.fitMax); },
     [](RunRecord& r, const SqlValue& v) { r.fitMax = double_of(v).value_or(0); }},
    {"adc_file", kText, 1, [](const RunRecord& r) { return text(r.adcFile); },
     [](RunRecord& r, const SqlValue& v) { r.adcFile = text_of(v); }},
    {"gain_log", kText, 1, [](const RunRecord& r) { return text(r.gainLog); },
     [](RunRecord& r, const SqlValue& v) { r.gainLog = text_of(v); }},
    {"frames_analysed", kInt, 1, [](const RunRecord& r) { return val(r.framesAnalysed); },
     [](RunRecord& r, const SqlValue& v) { r.framesAnalysed = int_of(v); }},
    {"read_stop", kText, 1, [](const RunRecord& r) { return text(r.readStop); },
     [](RunRecord& r, const SqlValue& v) { r.readStop = text_of(v); }},
    {"read_lines", kInt, 1, [](const RunRecord& r) { return val(r.readLines); },
     [](RunRecord& r, const SqlValue& v) { r.readLines = int_of(v); }},
    {"read_bytes", kInt, 1, [](const RunRecord& r) { return val(r.readBytes); },
     [](RunRecord& r, const SqlValue& v) { r.readBytes = int_of(v); }},
    {"read_stop_line", kInt, 1, [](const RunRecord& r) { return val(r.readStopLine); },
     [](RunRecord& r, const SqlValue& v) { r.readStopLine = opt_int(v); }},
    {"flag_rules", kText, 1, [](const RunRecord& r) { return text(r.flagRulesJson); },
     [](RunRecord& r, const SqlValue& v) { r.flagRulesJson = text_of(v); }},
    // Schema-2 records: the run, noise, limits, verdict and links (migration 2),
    // the medians of the gain errors and of the peak time (migration 3).
    {"run_time", kText, 2, [](const RunRecord& r) { return text_or_null(r.runTime); },
     [](RunRecord& r, const SqlValue& v) { r.runTime = text_of(v); }},
    {"adc_size", kInt, 2, [](const RunRecord& r) { return val(r.sizeBytes); },
     [](RunRecord& r, const SqlValue& v) { r.sizeBytes = opt_int(v); }},
    {"adc_hash_algorithm", kText, 2,
     [](const RunRecord& r) { return r.adcHash ? text(r.adcHash->algorithm) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         // The hash is spread over two columns, and each setter keeps the half that the other may
         // have set, so these two work in either order. NULL in both leaves adcHash empty.
         if (!is_null(v)) r.adcHash = HashRecord{text_of(v), r.adcHash ? r.adcHash->value : ""};
     }},
    {"adc_hash", kText, 2,
     [](const RunRecord& r) { return r.adcHash ? text(r.adcHash->value) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         if (!is_null(v)) r.adcHash = HashRecord{r.adcHash ? r.adcHash->algorithm : "", text_of(v)};
     }},
    {"limits_path", kText, 2,
     [](const RunRecord& r) { return r.limits ? text(r.limits->path) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         // The path decides whether the run has limits at all: NULL leaves r.limits empty, and the
         // setters of the three columns after it then do nothing.
         if (!is_null(v)) {
             if (!r.limits) r.limits = LimitsRecord{};
             r.limits->path = text_of(v);
         }
     }},
    {"limits_schema", kInt, 2,
     [](const RunRecord& r) { return r.limits ? val(r.limits->schema) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         if (r.limits) r.limits->schema = int_of(v);
     }},
    {"limits_hash_algorithm", kText, 2,
     [](const RunRecord& r) { return r.limits ? text(r.limits->hash.algorithm) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         if (r.limits) r.limits->hash.algorithm = text_of(v);
     }},
    {"limits_hash", kText, 2,
     [](const RunRecord& r) { return r.limits ? text(r.limits->hash.value) : SqlValue(); },
     [](RunRecord& r, const SqlValue& v) {
         if (r.limits) r.limits->hash.value = text_of(v);
     }},
    {"verdict", kText, 2, [](const RunRecord& r) { return text_or_null(r.verdict); },
     [](RunRecord& r, const SqlValue& v) { r.verdict = text_of(v); }},
    {"verdict_reasons", kText, 2, [](const RunRecord& r) { return list(r.verdictReasons); },
     [](RunRecord& r, const SqlValue& v) { r.verdictReasons = from_list<std::string>(v); }},
    {"bad_channels", kText, 2, [](const RunRecord& r) { return list(r.badChannels); },
     [](RunRecord& r, const SqlValue& v) { r.badChannels = from_list<int>(v); }},
    {"verdict_line", kText, 2, [](const RunRecord& r) { return text_or_null(r.verdictLine); },
     [](RunRecord& r, const SqlValue& v) { r.verdictLine = text_of(v); }},
    {"reference", kText, 2,
     [](const RunRecord& r) {
         // The whole reference sits in one cell as a JSON object, while NULL says that the run has
         // none.
         if (!r.reference) return SqlValue();
         const ReferenceRecord& f = *r.reference;
         return SqlValue(json{{"path", f.path},
                              {"chip", f.chip},
                              {"tag", f.tag},
                              {"kind", f.kind},
                              {"hash", hash_json<json>(f.hash)}}
                             .dump());
     },
     [](RunRecord& r, const SqlValue& v) {
         // With exceptions turned off, text that does not parse gives a discarded value. That is
         // not an object, so the run loads without a reference instead of failing the whole load.
         const json j = json::parse(text_of(v), nullptr, false);
         if (!j.is_object()) return;
         r.reference = ReferenceRecord{j.value("path", ""), j.value("chip", ""), j.value("tag", ""),
                                       j.value("kind", ""), hash_from(j.value("hash", json()))};
     }},
    {"merged", kText, 2,
     [](const RunRecord& r) {
         if (!r.merged) return SqlValue();
         // The hashes keep their order in the array. key_of joins them in that order, so a record
         // read back gives the same key basis.
         json hashes = json::array();
         for (const HashRecord& h : r.merged->hashes)
             hashes.push_back(hash_json<json>(h));
         return SqlValue(json{
             {"adcFiles", r.merged->adcFiles},
             {"hashes", hashes},
             {"record",
              {{"path", r.merged->recordPath}, {"hash", hash_json<json>(r.merged->recordHash)}}}}
                             .dump());
     },
     [](RunRecord& r, const SqlValue& v) {
         const json j = json::parse(text_of(v), nullptr, false);
         if (!j.is_object()) return;
         // The record is built aside and assigned at the end. A member missing from the JSON
         // leaves its part empty, but the run still counts as merged.
         MergedRecord m;
         m.adcFiles = j.value("adcFiles", std::vector<std::string>{});
         for (const json& h : j.value("hashes", json::array()))
             m.hashes.push_back(hash_from(h));
         const json other = j.value("record", json::object());
         m.recordPath = other.value("path", "");
         m.recordHash = hash_from(other.value("hash", json()));
         r.merged = m;
     }},
};

// The record's channel table, column by column.
struct ChannelColumn {
    // Name, type and migration are copied from the field, and the field does the reading and
    // writing. The pointer must stay valid as long as the column does.
    const char* name;
    const char* type;
    int since;
    const record::ChannelField* field;

    SqlValue get(const ChannelRecord& c) const { return record::field_value(*field, c); }
    void set(ChannelRecord& c, const SqlValue& v) const { record::set_field(*field, c, v); }
};

// Built on the first call and shared from then on. Fields without a column name belong to the
// record but have no place in the database, so they are left out. Each entry points into the table
// of channel_fields(), which has to stay in place.
const std::vector<ChannelColumn>& channel_columns() {
    static const std::vector<ChannelColumn> columns = [] {
        std::vector<ChannelColumn> out;
        for (const record::ChannelField& f : record::channel_fields())
            if (f.column != nullptr) out.push_back({f.column, sql_type(f.type), f.migration, &f});
        return out;
    }();
    return columns;
}

// The run's own columns, then the record's summary table.
const std::vector<RunColumn>& run_columns() {
    // Summary fields go behind the run's own columns with null get and set, which makes value()
    // and assign() take the path through `field`. The limits columns keep their order this way.
    static const std::vector<RunColumn> columns = [] {
        std::vector<RunColumn> out(std::begin(kRunOwnColumns), std::end(kRunOwnColumns));
        for (const record::SummaryField& f : record::summary_fields())
            if (f.column != nullptr)
                out.push_back({f.column, sql_type(f.type), f.migration, nullptr, nullptr, &f});
        return out;
    }();
    return columns;
}

// --- migrations --------------------------------------------------------------

// The columns migration `version` adds to the tables it did not create.
std::vector<std::string> added_columns(int version) {
    // One ALTER statement is made for each column. The columns get neither NOT NULL nor a default,
    // so rows stored before the migration hold NULL there and the setters must cope with it. For
    // version 2 the first statement is "ALTER TABLE runs ADD COLUMN run_time TEXT".
    std::vector<std::string> sql;
    for (const RunColumn& c : run_columns())
        if (c.since == version)
            sql.push_back(std::string("ALTER TABLE runs ADD COLUMN ") + c.name + " " + c.type);
    for (const ChannelColumn& c : channel_columns())
        if (c.since == version)
            sql.push_back(std::string("ALTER TABLE channels ADD COLUMN ") + c.name + " " + c.type);
    return sql;
}

// Takes just the columns with since == 1, even for a new database, because the later migrations
// add theirs by ALTER and would fail on a column that is already there. The UNIQUE on record_key
// is what the insert's ON CONFLICT clause relies on, and deleting a run takes its channels along.
std::vector<std::string> run_tables(Backend, const std::string& id) {
    std::string runs = "CREATE TABLE runs (" + id +
                       ", record_key TEXT NOT NULL UNIQUE, source TEXT, "
                       "ingested_at TEXT NOT NULL";
    for (const RunColumn& c : run_columns())
        if (c.since == 1) runs += std::string(", ") + c.name + " " + c.type;
    std::string channels =
        "CREATE TABLE channels (run_id BIGINT NOT NULL REFERENCES runs(id) ON DELETE "
        "CASCADE, channel BIGINT NOT NULL";
    for (const ChannelColumn& c : channel_columns())
        if (c.since == 1) channels += std::string(", ") + c.name + " " + c.type;
    return {runs + ")", channels + ", PRIMARY KEY (run_id, channel))",
            "CREATE INDEX runs_chip ON runs (chip)"};
}

// The added columns come first because the index at the end needs run_time, which this migration
// creates.
std::vector<std::string> schema_two(Backend, const std::string& id) {
    std::vector<std::string> sql = added_columns(2);
    // One failure is kept for each chip, tag and ADC file. record_failure deletes the old row
    // before it inserts, so that this UNIQUE does not refuse a second failure of the same file.
    sql.push_back("CREATE TABLE failed_runs (" + id +
                  ", chip TEXT NOT NULL, tag TEXT NOT NULL, adc_file TEXT NOT NULL, "
                  "message TEXT NOT NULL, exit_status BIGINT, failed_at TEXT NOT NULL, "
                  "UNIQUE (chip, tag, adc_file))");
    sql.push_back("CREATE INDEX runs_chip_time ON runs (chip, run_time)");
    return sql;
}

// All of this migration comes from the `since` values in the column tables: marking another column
// with 3 would change a step that existing databases have already taken.
std::vector<std::string> schema_three(Backend, const std::string&) {
    return added_columns(3);
}

std::vector<std::string> schema_six(Backend, const std::string&) {
    return added_columns(6);
}

// Each stored record looks up its measurement's latest judgement by run ids.
std::vector<std::string> judgement_index(Backend, const std::string&) {
    return {"CREATE INDEX judgements_run_ids ON judgements (run_ids)"};
}

std::vector<std::string> stand_tables(Backend b, const std::string&) {
    return stand_tables_migration(b);
}

using MigrationStatements = std::vector<std::string> (*)(Backend, const std::string& idColumn);

// Migration k is the k-th entry; a landed entry is never changed.
constexpr MigrationStatements kMigrations[] = {
    run_tables,   schema_two, schema_three,    campaign_summary_migration,
    stand_tables, schema_six, judgement_index, kept_chip_table_migration,
};
// A new migration and the raised version number have to come together, since migrate() uses the
// version as the bound when it indexes this array.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Everything the database keeps for one run in schema `version`.
std::string run_insert_sql(int version) {
    std::string names = "record_key, source, ingested_at";
    std::string values = "$1, $2, $3";
    // The three fixed parameters come first, so the numbering goes on at $4, which is record_hash.
    // The caller has to append its values in the order of run_columns() to match.
    int n = 3;
    for (const RunColumn& c : run_columns()) {
        if (c.since > version) continue;
        names += std::string(", ") + c.name;
        values += ", $" + std::to_string(++n);
    }
    // When the key is already there, nothing is inserted and no id comes back. The empty result is
    // how ingest_within learns of it without an error that would spoil the transaction.
    return "INSERT INTO runs (" + names + ") VALUES (" + values +
           ") ON CONFLICT (record_key) DO NOTHING RETURNING id";
}

// Builds one statement that inserts all kChannels rows of a run. Parameters are numbered row by
// row: with 10 columns a row, the first takes $1 to $10 and the second $11 to $20, so the values
// must be listed channel after channel.
std::string channel_insert_sql(int version) {
    std::string names = "run_id, channel";
    int per_row = 2;
    for (const ChannelColumn& c : channel_columns()) {
        if (c.since > version) continue;
        names += std::string(", ") + c.name;
        ++per_row;
    }
    std::string sql = "INSERT INTO channels (" + names + ") VALUES ";
    int n = 0;
    for (int row = 0; row < kChannels; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (int i = 0; i < per_row; ++i)
            sql += (i == 0 ? "$" : ", $") + std::to_string(++n);
        sql += ")";
    }
    return sql;
}

std::string failed(const std::string& what, const std::string& error) {
    return what + ": " + error;
}

}  // namespace

namespace {
// Hashes what identifies a run into one key. The basis is the hash of the ADC data if there is
// one, else that of the record, with the merged inputs added: "ab" merged with "cd" gives
// "adc:ab+cd". Any change to the parts, their order or their format changes the keys, and runs
// already stored would no longer be recognised.
std::string key_of(const RunRecord& r, bool withJudgement) {
    std::string basis = r.adcHash ? "adc:" + r.adcHash->value : "record:" + r.recordHash;
    if (r.merged)
        for (const HashRecord& h : r.merged->hashes)
            basis += "+" + h.value;
    // 17 significant digits tell any two different doubles apart, so two fit ranges that differ in
    // the last bit get different keys. Two such numbers of at most 24 characters, the colon and
    // the final zero fit into 64.
    char range[64];
    std::snprintf(range, sizeof range, "%.17g:%.17g", r.fitMin, r.fitMax);
    std::vector<std::string> parts = {basis, r.chip, r.tag, r.config, std::to_string(r.idetConfig),
                                      range};
    if (withJudgement) {
        // A missing limits or reference record still adds an empty part, so the parts after it
        // keep their position.
        parts.push_back(r.limits ? r.limits->hash.value : "");
        parts.push_back(r.reference ? r.reference->hash.value : "");
    }
    parts.push_back(r.program + " " + r.version);
    std::string joined;
    // The separator after each part keeps neighbours apart: chip "a" with tag "bc" does not give
    // the same text as chip "ab" with tag "c".
    for (const std::string& p : parts)
        joined += p + '\x1f';
    return content_hash(joined);
}
}  // namespace

// Limits and reference are left out, so the same measurement judged again under other limits finds
// its stored run and adds a judgement to it instead of a second run.
std::string record_key(const RunRecord& r) {
    return key_of(r, false);
}

// The key with the hashes of limits and reference in it. It is used for lookups, to find runs
// stored under such a key; new rows get record_key.
std::string legacy_record_key(const RunRecord& r) {
    return key_of(r, true);
}

// Takes over the connection but does not ask the database for its schema; open() calls
// read_version() before it hands the Store out.
Store::Store(std::string location, std::unique_ptr<SqlConnection> db)
    : location_(std::move(location)), db_(std::move(db)) {}

Store::~Store() = default;

Result<void> Store::read_version() {
    // A database this program never touched has no schema_migrations table.
    const Result<bool> exists = db_->has_table("schema_migrations");
    if (!exists) return exists.error();
    if (!*exists) {
        schemaVersion_ = 0;
        return {};
    }
    const SqlResult v = db_->execute("SELECT max(version) FROM schema_migrations");
    if (!v.ok()) return v.error();
    // max() gives one row even for an empty table, with NULL in it, so a migrations table without
    // entries also counts as version 0.
    schemaVersion_ = static_cast<int>(opt_int(v->rows.at(0).at(0)).value_or(0));
    return {};
}

// Connects by the kind of location, reads the version and then sorts the cases: a new database
// opened for writing is migrated, a newer schema is refused, and an older one is refused unless
// the options allow it. An error on the way destroys the Store and its connection.
Result<std::unique_ptr<Store>> Store::open(const std::string& location,
                                           const StoreOptions& options) {
    const Result<Backend> backend = location_backend(location);
    if (!backend) return backend.error();
    // A placeholder, since a Result has to hold something; both branches below replace it.
    Result<std::unique_ptr<SqlConnection>> db = Error{};
    if (*backend == Backend::PostgreSQL) {
        db = open_postgres(location, options.readOnly);
    } else {
        // The error code keeps exists() from throwing. The check is made for read-only use, where
        // a missing file is an error; a writable open goes on to open_sqlite without it.
        std::error_code ec;
        if (options.readOnly && !std::filesystem::exists(location, ec))
            return Error{"'" + location + "': no such database"};
        db = open_sqlite(location, options.readOnly);
        if (!db) return Error{"'" + location + "': " + db.error().message};
    }
    if (!db) return std::move(db).error();
    std::unique_ptr<Store> store(new Store(location, std::move(*db)));
    if (Result<void> read = store->read_version(); !read) return store->named_error(read.error());
    // Version 0 means that no migration is on record. Read-only use must not create tables, so
    // there the version stays 0 and the check for older schemas below decides.
    if (store->schemaVersion_ == 0 && !options.readOnly) {
        // A new database gets the current schema.
        if (Result<std::vector<int>> made = store->migrate(false); !made)
            return std::move(made).error();
    }
    // Taken after the migration, which has raised the version of a new database to the current
    // one.
    const int v = store->schemaVersion_;
    if (v > kSchemaVersion)
        return Error{"the database has schema " + std::to_string(v) +
                     ", newer than this program's " + std::to_string(kSchemaVersion) +
                     ": use a newer ampgain-campaign"};
    // Version 0 gets here in read-only use alone, because a writable open has just migrated it;
    // hence the advice to ingest first. Other old versions are told to migrate, as that is not
    // done unasked for a database with data in it.
    if (v < kSchemaVersion && !options.allowOlderSchema)
        return Error{v == 0 ? "the database holds no campaign (no schema): ingest into it first"
                            : "the database has schema " + std::to_string(v) +
                                  ", older than this program's " + std::to_string(kSchemaVersion) +
                                  ": run 'ampgain-campaign migrate " + location + "' first"};
    return store;
}

// Brings the database to the current schema and returns the migrations applied, an empty list if
// there were none. With `rebuild` the kept chip rows are computed again even then. Any failure
// undoes all the steps of the call, not just the one that failed.
Result<std::vector<int>> Store::migrate(bool rebuild) {
    // All pending migrations in one transaction: a concurrent program sees
    // the schema before or after, never in between.
    if (Result<void> begun = db_->begin_schema_change(); !begun)
        return Error{failed("cannot migrate", begun.error().message)};
    std::vector<int> applied;
    // Read again inside the transaction, because another program may have migrated the database
    // since it was opened; going by the old number would repeat its steps.
    Result<void> done = read_version();
    const int from = schemaVersion_;
    if (done && from == 0)
        done = db_->execute_script(
            "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, applied_at TEXT NOT "
            "NULL)");
    // Stays 0 when the failure is outside the loop, which works because migrations count from 1.
    int failedAt = 0;  // the migration that failed
    // Starts behind the last migration applied: from version 5, the entries 5, 6 and 7 of the
    // array run as migrations 6, 7 and 8. A failure ends the loop through `done`.
    for (int next = from + 1; done && next <= kSchemaVersion; ++next) {
        const std::vector<std::string> statements =
            kMigrations[next - 1](db_->backend(), db_->id_column());
        for (const std::string& statement : statements) {
            done = db_->execute_script(statement);
            if (!done) break;
        }
        // The version row is written in the same transaction as the tables it speaks for, so the
        // recorded version cannot run ahead of them.
        if (done)
            if (SqlResult r = db_->execute(
                    "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                    {SqlValue(std::int64_t{next}), SqlValue(utc_now())});
                !r)
                done = std::move(r).error();
        if (done)
            applied.push_back(next);
        else
            failedAt = next;
    }
    // The version is raised before the refresh because code that reads through this Store, as
    // load_runs does, picks its columns by it. New tables alone would leave the kept rows empty or
    // out of date.
    if (done && (rebuild || !applied.empty())) {
        // Every chip's kept row computed again, in the schema just made.
        schemaVersion_ = kSchemaVersion;
        done = refresh_chip_summaries(*this, {});
    }
    if (done) {
        // A failure here does not undo the migration: it is kept as a warning, and a later call
        // that succeeds clears it.
        Result<void> query = db_->set_up_read_only_query();
        queryWarning_ = query ? std::nullopt : std::optional<Error>(std::move(query).error());
    }
    if (done) done = db_->commit();
    if (!done) {
        // The rollback takes the tables back, but schemaVersion_ may already have been raised for
        // the refresh, so it has to be read again.
        db_->rollback();
        // The version as it was, if it can be read.
        (void)read_version();
        // The text names the step where there is one: "migration 4 failed: ..." for a statement of
        // the fourth migration, "cannot migrate: ..." for trouble at the start, in the refresh or
        // in the commit.
        return Error{failed(failedAt != 0 ? "migration " + std::to_string(failedAt) + " failed"
                                          : std::string("cannot migrate"),
                            done.error().message)};
    }
    // A database that was already newer than this program keeps its own number, so that lowering
    // it here does not hide the difference.
    schemaVersion_ = std::max(from, kSchemaVersion);
    return applied;
}

// Does the writes for one record inside a transaction that the caller has begun, and leaves commit
// and rollback to the caller. It returns true if a run or a judgement was added, which tells the
// caller whether there is something to refresh and commit.
Result<bool> Store::ingest_within(const RunRecord& record, const std::string& source,
                                  const Metadata& metadata, IngestResult& out) {
    // Built once for the current schema and shared by all stores, so writing needs a database that
    // has been migrated fully.
    static const std::string kRunInsert = run_insert_sql(kSchemaVersion);
    static const std::string kChannelInsert = channel_insert_sql(kSchemaVersion);
    const std::string key = record_key(record);
    // Same order as the placeholders of run_insert_sql: the key, the source, the time, then the
    // columns of run_columns().
    std::vector<SqlValue> run = {SqlValue(key), SqlValue(source), SqlValue(utc_now())};
    for (const RunColumn& c : run_columns())
        run.push_back(c.value(record));
    std::vector<SqlValue> channels;
    // Room for the table's columns plus run id and channel number, for each of the kChannels rows.
    channels.reserve(channel_columns().size() * kChannels + 2 * kChannels);

    // No row or a NULL id gives 0, which the code below reads as "not stored".
    auto existing_id = [&](const SqlResult& r) {
        return r->rows.empty() ? std::int64_t{0} : opt_int(r->rows[0][0]).value_or(0);
    };
    // Both keys are tried, so a run stored under the legacy key is found and not stored a second
    // time. Its row keeps the key it has.
    const SqlResult before =
        db_->execute("SELECT id FROM runs WHERE record_key = $1 OR record_key = $2",
                     {SqlValue(key), SqlValue(legacy_record_key(record))});
    if (!before.ok()) return before.error();
    out.runId = existing_id(before);
    bool stored = false;
    if (out.runId == 0) {
        const SqlResult inserted = db_->execute(kRunInsert, run);
        if (!inserted.ok()) return inserted.error();
        if (inserted->rows.empty()) {
            // Another program stored it since.
            const SqlResult other =
                db_->execute("SELECT id FROM runs WHERE record_key = $1", {SqlValue(key)});
            if (!other.ok()) return other.error();
            out.runId = existing_id(other);
        } else {
            stored = true;
            out.runId = existing_id(inserted);
        }
    }
    // Channels, metadata and the end of a failure belong to the first storing of a run. For a run
    // that is already there they are skipped, so metadata given with a repeat is not added.
    if (stored) {
        // The insert statement has room for exactly kChannels rows, so the record must bring that
        // many channels or the parameters do not match.
        for (const ChannelRecord& ch : record.channels) {
            channels.push_back(SqlValue(out.runId));
            channels.push_back(SqlValue(std::int64_t{ch.channel}));
            for (const ChannelColumn& c : channel_columns())
                channels.push_back(c.get(ch));
        }
        if (const SqlResult r = db_->execute(kChannelInsert, channels); !r.ok()) return r.error();
        // Once a file has been stored as a run, its earlier failure no longer holds and is dropped
        // in the same transaction.
        if (const SqlResult r = db_->execute(
                "DELETE FROM failed_runs WHERE chip = $1 AND tag = $2 AND adc_file = $3",
                {SqlValue(record.chip), SqlValue(record.tag), SqlValue(record.adcFile)});
            !r.ok())
            return r.error();
        if (Result<void> m = insert_metadata(*db_, out.runId, metadata); !m) return m.error();
    }
    // This runs for stored and already stored runs alike: a record with new limits brings a new
    // verdict for an old run. insert_judgement tells whether it added one.
    if (!record.verdict.empty() && out.runId != 0) {
        const Result<bool> added = insert_judgement(*db_, record_judgement(record, out.runId));
        if (!added) return added.error();
        out.judged = *added;
    }
    out.status = stored ? IngestStatus::Stored : IngestStatus::AlreadyStored;
    // For a known run judged under new limits the status is AlreadyStored and the result is still
    // true, because its judgement was added.
    return stored || out.judged;
}

// Stores one record in a transaction of its own. Every failure goes through the lambda below,
// which rolls back and puts the error into the result instead of returning it as a Result.
IngestResult Store::ingest(const RunRecord& record, const std::string& source,
                           const Metadata& metadata) {
    IngestResult out;
    auto failed = [&](Error e) {
        db_->rollback();
        out.status = IngestStatus::Failed;
        out.error = std::move(e);
        return out;
    };
    if (Result<void> begun = db_->begin_write(); !begun) return failed(std::move(begun).error());
    Result<bool> changed = ingest_within(record, source, metadata, out);
    if (!changed) return failed(std::move(changed).error());
    // Nothing was written, so the transaction is ended without a commit and the chip's kept row is
    // left as it is. The status is AlreadyStored by then.
    if (!*changed) {
        db_->rollback();
        return out;
    }
    // Done before the commit, so that others see the run and the chip row that counts it at the
    // same moment, and a failed refresh takes the run back too.
    if (Result<void> kept = refresh_chip_summaries(*this, {record.chip}); !kept)
        return failed(std::move(kept).error());
    if (Result<void> committed = db_->commit(); !committed)
        return failed(std::move(committed).error());
    return out;
}

// First tries all records in one transaction; if anything fails, it is rolled back and the records
// go in one by one. `sources` needs an entry for each record. The result can be shorter than
// `records`, as the second round stops at the first failure.
std::vector<IngestResult> Store::ingest_all(const std::vector<const RunRecord*>& records,
                                            const std::vector<std::string>& sources,
                                            const std::vector<Metadata>& metadata) {
    // The metadata list may be shorter than the records, or empty; a record without an entry gets
    // none.
    auto metadata_of = [&](std::size_t i) {
        return i < metadata.size() ? metadata[i] : Metadata{};
    };
    std::vector<IngestResult> out(records.size());
    Result<void> done = db_->begin_write();
    if (done && db_->batches_writes()) done = ingest_batch(records, sources, metadata, out);
    // The loop is for connections that do not batch: ingest_batch has dealt with the records on
    // the others, and going through them again would overwrite its results.
    for (std::size_t i = 0; done && !db_->batches_writes() && i < records.size(); ++i) {
        if (const Result<bool> r = ingest_within(*records[i], sources[i], metadata_of(i), out[i]);
            !r)
            done = r.error();
    }
    // A set, so that a chip with many new runs is refreshed once for the whole list.
    std::set<std::string> changedChips;
    std::map<std::int64_t, const RunRecord*> written;
    for (std::size_t i = 0; done && i < records.size(); ++i) {
        if (out[i].status == IngestStatus::Stored || out[i].judged)
            changedChips.insert(records[i]->chip);
        // Maps the new run ids to the records in memory, for the refresh. Runs that were there
        // before and repeats within the list are left out, as their records were not written.
        if (out[i].status == IngestStatus::Stored) written[out[i].runId] = records[i];
    }
    if (done && !changedChips.empty())
        done = refresh_chip_summaries(*this, {changedChips.begin(), changedChips.end()}, written);
    if (done) done = db_->commit();
    if (done) return out;
    // One at a time again: the records before the one that fails are stored,
    // and the one that fails tells its own error.
    db_->rollback();
    // The results so far name runs that the rollback has removed. If the third of five records
    // fails, three results come back: two from records that went through and the failed one, with
    // the last two not tried.
    out.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
        out.push_back(ingest(*records[i], sources[i], metadata_of(i)));
        if (out.back().status == IngestStatus::Failed) break;
    }
    return out;
}

namespace {

// The rows of `sql` + " IN (...)" over `values`, taken in groups of `width`
// (one value, or a row of values): 128 groups a statement, the last padded
// with NULLs, so that every statement is the same prepared one.
Result<std::vector<std::vector<SqlValue>>> rows_in(SqlConnection& db, const std::string& sql,
                                                   std::size_t width,
                                                   const std::vector<SqlValue>& values) {
    std::vector<std::vector<SqlValue>> rows;
    // Sets the size of a statement: with a width of 3 it has 3 * 128 = 384 parameters.
    constexpr std::size_t kGroups = 128;
    std::string list;
    // Numbers run on over the groups. Width 1 gives "$1, $2, ...", width 3 gives "($1, $2, $3),
    // ($4, $5, $6), ...", where the brackets make each group a row to compare with.
    for (std::size_t g = 0, n = 0; g < kGroups; ++g) {
        list += g ? ", " : "";
        if (width > 1) list += "(";
        for (std::size_t k = 0; k < width; ++k) {
            list += k ? ", $" : "$";
            list += std::to_string(++n);
        }
        if (width > 1) list += ")";
    }
    const std::string statement = sql + " IN (" + list + ")";
    // 300 values of width 1 take three statements: 128, 128 and 44 with 84 NULLs behind them. No
    // values means no statement at all. The size of `values` has to be a multiple of `width`, or
    // the last group would mix values with NULLs.
    for (std::size_t at = 0; at < values.size(); at += kGroups * width) {
        // All parameters start as NULL and the values are copied over the front. NULL equals
        // nothing in SQL, so the rest matches no row.
        std::vector<SqlValue> params(kGroups * width);
        std::copy(values.begin() + static_cast<std::ptrdiff_t>(at),
                  values.begin() +
                      static_cast<std::ptrdiff_t>(std::min(values.size(), at + params.size())),
                  params.begin());
        SqlResult r = db.execute(statement, params);
        if (!r.ok()) return std::move(r).error();
        // Rows are joined in the order of the statements. A value given in two different
        // statements brings its rows twice, so callers must be ready for repeats.
        for (auto& row : r->rows)
            rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Gives the records the outcome that ingest_within would, but with lookups in groups and rows
// copied in bulk instead of statements for each record. It needs a transaction already begun and
// `out` as long as `records`. All lookups of runs come first, then the ids, then the rows, then
// the judgements.
Result<void> Store::ingest_batch(const std::vector<const RunRecord*>& records,
                                 const std::vector<std::string>& sources,
                                 const std::vector<Metadata>& metadata,
                                 std::vector<IngestResult>& out) {
    const std::size_t n = records.size();
    std::vector<std::string> keys(n), legacy(n);
    std::vector<SqlValue> lookup;
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = record_key(*records[i]);
        legacy[i] = legacy_record_key(*records[i]);
        // Each record asks for both of its keys, so 100 records make 200 values.
        lookup.push_back(SqlValue(keys[i]));
        lookup.push_back(SqlValue(legacy[i]));
    }
    const Result<std::vector<std::vector<SqlValue>>> existing =
        rows_in(*db_, "SELECT record_key, id FROM runs WHERE record_key", 1, lookup);
    if (!existing) return existing.error();
    std::map<std::string, std::int64_t> stored;  // record key -> run id
    for (const auto& row : *existing)
        stored[text_of(row[0])] = int_of(row[1]);

    // Which records are new, and of which earlier record of the batch each
    // of the others is a repeat.
    std::vector<std::size_t> fresh;
    std::map<std::string, std::size_t> freshByKey;  // key -> index into fresh
    // SIZE_MAX marks a record that is no repeat. Other values are positions in `fresh`, not in
    // `records`.
    std::vector<std::size_t> repeatOf(n, SIZE_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = IngestResult{};
        // A run stored under the current key is preferred; the legacy key is tried when that is
        // not found.
        auto it = stored.find(keys[i]);
        if (it == stored.end()) it = stored.find(legacy[i]);
        if (it != stored.end()) {
            out[i].runId = it->second;
            out[i].status = IngestStatus::AlreadyStored;
            continue;
        }
        // The database does not know the earlier record of the batch yet, so the lookup above
        // cannot find it. Its run id is still unknown at this point, which is why just the
        // position is noted.
        auto f = freshByKey.find(keys[i]);
        if (f == freshByKey.end()) f = freshByKey.find(legacy[i]);
        if (f != freshByKey.end()) {
            repeatOf[i] = f->second;
            out[i].status = IngestStatus::AlreadyStored;
            continue;
        }
        // The position is taken before the push, so it is that of the new entry. For records A, A,
        // B this gives fresh = {0, 2} and repeatOf[1] = 0.
        freshByKey.emplace(keys[i], fresh.size());
        fresh.push_back(i);
        out[i].status = IngestStatus::Stored;
    }
    // The ids are drawn before any row is written, because channels, metadata and judgements need
    // the run's id and the bulk copy does not hand any back.
    const Result<std::vector<std::int64_t>> ids = db_->reserve_ids("runs", fresh.size());
    if (!ids) return ids.error();
    for (std::size_t k = 0; k < fresh.size(); ++k)
        out[fresh[k]].runId = (*ids)[k];
    // A repeat points to the run of its first occurrence, so its verdict can still become a
    // judgement of that run.
    for (std::size_t i = 0; i < n; ++i)
        if (repeatOf[i] != SIZE_MAX) out[i].runId = (*ids)[repeatOf[i]];

    // The new runs, their channels, their metadata; the failures they end.
    std::vector<std::string> runNames = {"id", "record_key", "source", "ingested_at"};
    for (const RunColumn& c : run_columns())
        runNames.push_back(c.name);
    // The names and the cells filled in below have to follow the same order, as copy_rows is given
    // a flat list of cells and splits it by the number of names.
    std::vector<std::string> channelNames = {"run_id", "channel"};
    for (const ChannelColumn& c : channel_columns())
        channelNames.push_back(c.name);
    std::vector<SqlValue> runCells, channelCells, metadataCells, failureCells;
    runCells.reserve(fresh.size() * runNames.size());
    channelCells.reserve(fresh.size() * kChannels * channelNames.size());
    // Just the new runs are written; for known runs and repeats neither channels nor metadata are
    // touched, as in ingest_within.
    for (const std::size_t i : fresh) {
        const RunRecord& record = *records[i];
        const std::int64_t id = out[i].runId;
        runCells.emplace_back(id);
        runCells.emplace_back(keys[i]);
        runCells.emplace_back(sources[i]);
        runCells.emplace_back(utc_now());
        for (const RunColumn& c : run_columns())
            runCells.push_back(c.value(record));
        for (const ChannelRecord& ch : record.channels) {
            channelCells.emplace_back(id);
            channelCells.emplace_back(std::int64_t{ch.channel});
            for (const ChannelColumn& c : channel_columns())
                channelCells.push_back(c.get(ch));
        }
        // Three cells for each new run, to be read back as groups of width 3 by the DELETE below.
        failureCells.emplace_back(record.chip);
        failureCells.emplace_back(record.tag);
        failureCells.emplace_back(record.adcFile);
        // A key given twice keeps its first value, as one INSERT after the other does.
        if (i < metadata.size())
            for (std::size_t m = 0; m < metadata[i].size(); ++m) {
                const auto& [key, value] = metadata[i][m];
                bool earlier = false;
                for (std::size_t p = 0; p < m && !earlier; ++p)
                    earlier = metadata[i][p].first == key;
                if (earlier) continue;
                metadataCells.emplace_back(id);
                metadataCells.emplace_back(key);
                metadataCells.emplace_back(value);
            }
    }
    // The runs go first because channels.run_id refers to runs(id). In the other order the
    // channels would name runs that do not exist yet.
    if (Result<void> copied = db_->copy_rows("runs", runNames, runCells); !copied) return copied;
    if (Result<void> copied = db_->copy_rows("channels", channelNames, channelCells); !copied)
        return copied;
    if (Result<void> copied =
            db_->copy_rows("run_metadata", {"run_id", "key", "value"}, metadataCells);
        !copied)
        return copied;
    // A DELETE brings no rows; rows_in is used here for its groups and padding, and just the error
    // is looked at. Comparing whole rows keeps a chip of one failure from matching the tag of
    // another.
    if (Result<std::vector<std::vector<SqlValue>>> deleted =
            rows_in(*db_, "DELETE FROM failed_runs WHERE (chip, tag, adc_file)", 3, failureCells);
        !deleted)
        return std::move(deleted).error();

    // Each record's verdict as a judgement of its run, unless the run has
    // the same one from the same cuts and reference already.
    std::vector<SqlValue> runIdLists;
    // Takes known runs and repeats as well as new ones, since each may bring a verdict that its
    // run does not have yet.
    for (std::size_t i = 0; i < n; ++i)
        if (!records[i]->verdict.empty() && out[i].runId != 0)
            runIdLists.push_back(SqlValue(run_id_list({out[i].runId})));
    const Result<std::vector<std::vector<SqlValue>>> known =
        rows_in(*db_,
                "SELECT run_ids, limits_hash, reference_hash, verdict, bad_channels FROM "
                "judgements WHERE judged_by = 'calibrate' AND run_ids",
                1, runIdLists);
    if (!known) return known.error();
    struct Known {
        std::string limitsHash, referenceHash, verdict;
        std::vector<int> badChannels;
    };
    // Keyed by the text of the id list, the same text that run_id_list makes for the lookup and
    // for the comparison below.
    std::map<std::string, std::vector<Known>> judged;  // run ids -> their judgements
    for (const auto& row : *known)
        judged[text_of(row[0])].push_back({text_of(row[1]), text_of(row[2]), text_of(row[3]),
                                           record::list_from_json<int>(text_of(row[4]))});
    std::vector<SqlValue> judgementCells;
    for (std::size_t i = 0; i < n; ++i) {
        if (records[i]->verdict.empty() || out[i].runId == 0) continue;
        const Judgement j = record_judgement(*records[i], out[i].runId);
        // Creates an empty list for a run without judgements, and as a reference it also receives
        // those added below.
        std::vector<Known>& before = judged[run_id_list(j.runIds)];
        // All four parts have to agree. The same verdict reached with another limits hash is a new
        // judgement.
        const bool repeats = std::any_of(before.begin(), before.end(), [&](const Known& k) {
            return k.limitsHash == j.limitsHash && k.referenceHash == j.referenceHash &&
                   k.verdict == j.verdict && k.badChannels == j.badChannels;
        });
        if (repeats) continue;
        // The cells come in the order of judgement_insert_columns(), which names them in the copy
        // at the end.
        for (SqlValue& v : judgement_values(j))
            judgementCells.push_back(std::move(v));
        // Noted at once, so that a later repeat in the batch with the same verdict, limits,
        // reference and bad channels is not added again. The database lookup was made before and
        // would not show it.
        before.push_back({j.limitsHash, j.referenceHash, j.verdict, j.badChannels});
        out[i].judged = true;
    }
    return db_->copy_rows("judgements", judgement_insert_columns(), judgementCells);
}

// Deletes the old failure for this chip, tag and file and inserts the new one in a single
// transaction, so the latest replaces the one before and a failed insert keeps the old.
Result<void> Store::record_failure(const FailedRun& f) {
    if (Result<void> begun = db_->begin_write(); !begun) return begun;
    SqlResult r =
        db_->execute("DELETE FROM failed_runs WHERE chip = $1 AND tag = $2 AND adc_file = $3",
                     {SqlValue(f.chip), SqlValue(f.tag), SqlValue(f.adcFile)});
    // The insert takes the place of the DELETE's result in `r`, so after this `r` holds the first
    // error or success of both. An empty failedAt is filled with the current time.
    if (r.ok())
        r = db_->execute(
            "INSERT INTO failed_runs (chip, tag, adc_file, message, exit_status, failed_at) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {SqlValue(f.chip), SqlValue(f.tag), SqlValue(f.adcFile), SqlValue(f.message),
             SqlValue(std::int64_t{f.exitStatus}),
             SqlValue(f.failedAt.empty() ? utc_now() : f.failedAt)});
    // Commits if both statements worked and otherwise carries their error on; either way one check
    // below covers a failed statement and a failed commit.
    Result<void> done = r ? db_->commit() : Result<void>(std::move(r).error());
    if (!done) db_->rollback();
    return done;
}

Result<std::vector<FailedRun>> Store::failures() {
    std::vector<FailedRun> out;
    const SqlResult r = db_->execute(
        "SELECT chip, tag, adc_file, message, exit_status, failed_at FROM failed_runs ORDER BY "
        "chip, tag, adc_file");
    if (!r.ok()) return named_error(r.error());
    for (const auto& row : r->rows)
        out.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]),
                       static_cast<int>(int_of(row[4])), text_of(row[5])});
    return out;
}

// Lends the connection to code outside the class. The Store still owns it, so the reference must
// not be used after the Store is gone.
SqlConnection& connection_of(Store& store) {
    return *store.db_;
}

// Passes each stored column through its getter and setter into an empty record, which gives the
// channel as a load would return it. Fields without a column keep their defaults, whatever `c`
// holds in them.
ChannelRecord channel_as_stored(const ChannelRecord& c, Backend backend) {
    ChannelRecord out;
    out.channel = c.channel;
    for (const ChannelColumn& col : channel_columns()) {
        // -0.0 compares equal to 0.0, so the test below catches both, and writing 0.0 over it
        // removes the sign. With another backend the value goes through as it is.
        SqlValue v = col.get(c);
        // SQLite keeps a whole REAL as an integer: -0.0 reads back as 0.0.
        if (double* d = std::get_if<double>(&v);
            backend == Backend::SQLite && d != nullptr && *d == 0.0)
            *d = 0.0;
        col.set(out, v);
    }
    return out;
}

// One entry for each run, in no set order; the same file can come up more than once if it was
// analysed in several ways. A NULL size stays empty.
Result<std::vector<StoredFile>> Store::stored_files() {
    const SqlResult r =
        db_->execute("SELECT chip, tag, adc_file, adc_size, run_time, adc_hash FROM runs");
    if (!r.ok()) return named_error(r.error());
    std::vector<StoredFile> out;
    for (const auto& row : r->rows)
        out.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), opt_int(row[3]),
                       text_of(row[4]), text_of(row[5])});
    return out;
}

namespace {

// The runs' own fields, without their channels.
Result<std::vector<StoredRun>> load_run_rows(SqlConnection& db, int version,
                                             const LoadOptions& options) {
    std::vector<StoredRun> runs;
    // These four come first, which is why the loop over a row starts with the columns of
    // run_columns() at cell 4.
    std::string columns = "id, record_key, source, ingested_at";
    for (const RunColumn& c : run_columns())
        if (c.since <= version) columns += std::string(", ") + c.name;
    // run_time exists from schema 2 on; naming it in an older database would fail. Where it is
    // NULL the time of ingestion stands in, and the id settles ties. The choice of the latest run
    // below depends on this order.
    const std::string order =
        version >= 2 ? "chip, COALESCE(run_time, ingested_at), id" : "chip, ingested_at, id";
    std::vector<SqlValue> params;
    std::string where;
    // The single chip has to be handled first, because its text names $1 outright. The filters are
    // joined with AND, so giving several narrows the result.
    if (!options.chip.empty()) {
        where = " WHERE chip = $1";
        params.push_back(SqlValue(options.chip));
    }
    if (!options.chips.empty()) {
        where += where.empty() ? " WHERE chip IN (" : " AND chip IN (";
        where += parameter_list(options.chips, params) + ")";
    }
    if (!options.ids.empty()) {
        where += where.empty() ? " WHERE id IN (" : " AND id IN (";
        // The ids are integers and are written into the text, so a query by ids alone has no
        // parameters and is read through read_all.
        for (std::size_t k = 0; k < options.ids.size(); ++k)
            where += (k ? ", " : "") + std::to_string(options.ids[k]);
        where += ")";
    }
    const std::string sql = "SELECT " + columns + " FROM runs" + where + " ORDER BY " + order;
    const SqlResult r = params.empty() ? db.read_all(sql) : db.execute(sql, params);
    if (!r.ok()) return r.error();
    // Space for every row is of use just when every row is kept; with latestPerChip most may be
    // replaced.
    if (!options.latestPerChip) runs.reserve(r->rows.size());
    for (const auto& row : r->rows) {
        StoredRun s;
        s.id = int_of(row[0]);
        s.recordKey = text_of(row[1]);
        s.source = text_of(row[2]);
        s.ingestedAt = text_of(row[3]);
        std::size_t i = 4;
        // Steps through the cells under the same condition that built the column list, so the two
        // stay in line. Columns newer than the schema are not assigned and keep their defaults.
        for (const RunColumn& c : run_columns())
            if (c.since <= version) c.assign(s.record, row[i++]);
        // Rows of a chip are next to each other with the latest last, so each overwrites the one
        // before it: A1, A2, B1 leave A2 and B1.
        if (options.latestPerChip && !runs.empty() && runs.back().record.chip == s.record.chip)
            runs.back() = std::move(s);
        else
            runs.push_back(std::move(s));
    }
    return runs;
}

// The 32 channels of each run; `all` when `runs` holds every stored run.
Result<void> load_channels(SqlConnection& db, int version, bool all, std::vector<StoredRun>& runs,
                           const std::vector<std::string>& chips) {
    std::string channelColumns = "run_id, channel";
    for (const ChannelColumn& c : channel_columns())
        if (c.since <= version) channelColumns += std::string(", ") + c.name;
    std::string filter;
    std::vector<SqlValue> params;
    if (!chips.empty()) {
        // By the chips as parameters: one statement for any runs of as many chips.
        filter = " WHERE run_id IN (SELECT id FROM runs WHERE chip IN (" +
                 parameter_list(chips, params) + "))";
    } else if (!all) {
        // Names the runs by id. `runs` must not be empty, or the list would be too; load_runs
        // checks that before it calls.
        filter = " WHERE run_id IN (";
        for (std::size_t k = 0; k < runs.size(); ++k)
            filter += (k ? ", " : "") + std::to_string(runs[k].id);
        filter += ")";
    }
    // Holds pointers into `runs`, so that vector must not grow or be sorted until all rows have
    // been put in.
    std::map<std::int64_t, StoredRun*> byId;
    for (StoredRun& s : runs)
        byId[s.id] = &s;
    auto into_run = [&](std::vector<SqlValue>& row) {
        const auto it = byId.find(int_of(row[0]));
        const std::int64_t n = int_of(row[1]);
        // Skips a row whose run is not in `runs`, for instance one stored between the two queries,
        // and a channel number outside 0 to kChannels - 1, which would index past the array.
        if (it == byId.end() || n < 0 || n >= kChannels) return;
        ChannelRecord& c = it->second->record.channels[static_cast<std::size_t>(n)];
        c.channel = static_cast<int>(n);
        std::size_t i = 2;
        // Cells 0 and 1 are run id and channel number, so the columns start at cell 2, in the
        // order of the SELECT.
        for (const ChannelColumn& col : channel_columns())
            if (col.since <= version) col.set(c, row[i++]);
    };
    const std::string sql =
        "SELECT " + channelColumns + " FROM channels" + filter + " ORDER BY run_id, channel";
    if (!params.empty()) {  // a few chips' runs
        SqlResult ch = db.execute(sql, params);
        if (!ch.ok()) return std::move(ch).error();
        for (std::vector<SqlValue>& row : ch->rows)
            into_run(row);
        return {};
    }
    // Each row goes into its run as it comes: the channels are never held twice.
    return db.read_each(sql, into_run);
}

}  // namespace

// Loads the runs that match the options, then, if asked for, their channels in a second query.
// Without options.channels, or when no run matches, that query is left out and the channels keep
// their defaults.
Result<std::vector<StoredRun>> load_runs(Store& store, const LoadOptions& options) {
    const int version = store.schema_version();
    Result<std::vector<StoredRun>> runs = load_run_rows(connection_of(store), version, options);
    if (!runs) return store.named_error(runs.error());
    if (!runs->empty() && options.channels) {
        // Any filter makes this false, and so does latestPerChip, since runs have been dropped
        // from the list by then. When it is true the channel query needs no WHERE at all.
        const bool all = !options.latestPerChip && options.chip.empty() && options.chips.empty() &&
                         options.ids.empty();
        // Every run of the chips asked for: their channels by chip.
        const bool byChips = !options.chips.empty() && !options.latestPerChip &&
                             options.chip.empty() && options.ids.empty();
        // The chips are passed on when they are the sole filter. In the other cases the list is
        // empty and load_channels goes by run ids: chips together with latestPerChip reads the
        // channels of the runs kept, not those of every run of the chips.
        if (Result<void> channels =
                load_channels(connection_of(store), version, all, *runs,
                              byChips ? options.chips : std::vector<std::string>{});
            !channels)
            return store.named_error(channels.error());
    }
    return runs;
}

}  // namespace ampgain::store
