#pragma once
// Ingest of record files: read and checked on several threads, stored in the
// order given, one transaction per chunk of 256 files (Store::ingest_all).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace ampgain::store {

struct IngestSummary {
    int stored = 0, alreadyStored = 0;
    std::vector<std::string> refused;  // "<file>: <reason>", nothing of them stored
    // The store's failure that stopped the ingest, if one did, and the file
    // it hit: the records before it are stored, that one is not.
    std::optional<Error> storeError;
    std::string failedFile;
};

// Called after each file with its outcome, in the order of `files`: how it
// was stored, or why it was refused.
using IngestObserver =
    std::function<void(const std::string& file, const Result<IngestStatus>& outcome)>;

// The source a record file is stored under and its run's metadata.
struct RunDescription {
    std::string source;
    Metadata metadata;
};

// A record file's description, or why the record is refused. Without it a
// record is stored under its path as given, without metadata.
using RunDescriber =
    std::function<Result<RunDescription>(const std::string& file, const RunRecord& record)>;

IngestSummary ingest_files(Store& store, const std::vector<std::string>& files, unsigned threads,
                           const IngestObserver& observer = {}, const RunDescriber& describe = {});

}  // namespace ampgain::store
