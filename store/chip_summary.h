#pragma once
// The chip table kept in the database: one chip_summary row per chip holding
// what the chip table computes from the chip's runs, judgements, dispositions
// and metadata (its measurement's verdict among them), with the served list's
// columns. Every write that changes a chip rewrites its row in the same
// transaction, and migrate rebuilds every row, so that status and the served
// chip list read one row per chip and never every run.

#include <map>
#include <string>
#include <vector>

#include "store/chip_table.h"
#include "store/sql.h"
#include "store/store.h"

namespace ampgain::store {

// The statements of the migration that makes chip_summary the kept chip
// table: its new columns, no triggers (the rows are written by the store),
// and the indexes of descending sorts on PostgreSQL.
std::vector<std::string> kept_chip_table_migration(Backend backend, const std::string& idColumn);

// Within the caller's write transaction: the rows of `chips` computed again
// from what the database holds (every chip when empty).
// `written`: records the transaction stored, by run id, whose channels need
// not be read back.
Result<void> refresh_chip_summaries(Store& store, const std::vector<std::string>& chips,
                                    const std::map<std::int64_t, const RunRecord*>& written = {});

// The chip table as kept, in chip order.
Result<ChipTable> load_kept_chip_table(Store& store);

// A list of texts in one column, each as its length, ':' and its bytes.
std::string encode_texts(const std::vector<std::string>& texts);
std::vector<std::string> decode_texts(const std::string& encoded);

}  // namespace ampgain::store
