#pragma once
// What calibrate, ingest and watch share of a test stand's day: the metadata
// of a run (its sidecar file and --meta), the path a record is stored under,
// and judging the stored measurements against the cuts a command was given.

#include <string>
#include <vector>

#include "acceptance/limits.h"
#include "store/stand_records.h"
#include "store/store.h"

namespace ampgain::campaign {

// "<adcfile>.meta.toml": what the DAQ knows of a run, top-level keys of
// strings, numbers or booleans. No file: nothing, "". Otherwise "" or why it
// cannot be used.
std::string sidecar_path(const std::string& adcFile);
std::string read_sidecar(const std::string& adcFile, store::Metadata& out);

// The run's metadata: its sidecar, then `given` (--meta) over it, and the host
// name as station when neither gives one.
std::string run_metadata(const std::string& adcFile, const store::Metadata& given,
                         store::Metadata& out);

// The absolute path of a record file: together with the station, a source no
// other test stand's run shares.
std::string absolute_source(const std::string& path);

// Reads the cuts at `path` (kept with their absolute path); "" or the error.
std::string read_cuts(const std::string& path, acceptance::Limits& out);

// Judges the latest measurement of `chips` (all when empty) against the cuts;
// with onlyNewCuts, the measurements already judged against them are left.
// Prints nothing; the error or "".
std::string judge_stored(store::Store& s, const acceptance::Limits& cuts,
                         const std::vector<std::string>& chips, bool onlyNewCuts, int& judged);

}  // namespace ampgain::campaign
