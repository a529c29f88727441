// The dashboard's runs from the campaign store's records.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "dashboard/campaign_view.h"
#include "record/run_record.h"

namespace ampgain::dashboard {

// The record's quantities that the dashboard shows; no pages.
RunResult run_result(const record::RunRecord& record);

struct LoadedRuns {
    std::vector<RunResult> runs;
    // The chip verdicts as the store's status gives them (odd and even runs
    // of one measurement merged).
    std::map<std::string, ChipVerdict> chipVerdicts;
    std::vector<std::string> refused;  // "<file>: <reason>"
};

// Where the page's runs come from: a folder of JSON records (searched
// recursively; a record that cannot be read is named in `refused`), or else a
// store (a file or a postgresql:// string, opened read-only) with its
// judgements, dispositions and the runs' metadata.
struct RunSource {
    std::string recordsDir;
    std::string store;
};

// The runs with links to the report's pages beside each record (for a store,
// beside the record file each run was ingested from), relative to
// `outputDir`. Fails with why the store cannot be read.
Result<LoadedRuns> load_runs(const RunSource& source, const std::filesystem::path& outputDir);

}  // namespace ampgain::dashboard
