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

IngestSummary ingest_files(Store& store, const std::vector<std::string>& files, unsigned threads,
                           const IngestObserver& observer = {});

}  // namespace ampgain::store
