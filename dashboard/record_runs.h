// The dashboard's runs from the campaign store's records.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// Every JSON record under `dir` (searched recursively), with links to the
// report's pages beside each record, relative to `outputDir`.
LoadedRuns load_record_folder(const std::string& dir, const std::filesystem::path& outputDir);

// Every run of the store at `location` (a file or a postgresql:// string),
// opened read-only; the pages are looked for beside the record file each run
// was ingested from. Returns "" or why the store cannot be read.
std::string load_store_runs(const std::string& location, const std::filesystem::path& outputDir,
                            LoadedRuns& loaded);

}  // namespace ampgain::dashboard
