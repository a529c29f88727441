/*
 * Takes the files in chunks: while one chunk of parsed records goes into the database on the
 * calling thread, helper threads parse the following chunk into a second buffer, and the two
 * buffers swap places at the end of each round. Files that do not parse or that the describer
 * refuses are left out of the transaction, but are reported in their place in the file order. A
 * store failure ends the ingest, and the summary returned then covers the files up to that point.
 */
#include "store/ingest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ampgain::store {
namespace {

// Work on a thread of its own, or, when the system refuses a thread, on
// the thread that joins it. Its exception (out of memory) comes back from
// join(); the thread is joined on every way out.
class Helper {
  public:
    explicit Helper(std::function<void()> work) : work_(std::move(work)) {
        try {
            // The thread holds `this`, so a Helper must stay at its address, which is why it
            // cannot be copied. It starts in the constructor's body, when done_ and error_ are
            // already initialised.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~Helper() {
        if (thread_.joinable()) thread_.join();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void join() {
        if (thread_.joinable())
            thread_.join();
        else
            run();
        // The exchange clears the error, so a second join() does not throw it again.
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

  private:
    void run() {
        // A second join() finds no joinable thread and comes here as well; the flag keeps the work
        // from running twice.
        if (done_) return;
        done_ = true;
        try {
            work_();
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    std::function<void()> work_;
    std::thread thread_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Reads files[begin, end) into `out` on `threads` threads.
void read_chunk(const std::vector<std::string>& files, std::size_t begin, std::size_t end,
                unsigned threads, std::vector<ParsedRecord>& out) {
    // All slots exist before a thread starts, so the vector does not move while they are filled.
    // Each index is handed out once by `next`, so no two threads write the same slot and no lock
    // is needed.
    out.assign(end - begin, ParsedRecord(Error{}));
    std::atomic<std::size_t> next{begin};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < end;)
            out[i - begin] = read_run_record(files[i]);
    };
    std::vector<std::unique_ptr<Helper>> pool;
    const auto n = static_cast<unsigned>(std::min<std::size_t>(threads, end - begin));
    // Counts from 1 because the calling thread takes a share too: 4 threads and 10 files make 3
    // helpers.
    for (unsigned t = 1; t < n; ++t)
        pool.push_back(std::make_unique<Helper>(work));
    work();
    for (auto& h : pool)
        h->join();
}

}  // namespace

IngestSummary ingest_files(Store& store, const std::vector<std::string>& files, unsigned threads,
                           const IngestObserver& observer, const RunDescriber& describe) {
    IngestSummary summary;
    // Reading and checking costs more than storing: the next chunk is read on
    // the other threads while this one goes into the database.
    const std::size_t chunk = 256;
    const unsigned readers = std::max(1u, threads > 1 ? threads - 1 : 1u);
    std::vector<ParsedRecord> current, next;
    read_chunk(files, 0, std::min(files.size(), chunk), readers, current);
    for (std::size_t begin = 0; begin < files.size(); begin += chunk) {
        const std::size_t end = std::min(files.size(), begin + chunk);
        // With 600 files the chunks are [0, 256), [256, 512) and [512, 600); in the last round
        // `end` is 600 and nothing is read ahead.
        const std::size_t nextEnd = std::min(files.size(), end + chunk);
        std::optional<Helper> ahead;
        if (end < files.size())
            ahead.emplace([&] { read_chunk(files, end, nextEnd, readers, next); });
        // The chunk's records in one transaction.
        std::vector<const RunRecord*> records;
        std::vector<std::string> sources;
        std::vector<Metadata> metadata;
        for (std::size_t i = begin; i < end; ++i) {
            ParsedRecord& p = current[i - begin];
            if (!p.ok()) continue;
            RunDescription d{files[i], {}};
            if (describe) {
                Result<RunDescription> described = describe(files[i], *p);
                if (!described) {
                    // Overwriting the parsed record makes the reporting loop below treat this file
                    // like one that did not parse.
                    p = Error{files[i] + ": " + described.error().message};
                    continue;
                }
                d = std::move(*described);
            }
            // Points into `current`, which must not be resized or swapped until ingest_all
            // returns; the read ahead writes only to `next`.
            records.push_back(&*p);
            sources.push_back(std::move(d.source));
            metadata.push_back(std::move(d.metadata));
        }
        const std::vector<IngestResult> results = store.ingest_all(records, sources, metadata);
        // `k` counts stored records and `i` files: if the second of three files is refused,
        // results 0 and 1 belong to the first and third.
        std::size_t k = 0;
        bool stop = false;
        for (std::size_t i = begin; i < end && !stop; ++i) {
            const ParsedRecord& p = current[i - begin];
            if (!p.ok()) {
                summary.refused.push_back(p.error().message);
                if (observer) observer(files[i], p.error());
                continue;
            }
            if (k == results.size()) break;
            const IngestResult& r = results[k++];
            if (r.status == IngestStatus::Failed) {
                summary.storeError = r.error;
                summary.failedFile = files[i];
                stop = true;
                break;
            }
            ++(r.status == IngestStatus::Stored ? summary.stored : summary.alreadyStored);
            if (observer) observer(files[i], r.status);
        }
        if (stop) return summary;
        if (ahead) ahead->join();
        current.swap(next);
    }
    return summary;
}

}  // namespace ampgain::store
