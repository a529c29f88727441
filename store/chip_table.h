#pragma once
// The chip table: one row per chip measurement with its latest judgement, the
// cuts it was judged against, the chip's latest disposition and the runs'
// metadata. What `status` prints (text, CSV, TSV, JSON) and `export` writes as
// chips.csv: the upload of a production database.

#include <string>
#include <vector>

#include "store/chip_status.h"
#include "store/stand_records.h"

namespace ampgain::store {

struct ChipTableRow {
    ChipStatus status;  // verdict, reasons and bad channels of the latest judgement
    std::string limitsPath, limitsHash;
    std::string judgedAt, judgedBy;  // empty: the verdict the records give
    std::int64_t judgementId = 0;
    std::string disposition, dispositionReason, dispositionBy, dispositionAt;
    Metadata metadata;  // of the measurement's runs, the latest run's value of a key
};

struct ChipTable {
    std::vector<ChipTableRow> rows;
    std::vector<std::string> freeKeys;  // metadata keys beyond the standard ones, sorted
};

// The table as the database keeps it (store/chip_summary.h), one row per chip.
Result<ChipTable> load_chip_table(Store& store);
// The same table computed from every run, judgement, disposition and metadata.
Result<ChipTable> compute_chip_table(Store& store);

// The table's rows with each judgement's cuts applied: for tests and for
// `load_chip_table`.
ChipTable chip_table(std::vector<ChipStatus> statuses, const std::vector<StoredRun>& runs,
                     const std::vector<Judgement>& judgements,
                     const std::vector<Disposition>& dispositions,
                     const std::map<std::int64_t, Metadata>& metadata);

enum class TableFormat { Text, Csv, Tsv, Json };

// The whole table in that format (text: aligned columns with units in the
// headings; CSV and TSV: a header row, then one row per measurement; JSON: an
// array of objects).
std::string format_chip_table(const ChipTable& table, TableFormat format);

// Writes chips.csv (the chip table), judgements.csv, dispositions.csv and
// run_metadata.csv (run_id, key, value) into `dir`, each through a temporary
// file.
Result<void> export_stand_tables(Store& store, const std::string& dir);

// "7: gain low, noise; 13: no pulse"
std::string bad_channel_text(const ChipStatus& status);

}  // namespace ampgain::store
