#pragma once
// Ingest of record files: read and checked on several threads, stored in the
// order given, one transaction per chunk of 256 files (Store::ingest_all).

#include <functional>
#include <string>
#include <vector>

#include "store/store.h"

namespace ampgain::store {

struct IngestSummary {
    int stored = 0, alreadyStored = 0;
    std::vector<std::string> refused;  // "<file>: <reason>", nothing of them stored
    // The store's failure that stopped the ingest ("" when it ran through);
    // the records before it are stored, the one it hit is not.
    std::string storeError;
    std::string failedFile;
};

// Called after each file with its outcome, in the order of `files`.
using IngestObserver =
    std::function<void(const std::string& file, IngestStatus status, const std::string& error)>;

// The source a record file is stored under and its run's metadata: "" or
// why the record is refused. Without it a record is stored under its path as
// given, without metadata.
using RunDescriber = std::function<std::string(const std::string& file, const RunRecord& record,
                                               std::string& source, Metadata& metadata)>;

IngestSummary ingest_files(Store& store, const std::vector<std::string>& files, unsigned threads,
                           const IngestObserver& observer = {}, const RunDescriber& describe = {});

}  // namespace ampgain::store
