#pragma once
// The campaign store: every calibration record of a campaign in one database,
// an SQLite file or a PostgreSQL database, with the runs that failed.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "record/run_record.h"
#include "store/sql.h"
#include "store/stand_records.h"

namespace ampgain::store {

// The record's types are the store's words.
using namespace record;

// The schema this program writes; migrations 1..kSchemaVersion build it.
inline constexpr int kSchemaVersion = 8;

struct StoreOptions {
    bool readOnly = false;
    // Opens a database of an older schema (for migrate); otherwise such a
    // database is refused with a pointer to `ampgain-campaign migrate`.
    bool allowOlderSchema = false;
};

enum class IngestStatus { Stored, AlreadyStored, Failed };

struct IngestResult {
    IngestStatus status = IngestStatus::Failed;
    std::int64_t runId = 0;      // the stored run, or the one already there
    bool judged = false;         // the record's verdict stored as a new judgement of the run
    std::optional<Error> error;  // why it is Failed
};

// A calibration that did not give a record.
struct FailedRun {
    std::string chip, tag, adcFile;
    std::string message;
    int exitStatus = 0;
    std::string failedAt;  // YYYY-MM-DDThh:mm:ssZ
};

struct StoredFile {
    std::string chip, tag, adcFile;
    OptInt adcSize;
    std::string runTime;
    std::string adcHash;  // XXH3-128 of the file's bytes; "" when the record gives none
    bool operator<(const StoredFile& o) const {
        return std::tie(chip, tag, adcFile, adcSize, runTime) <
               std::tie(o.chip, o.tag, o.adcFile, o.adcSize, o.runTime);
    }
};

struct StoredRun {
    std::int64_t id = 0;
    std::string recordKey, source, ingestedAt;
    // As ingested, but for the gain curves (points), which stay in the JSON
    // record, and the record hash, which is kept.
    RunRecord record;
};

class Store {
  public:
    // location: a file path (SQLite, created with the current schema when
    // new) or a postgresql:// connection string.
    static Result<std::unique_ptr<Store>> open(const std::string& location,
                                               const StoreOptions& options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Backend backend() const { return db_->backend(); }
    const std::string& location() const { return location_; }
    int schema_version() const { return schemaVersion_; }
    // A failure of the database's, its message prefixed with the database's name.
    Error named_error(const Error& error) const {
        if (error.message.empty()) return error;
        return Error{db_->name() + ": " + error.message, error.status};
    }

    // One transaction: the run, its 32 channels, its metadata and the
    // record's verdict as a judgement, or nothing. A run already stored under
    // the same key is left as it is; the record's verdict is added to it as a
    // judgement when it is not there yet (other cuts).
    IngestResult ingest(const RunRecord& record, const std::string& source,
                        const Metadata& metadata = {});
    // The records in order, in one transaction, each stored as ingest()
    // stores it: a result per record. When the transaction fails they go in
    // one at a time again, and the results end at the first that fails: the
    // records before it are stored, it is not.
    std::vector<IngestResult> ingest_all(const std::vector<const RunRecord*>& records,
                                         const std::vector<std::string>& sources,
                                         const std::vector<Metadata>& metadata = {});
    // Replaces an earlier failure of the same run; a later successful ingest
    // of the run removes it.
    Result<void> record_failure(const FailedRun& failure);
    Result<std::vector<FailedRun>> failures();

    // Applies the migrations after the database's version and computes every
    // chip's kept row again (`rebuild`: also when none was pending), in one
    // transaction: the numbers of those applied.
    Result<std::vector<int>> migrate(bool rebuild = true);
    // Why the last migrate could not set up the read-only query, if it could not.
    const std::optional<Error>& query_warning() const { return queryWarning_; }

    // One statement of a user's (the query subcommand), run so that it
    // cannot change the database or anything else.
    SqlResult read_only_query(const std::string& sql) { return db_->read_only_query(sql); }

    // What identifies the ADC file of every stored run, for calibrate to
    // skip the runs already stored.
    Result<std::vector<StoredFile>> stored_files();

  private:
    friend SqlConnection& connection_of(Store& store);
    Store(std::string location, std::unique_ptr<SqlConnection> db);
    Result<void> read_version();
    // ingest() within the caller's transaction: whether anything was written.
    Result<bool> ingest_within(const RunRecord& record, const std::string& source,
                               const Metadata& metadata, IngestResult& out);
    // ingest_within() of each record in turn, written table by table through
    // the connection's bulk path.
    Result<void> ingest_batch(const std::vector<const RunRecord*>& records,
                              const std::vector<std::string>& sources,
                              const std::vector<Metadata>& metadata,
                              std::vector<IngestResult>& out);

    std::string location_;
    std::unique_ptr<SqlConnection> db_;
    int schemaVersion_ = 0;
    std::optional<Error> queryWarning_;
};

// The key under which a calibration is stored once: the ADC file's content
// hash (the record's own for schema 1, which has none) with the configuration
// it was calibrated with (chip, tag, detector, fit range, program version).
// The cuts and the reference it was judged with are its judgement's.
std::string record_key(const RunRecord& record);
// The key of schema 3 and before, which also held the cuts' and the
// reference's hashes: runs stored then keep it.
std::string legacy_record_key(const RunRecord& record);

struct LoadOptions {
    std::string chip;                // only this chip; all when empty
    std::vector<std::string> chips;  // only these chips; all when empty
    bool latestPerChip = false;      // only the latest run of each chip
    bool channels = true;            // with the 32 channels (else run-level fields only)
    std::vector<std::int64_t> ids;   // only these runs; all when empty
};

// Stored runs, ordered by chip, then by run time (ingest time for records
// without one), then by ingest order.
Result<std::vector<StoredRun>> load_runs(Store& store, const LoadOptions& options);

// The current time as YYYY-MM-DDThh:mm:ssZ.
using ampgain::utc_now;

}  // namespace ampgain::store
