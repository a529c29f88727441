#pragma once
// What calibrate, ingest and watch share of a test stand's day: the metadata
// of a run (its sidecar file and --meta), the path a record is stored under,
// and judging the stored measurements against the cuts a command was given.

#include <string>
#include <vector>

#include "acceptance/limits.h"
#include "base/result.h"
#include "store/stand_records.h"
#include "store/store.h"

namespace ampgain::campaign {

// "<adcfile>.meta.toml": what the DAQ knows of a run, top-level keys of
// strings, numbers or booleans. No file: nothing. Fails with why the file
// cannot be used.
std::string sidecar_path(const std::string& adcFile);
Result<store::Metadata> read_sidecar(const std::string& adcFile);

// The run's metadata: its sidecar, then `given` (--meta) over it, and the host
// name as station when neither gives one.
Result<store::Metadata> run_metadata(const std::string& adcFile, const store::Metadata& given);

// The absolute path of a record file: together with the station, a source no
// other test stand's run shares.
std::string absolute_source(const std::string& path);

// Reads the cuts at `path` (kept with their absolute path).
Result<acceptance::Limits> read_cuts(const std::string& path);

// Judges the latest measurement of `chips` (all when empty) against the cuts;
// with onlyNewCuts, the measurements already judged against them are left.
// A chip of `chips` with no calibration stored is an error, unless
// `unknownChips` is Unknown::Skipped (calibrate: its runs failed, and are
// counted as failed runs). Prints nothing; `judged` counts the judgements
// stored, also when it fails.
enum class Unknown { Error, Skipped };
Result<void> judge_stored(store::Store& s, const acceptance::Limits& cuts,
                          const std::vector<std::string>& chips, bool onlyNewCuts, int& judged,
                          Unknown unknownChips = Unknown::Error);

}  // namespace ampgain::campaign
