// Campaign store figures: ingest of 10,000 records and `status` over them, on
// SQLite (a scratch file) and, given a postgresql:// connection string as the
// argument or in AMPGAIN_TEST_POSTGRES, on PostgreSQL. Prints figures only.
//   ampgain_store_bench [postgresql://...] [--records N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "store/chip_status.h"
#include "store/ingest.h"
#include "store/store_internal.h"
#include "store/tests/sample_record.h"

namespace {

using namespace ampgain::store;
using Clock = std::chrono::steady_clock;

// Measures how fast a campaign store takes records in, answers the status question and how much
// room a record needs. main makes the records once, as JSON files and as parsed values at the same
// index, and passes both to bench for SQLite and, when a connection string is given, for
// PostgreSQL. bench stores the first half from the files and the second from the values, so the
// two rates can be told apart, then times the status over the whole. The scratch folder holds the
// files and the SQLite database and is removed after the last bench.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The first column of the first row. A failed query, an empty result or a value that is not a
// 64-bit integer gives -1.
std::int64_t scalar(Store& s, const std::string& sql) {
    const SqlResult r = s.read_only_query(sql);
    if (!r.ok() || r->rows.empty()) return -1;
    if (const auto* n = std::get_if<std::int64_t>(&r->rows[0][0])) return *n;
    return -1;
}

// One database from opening to figures. files[i] and records[i] must be the same record, or the
// halves would overlap or leave gaps. A failure prints its message and returns, and main goes on
// with the next database. On PostgreSQL the run tables are emptied first, so the connection string
// should name a database kept for this.
void bench(const std::string& name, const std::string& location,
           const std::vector<std::string>& files, const std::vector<RunRecord>& records) {
    ampgain::Result<std::unique_ptr<Store>> opened = Store::open(location, {});
    if (!opened) {
        std::printf("%s: %s\n", name.c_str(), opened.error().message.c_str());
        return;
    }
    std::unique_ptr<Store> store = std::move(*opened);
    if (store->backend() == Backend::PostgreSQL)
        // Rows left in the tables only make the first ingest find them stored.
        (void)connection_of(*store).execute_script("TRUNCATE runs, channels, failed_runs");
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    // Half of the records from files (read, checked and stored), half already parsed.
    const std::size_t half = files.size() / 2;
    // half rounds down: of 5 records, 2 go in by file and 3 by value.
    auto t = Clock::now();
    const IngestSummary s = ingest_files(
        *store, std::vector<std::string>(files.begin(), files.begin() + static_cast<long>(half)),
        threads);
    const double fileSeconds = seconds_since(t);
    t = Clock::now();
    std::size_t stored = 0;
    // The comparison adds 1 for a record newly stored and 0 for any other status.
    for (std::size_t i = half; i < records.size(); ++i)
        stored += store->ingest(records[i], "bench").status == IngestStatus::Stored;
    const double dbSeconds = seconds_since(t);
    // Both halves must be stored in full. A record the store already held is not an insert, and
    // rates over such records would measure other work.
    if (s.storeError || s.stored != static_cast<int>(half) || stored != records.size() - half) {
        std::printf("%s: ingest incomplete (%s)\n", name.c_str(),
                    s.storeError ? s.storeError->message.c_str() : "");
        return;
    }

    // Runs after both halves, so it covers the whole set of records.
    t = Clock::now();
    const auto statuses = load_chip_statuses(*store);
    const double statusSeconds = seconds_since(t);
    if (!statuses) {
        std::printf("%s: %s\n", name.c_str(), statuses.error().message.c_str());
        return;
    }

    std::int64_t bytes = -1;
    if (store->backend() == Backend::SQLite) {
        // Without the checkpoint the size is that of the file without its WAL.
        (void)connection_of(*store).execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
        bytes = static_cast<std::int64_t>(std::filesystem::file_size(location));
    } else {
        bytes = scalar(*store,
                       "SELECT (pg_total_relation_size('runs') + "
                       "pg_total_relation_size('channels'))::bigint");
    }
    const double n = static_cast<double>(records.size());
    std::printf("%-10s ingest from files (read + check + store, %u threads): %8.0f records/s\n",
                name.c_str(), threads, static_cast<double>(half) / fileSeconds);
    std::printf("%-10s ingest of parsed records (store only):            %8.0f records/s\n",
                name.c_str(), static_cast<double>(records.size() - half) / dbSeconds);
    std::printf("%-10s status over %.0f calibrations (%zu chips):           %8.3f s\n",
                name.c_str(), n, statuses->size(), statusSeconds);
    std::printf("%-10s database size per record:                          %8.0f bytes\n",
                name.c_str(), static_cast<double>(bytes) / n);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 10000;
    std::string postgres;
    // The environment gives the default; an argument that is not --records N replaces it below.
    if (const char* env = std::getenv("AMPGAIN_TEST_POSTGRES")) postgres = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc)
            count = std::strtoul(argv[++i], nullptr, 10);
        else
            postgres = a;
    }
    // The process id in the name keeps two benches running at once apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     std::string("ampgain-store-bench-").append(std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<RunRecord> records;
    std::vector<std::string> files;
    std::size_t jsonBytes = 0;
    // i / 2 gives neighbours one chip: records 0 and 1 are chip 100000, odd and even, and 2 and 3
    // are chip 100001.
    for (std::size_t i = 0; i < count; ++i) {
        // 2 calibrations (odd and even) per chip.
        RunRecord r = ampgain::store::testing::sample_record(
            std::to_string(100000 + i / 2), i % 2 ? "20mV_calib-even" : "20mV_calib-odd",
            static_cast<unsigned>(i + 1));
        const std::string text = run_record_json(r);
        jsonBytes += text.size();
        const std::string path =
            (dir / std::string("r").append(std::to_string(i)).append(".json")).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 1;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        files.push_back(path);
        // Set after the text is made, because it is the hash of that very text, the bytes the file
        // holds.
        r.recordHash = content_hash(text);
        records.push_back(std::move(r));
    }
    std::printf("%zu records, %.1f KiB of JSON each\n", count,
                static_cast<double>(jsonBytes) / static_cast<double>(count) / 1024);
    bench("SQLite", (dir / "campaign.db").string(), files, records);
    if (!postgres.empty()) bench("PostgreSQL", postgres, files, records);
    // bench has closed its store by the time it returns, so the database file can go with the
    // folder.
    std::filesystem::remove_all(dir);
    return 0;
}
