#pragma once
// What a test stand adds to its calibrations: who, where and when a run was
// taken (metadata), every judgement of a chip measurement against one version
// of the cuts, and the QA coordinator's dispositions. Judgements and
// dispositions are an audit trail: rows are only ever added (the database's
// triggers refuse UPDATE and DELETE).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "record/run_record.h"
#include "store/sql.h"

namespace ampgain::store {

class Store;

// --- metadata ---------------------------------------------------------------

// KEY=VALUE pairs in the order given; a later value of a key replaces the earlier.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The keys every station is expected to give; others are kept as given.
inline constexpr const char* kStandardKeys[] = {"station", "operator", "temperature_c", "lot",
                                                "wafer"};

// Fails with why `key` = `value` cannot be stored: a key is letters, digits,
// '_', '-' and '.', starting with a letter; temperature_c is a number.
Result<void> check_metadata(const std::string& key, const std::string& value);
// Sets key to value (replacing an earlier value); fails as the check does.
Result<void> set_metadata(Metadata& m, const std::string& key, const std::string& value);
// "KEY=VALUE" as --meta takes it.
Result<void> parse_metadata_argument(const std::string& argument, Metadata& m);
std::string metadata_value(const Metadata& m, const std::string& key);

// --- judgements -------------------------------------------------------------

struct Judgement {
    std::int64_t id = 0;
    std::string chip, measurement;       // measurement: the tag, or "<base> odd+even"
    std::vector<std::int64_t> runIds;    // the runs judged together, increasing
    std::string limitsPath, limitsHash;  // the cuts file; "" when judged without one
    std::string referencePath, referenceHash;
    std::string verdict;  // PASS, FAIL, INCOMPLETE
    std::vector<std::string> reasons;
    std::vector<int> badChannels;
    std::map<int, std::vector<std::string>> channelReasons;  // of the bad channels
    std::string line;
    std::string judgedAt;
    std::string judgedBy;  // "calibrate" (the record's own verdict) or "judge"
};

// The judgement a record carries from its calibration, for stored run `runId`;
// judgedAt empty (the time it is stored).
Judgement record_judgement(const record::RunRecord& record, std::int64_t runId);

// "[3,4]": the form the database keeps run ids in.
std::string run_id_list(const std::vector<std::int64_t>& ids);

// --- dispositions -----------------------------------------------------------

inline constexpr const char* kDecisions[] = {"accept", "reject", "hold", "scrap"};

struct Disposition {
    std::int64_t id = 0;
    std::string chip, decision, reason, decidedBy, decidedAt;
    std::int64_t judgementId = 0;  // the chip's latest judgement when decided; 0 none
    std::string verdict;           // that judgement's verdict
};

// --- the schema -------------------------------------------------------------

// The statements of the migration that adds run_metadata, judgements and
// dispositions (with the triggers that keep the last two append-only), and
// the judgements of the runs already stored.
std::vector<std::string> stand_tables_migration(Backend backend);

// --- in one transaction of the caller ----------------------------------------

Result<void> insert_metadata(SqlConnection& db, std::int64_t runId, const Metadata& m);
// Stores j unless a judgement of the same runs with the same cuts, reference,
// verdict and origin is there already: whether it was added.
Result<bool> insert_judgement(SqlConnection& db, const Judgement& j);
// The columns of a judgements row as insert_judgement writes them, and j's
// values for them (run ids sorted, judged now when j gives no time).
const std::vector<std::string>& judgement_insert_columns();
std::vector<SqlValue> judgement_values(const Judgement& j);

// --- reading ------------------------------------------------------------------

// Metadata per run; `runIds` empty: all runs.
Result<std::map<std::int64_t, Metadata>> load_metadata(Store& store,
                                                       const std::vector<std::int64_t>& runIds);
// Metadata per run of the runs of `chips`.
Result<std::map<std::int64_t, Metadata>> load_chip_metadata(Store& store,
                                                            const std::vector<std::string>& chips);
// Judgements of one chip ("" all), in the order they were made.
Result<std::vector<Judgement>> load_judgements(Store& store, const std::string& chip);
Result<std::vector<Disposition>> load_dispositions(Store& store, const std::string& chip);
// The same of several chips (all when empty).
Result<std::vector<Judgement>> load_judgements(Store& store, const std::vector<std::string>& chips);
Result<std::vector<Disposition>> load_dispositions(Store& store,
                                                   const std::vector<std::string>& chips);

// Adds a disposition of `d.chip` (which must have a stored run) against its
// latest judgement, in its own transaction.
Result<void> add_disposition(Store& store, Disposition& d);

// The latest judgement of exactly these runs, or nullptr.
const Judgement* latest_judgement(const std::vector<Judgement>& judgements,
                                  const std::vector<std::int64_t>& runIds);

}  // namespace ampgain::store
