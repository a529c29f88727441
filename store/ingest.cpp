#include "store/ingest.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ampgain::store {

IngestSummary ingest_files(Store& store, const std::vector<std::string>& files, unsigned threads,
                           const IngestObserver& observer) {
    IngestSummary summary;
    // Parsing costs more than storing: records are read ahead in chunks on
    // all threads while the database takes them one at a time.
    const std::size_t chunk = 256;
    threads = std::max(1u, threads);
    std::vector<ParsedRecord> parsed;
    for (std::size_t begin = 0; begin < files.size(); begin += chunk) {
        const std::size_t end = std::min(files.size(), begin + chunk);
        parsed.assign(end - begin, ParsedRecord{});
        std::atomic<std::size_t> next{begin};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < end;)
                parsed[i - begin] = read_run_record(files[i]);
        };
        std::vector<std::thread> pool;
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, end - begin));
        for (unsigned t = 1; t < n; ++t)
            pool.emplace_back(work);
        work();
        for (std::thread& t : pool)
            t.join();

        for (std::size_t i = begin; i < end; ++i) {
            const ParsedRecord& p = parsed[i - begin];
            if (!p.ok()) {
                summary.refused.push_back(p.error);
                if (observer) observer(files[i], IngestStatus::Failed, p.error);
                continue;
            }
            const IngestResult r = store.ingest(p.record, files[i]);
            if (r.status == IngestStatus::Failed) {
                summary.storeError = r.error;
                summary.failedFile = files[i];
                return summary;
            }
            ++(r.status == IngestStatus::Stored ? summary.stored : summary.alreadyStored);
            if (observer) observer(files[i], r.status, "");
        }
    }
    return summary;
}

}  // namespace ampgain::store
