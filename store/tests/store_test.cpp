#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include "store/ingest.h"
#include "store/store_internal.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"

#ifndef AMPGAIN_STORE_TEST_DATA
#error "AMPGAIN_STORE_TEST_DATA must name store/tests"
#endif

namespace ampgain::store {
namespace {

using testing::sample_record;
using testing::sample_record_with_optional_parts;

std::int64_t count(Store& s, const std::string& table) {
    const SqlResult r = s.read_only_query("SELECT count(*) FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::get<std::int64_t>(r->rows.at(0).at(0)) : -1;
}

// What the store keeps of a record: all but the gain curves.
RunRecord as_stored(RunRecord r) {
    for (ChannelRecord& c : r.channels)
        c.points.clear();
    return r;
}

LoadOptions latest_per_chip() {
    LoadOptions o;
    o.latestPerChip = true;
    return o;
}
LoadOptions chip7() {
    LoadOptions o;
    o.chip = "7";
    return o;
}

class StoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = testing::scratch_dir();
        db_ = std::make_unique<testing::TestDatabase>(GetParam(), dir_);
        if (db_->skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<Store> open(StoreOptions options = {}) {
        std::string error;
        auto s = test::value_or(Store::open(db_->location(), options), error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    std::filesystem::path dir_;
    std::unique_ptr<testing::TestDatabase> db_;
};

TEST_P(StoreTest, KeepsEveryQuantityOfTheRecord) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schema_version(), kSchemaVersion);
    RunRecord r = sample_record_with_optional_parts("100000", "20mV_calib-odd", 7);
    r.recordHash = content_hash("x");
    r.channels[2].pass = std::nullopt;
    r.channels[2].flags = {"no data", "gain not determined"};
    r.channels[3].gain = 1.0 / 3.0;  // every bit of a double survives
    const IngestResult in = store->ingest(r, "runs/x.json");
    ASSERT_EQ(in.status, IngestStatus::Stored) << test::message_of(in.error);

    std::string error;
    const std::vector<StoredRun> runs = test::value_or(load_runs(*store, {}), error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, in.runId);
    EXPECT_EQ(runs[0].source, "runs/x.json");
    EXPECT_EQ(runs[0].recordKey, record_key(r));
    EXPECT_EQ(runs[0].record, as_stored(r));
}

TEST_P(StoreTest, ReingestIsANoOpAndAnotherConfigurationIsNot) {
    auto store = open();
    ASSERT_TRUE(store);
    const RunRecord r = sample_record("100000", "20mV_calib", 1);
    const IngestResult first = store->ingest(r, "a.json");
    ASSERT_EQ(first.status, IngestStatus::Stored) << test::message_of(first.error);
    const IngestResult again = store->ingest(r, "copy/a.json");
    EXPECT_EQ(again.status, IngestStatus::AlreadyStored) << test::message_of(again.error);
    EXPECT_EQ(again.runId, first.runId);
    EXPECT_EQ(count(*store, "runs"), 1);
    EXPECT_EQ(count(*store, "channels"), 32);

    EXPECT_EQ(count(*store, "judgements"), 1);

    // The same ADC file judged against other cuts is the same calibration
    // with a second judgement; once stored, that judgement too is not repeated.
    RunRecord otherCuts = r;
    otherCuts.limits->hash.value = "ffeeddccbbaa99887766554433221100";
    otherCuts.verdict = "FAIL";
    for (int pass = 0; pass < 2; ++pass) {
        const IngestResult judged = store->ingest(otherCuts, "b.json");
        EXPECT_EQ(judged.status, IngestStatus::AlreadyStored) << test::message_of(judged.error);
        EXPECT_EQ(judged.judged, pass == 0);
        EXPECT_EQ(judged.runId, first.runId);
    }
    EXPECT_EQ(count(*store, "runs"), 1);
    EXPECT_EQ(count(*store, "judgements"), 2);

    // Another fit range is another calibration.
    RunRecord otherRange = r;
    otherRange.fitMax = 80;
    EXPECT_EQ(store->ingest(otherRange, "c.json").status, IngestStatus::Stored);
    EXPECT_EQ(count(*store, "runs"), 2);
}

TEST_P(StoreTest, LatestPerChipAndOneChipsHistory) {
    auto store = open();
    ASSERT_TRUE(store);
    const struct {
        const char* chip;
        const char* time;
        const char* verdict;
    } runs[] = {
        {"7", "2026-03-01T10:00:00Z", "PASS"},       {"5", "2026-03-02T10:00:00Z", "FAIL"},
        {"7", "2026-01-01T10:00:00Z", "FAIL"},       {"5", "2026-03-01T09:00:00Z", "PASS"},
        {"7", "2026-02-01T10:00:00Z", "INCOMPLETE"},
    };
    unsigned seed = 1;
    for (const auto& run : runs) {
        RunRecord r = sample_record(run.chip, "20mV_calib", seed++);
        r.runTime = run.time;
        r.verdict = run.verdict;
        ASSERT_EQ(store->ingest(r, "x.json").status, IngestStatus::Stored);
    }
    std::string error;
    const auto latest = test::value_or(load_runs(*store, latest_per_chip()), error);
    ASSERT_EQ(latest.size(), 2u) << error;
    EXPECT_EQ(latest[0].record.chip, "5");
    EXPECT_EQ(latest[0].record.verdict, "FAIL");
    EXPECT_EQ(latest[1].record.chip, "7");
    EXPECT_EQ(latest[1].record.verdict, "PASS");
    EXPECT_EQ(latest[1].record.channels[31].gain, sample_record("7", "", 1).channels[31].gain);

    const auto history = test::value_or(load_runs(*store, chip7()), error);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].record.runTime, "2026-01-01T10:00:00Z");
    EXPECT_EQ(history[2].record.runTime, "2026-03-01T10:00:00Z");
    EXPECT_EQ(history[1].record.channels[5].flags, std::vector<std::string>{"noisy"});
}

TEST_P(StoreTest, AFailedRunIsKeptUntilItsRecordIsStored) {
    auto store = open();
    ASSERT_TRUE(store);
    RunRecord r = sample_record("100000", "20mV_calib", 1);
    ASSERT_EQ(
        test::message_of(store->record_failure({r.chip, r.tag, r.adcFile, "cannot open", 1, ""})),
        "");
    ASSERT_EQ(
        test::message_of(store->record_failure({r.chip, r.tag, r.adcFile, "read error", 2, ""})),
        "");
    // Each shares two of the run's chip, tag and ADC file: another run.
    const FailedRun others[] = {{"9", r.tag, r.adcFile, "no frames", 1, ""},
                                {r.chip, "20mV_calib-odd", r.adcFile, "no frames", 1, ""},
                                {r.chip, r.tag, "other.txt", "no frames", 1, ""}};
    for (const FailedRun& f : others)
        ASSERT_EQ(test::message_of(store->record_failure(f)), "");
    std::string error;
    auto failures = test::value_or(store->failures(), error);
    ASSERT_EQ(failures.size(), 4u) << error;
    const auto same_run = [&](const FailedRun& f) {
        return f.chip == r.chip && f.tag == r.tag && f.adcFile == r.adcFile;
    };
    const auto it = std::find_if(failures.begin(), failures.end(), same_run);
    ASSERT_NE(it, failures.end());
    EXPECT_EQ(it->message, "read error");
    EXPECT_EQ(it->exitStatus, 2);
    ASSERT_EQ(store->ingest(r, "a.json").status, IngestStatus::Stored);
    failures = test::value_or(store->failures(), error);
    ASSERT_EQ(failures.size(), 3u) << error;
    EXPECT_TRUE(std::none_of(failures.begin(), failures.end(), same_run));
}

// Records stored in one transaction come out as one at a time; when one
// fails, those before it are stored and nothing after it.
TEST_P(StoreTest, ABatchIsStoredAsOneAtATime) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::string refuse =
        GetParam() == Backend::SQLite
            ? "CREATE TRIGGER refuse BEFORE INSERT ON runs WHEN NEW.chip = 'bad' BEGIN "
              "SELECT RAISE(ABORT, 'refused'); END"
            : "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.chip = 'bad' THEN "
              "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
              "CREATE TRIGGER refuse BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION "
              "refuse()";
    ASSERT_EQ(test::message_of(connection_of(*store).execute_script(refuse)), "");
    const RunRecord a = sample_record("1", "t", 1);
    const RunRecord b = sample_record("2", "t", 2);
    const RunRecord bad = sample_record("bad", "t", 3);
    const RunRecord c = sample_record("3", "t", 4);

    std::vector<IngestResult> r = store->ingest_all({&a, &b, &a}, {"a", "b", "a again"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, IngestStatus::Stored) << test::message_of(r[0].error);
    EXPECT_EQ(r[1].status, IngestStatus::Stored) << test::message_of(r[1].error);
    EXPECT_EQ(r[2].status, IngestStatus::AlreadyStored);
    EXPECT_EQ(r[2].runId, r[0].runId);
    EXPECT_EQ(count(*store, "runs"), 2);

    r = store->ingest_all({&c, &bad, &a}, {"c", "bad", "a"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, IngestStatus::Stored) << test::message_of(r[0].error);
    EXPECT_EQ(r[1].status, IngestStatus::Failed);
    EXPECT_NE(test::message_of(r[1].error).find("refused"), std::string::npos)
        << test::message_of(r[1].error);
    EXPECT_EQ(count(*store, "runs"), 3);
    EXPECT_EQ(count(*store, "channels"), 3 * kChannels);
}

// Every row of the tables a record goes into, in the order of their keys,
// without the times of storing (and without the run ids unless `ids`).
std::vector<std::string> table_rows(Store& s, bool ids = true) {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT * FROM runs ORDER BY id", "SELECT * FROM channels ORDER BY run_id, channel",
          "SELECT * FROM run_metadata ORDER BY run_id, key", "SELECT * FROM judgements ORDER BY id",
          "SELECT * FROM failed_runs ORDER BY chip, tag, adc_file"}) {
        const SqlResult r = connection_of(s).execute(sql);
        EXPECT_TRUE(r.ok()) << r.error().message;
        for (const auto& row : r->rows) {
            std::string line = sql;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const std::string& name = r->columns[c];
                if (name == "ingested_at" || name == "judged_at" || name == "failed_at") continue;
                if (!ids && (name == "id" || name == "run_id" || name == "run_ids")) continue;
                line += " | " + name + "=";
                if (const auto* n = std::get_if<std::int64_t>(&row[c]))
                    line += std::to_string(*n);
                else if (const auto* d = std::get_if<double>(&row[c]))
                    line += std::to_string(*d);
                else if (const auto* t = std::get_if<std::string>(&row[c]))
                    line += "'" + *t + "'";
                else
                    line += "NULL";
            }
            out.push_back(line);
        }
    }
    return out;
}

// A batch written table by table (COPY on PostgreSQL) leaves the same rows,
// ids included, and gives the same outcomes as the records one at a time:
// repeats within the batch and of stored runs, a run stored under its
// legacy key, other cuts judged again, a failure ended, metadata given twice.
TEST_P(StoreTest, ABatchStoresWhatOneAtATimeStores) {
    const std::filesystem::path otherDir = dir_ / "one-at-a-time";
    std::filesystem::create_directories(otherDir);
    testing::TestDatabase otherDb(GetParam(), otherDir);
    ASSERT_FALSE(otherDb.skip);
    std::string error;
    auto batch = open();
    auto single = test::value_or(Store::open(otherDb.location(), {}), error);
    ASSERT_TRUE(batch && single) << error;

    RunRecord a = sample_record("1", "t", 1);
    RunRecord otherCuts = a;
    otherCuts.limits->hash.value = "ffeeddccbbaa99887766554433221100";
    const RunRecord b = sample_record("2", "t", 2);
    RunRecord unjudged = sample_record("3", "t", 3);
    unjudged.verdict.clear();
    const RunRecord stored = sample_record("4", "t", 4);
    RunRecord storedPasses = stored;
    storedPasses.verdict = "PASS";
    storedPasses.badChannels.clear();
    const RunRecord legacy = sample_record("5", "t", 5);
    const Metadata meta = {{"station", "s1"}, {"remark", "tab\there"}, {"station", "s2"}};

    for (Store* s : {batch.get(), single.get()}) {
        ASSERT_EQ(s->ingest(stored, "stored.json").status, IngestStatus::Stored);
        const IngestResult l = s->ingest(legacy, "legacy.json");
        ASSERT_EQ(l.status, IngestStatus::Stored);
        ASSERT_TRUE(connection_of(*s)
                        .execute("UPDATE runs SET record_key = $1 WHERE id = $2",
                                 {SqlValue(legacy_record_key(legacy)), SqlValue(l.runId)})
                        .ok());
        ASSERT_EQ(test::message_of(s->record_failure(
                      {"2", "t", b.adcFile, "crashed", 2, "2026-01-01T00:00:00Z"})),
                  "");
    }
    const std::vector<const RunRecord*> records = {&a,      &otherCuts,    &b,      &a,
                                                   &stored, &storedPasses, &legacy, &unjudged};
    const std::vector<std::string> sources = {"a.json", "a-cuts.json", "b.json", "a-again.json",
                                              "s.json", "s-pass.json", "l.json", "u.json"};
    const std::vector<Metadata> metadata = {meta, meta, meta, {}, {}, {}, {}, meta};
    const std::vector<IngestResult> got = batch->ingest_all(records, sources, metadata);
    ASSERT_EQ(got.size(), records.size());
    const std::vector<std::pair<IngestStatus, bool>> expected = {
        {IngestStatus::Stored, true},         {IngestStatus::AlreadyStored, true},
        {IngestStatus::Stored, true},         {IngestStatus::AlreadyStored, false},
        {IngestStatus::AlreadyStored, false}, {IngestStatus::AlreadyStored, true},
        {IngestStatus::AlreadyStored, false}, {IngestStatus::Stored, false}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const IngestResult one = single->ingest(*records[i], sources[i], metadata[i]);
        EXPECT_EQ(got[i].status, expected[i].first) << i << ": " << test::message_of(got[i].error);
        EXPECT_EQ(got[i].judged, expected[i].second) << i;
        EXPECT_EQ(one.status, got[i].status) << i;
        EXPECT_EQ(one.judged, got[i].judged) << i;
        EXPECT_EQ(one.runId, got[i].runId) << i;
    }
    EXPECT_EQ(got[1].runId, got[0].runId);
    EXPECT_EQ(got[3].runId, got[0].runId);
    EXPECT_EQ(count(*batch, "failed_runs"), 0);
    EXPECT_EQ(table_rows(*batch), table_rows(*single));
}

// Text goes into the tables byte for byte, whatever the bulk path has to
// escape (COPY's delimiters, its NULL and end-of-data markers, backslashes).
TEST_P(StoreTest, TextKeepsEveryByteInABatch) {
    std::string everyByte;
    for (int c = 1; c < 0x80; ++c)
        everyByte += static_cast<char>(c);
    const std::vector<std::string> texts = {everyByte,
                                            "\\N",
                                            "\\.",
                                            "a\\",
                                            "\\\\N",
                                            "tab\tnew\nline\r\nend",
                                            "Gr\xc3\xbc\xc3\x9f\xe2\x82\xac",
                                            "",
                                            " ",
                                            "\\t\\n literal"};
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<RunRecord> records;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        records.push_back(
            sample_record(std::to_string(10 + i), texts[i], static_cast<unsigned>(i)));
        records.back().channels[3].gainLogRecord = texts[i];
    }
    std::vector<const RunRecord*> pointers;
    std::vector<std::string> sources;
    std::vector<Metadata> metadata;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        pointers.push_back(&records[i]);
        sources.push_back(texts[i]);
        metadata.push_back({{"remark", texts[i]}});
    }
    for (const IngestResult& r : store->ingest_all(pointers, sources, metadata))
        ASSERT_EQ(r.status, IngestStatus::Stored) << test::message_of(r.error);
    std::string error;
    const std::vector<StoredRun> runs = test::value_or(load_runs(*store, {}), error);
    ASSERT_EQ(runs.size(), texts.size()) << error;
    std::map<std::int64_t, Metadata> stored;
    ASSERT_EQ(test::take(load_metadata(*store, {}), stored), "");
    for (const StoredRun& run : runs) {
        const std::size_t i = std::stoul(run.record.chip) - 10;
        EXPECT_EQ(run.record.tag, texts[i]) << i;
        EXPECT_EQ(run.source, texts[i]) << i;
        EXPECT_EQ(run.record.channels[3].gainLogRecord, texts[i]) << i;
        EXPECT_EQ(metadata_value(stored.at(run.id), "remark"), texts[i]) << i;
    }
}

// A record the database refuses in the middle of a batch (a byte sequence
// that is not UTF-8 on PostgreSQL) ends it as one record at a time does:
// those before it stored, nothing of it or after it.
TEST_P(StoreTest, ARefusedTextEndsABatchAsOneAtATime) {
    const std::filesystem::path otherDir = dir_ / "one-at-a-time";
    std::filesystem::create_directories(otherDir);
    testing::TestDatabase otherDb(GetParam(), otherDir);
    std::string error;
    auto batch = open();
    auto single = test::value_or(Store::open(otherDb.location(), {}), error);
    ASSERT_TRUE(batch && single) << error;
    const RunRecord a = sample_record("1", "t", 1);
    RunRecord bad = sample_record("2", "t", 2);
    bad.channels[7].gainLogRecord = "7  \xff\xfe 8.0";
    const RunRecord c = sample_record("3", "t", 3);
    const std::vector<const RunRecord*> records = {&a, &bad, &c};
    const std::vector<std::string> sources = {"a.json", "bad.json", "c.json"};
    const std::vector<IngestResult> got = batch->ingest_all(records, sources);
    std::vector<IngestResult> one;
    for (std::size_t i = 0; i < records.size(); ++i) {
        one.push_back(single->ingest(*records[i], sources[i]));
        if (one.back().status == IngestStatus::Failed) break;
    }
    ASSERT_EQ(got.size(), one.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, one[i].status) << i;
        EXPECT_EQ(test::message_of(got[i].error), test::message_of(one[i].error)) << i;
    }
    if (GetParam() == Backend::PostgreSQL) {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(test::message_of(got[1].error).find("invalid byte sequence"), std::string::npos)
            << test::message_of(got[1].error);
    }
    // The ids the failed batch took are not given again.
    EXPECT_EQ(table_rows(*batch, false), table_rows(*single, false));
}

// A record whose channel rows break the table's key (two rows of channel 0)
// in the middle of a batch: its run row, written before its channels, is
// not left behind, nor is anything of the records after it.
TEST_P(StoreTest, AChannelRefusedMidBatchLeavesNothingOfItsRun) {
    auto store = open();
    ASSERT_TRUE(store);
    const RunRecord a = sample_record("1", "t", 1);
    RunRecord bad = sample_record("bad", "t", 2);
    bad.channels[1].channel = 0;
    const RunRecord c = sample_record("3", "t", 3);
    const std::vector<IngestResult> r = store->ingest_all({&a, &bad, &c}, {"a", "bad", "c"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, IngestStatus::Stored) << test::message_of(r[0].error);
    EXPECT_EQ(r[1].status, IngestStatus::Failed);
    EXPECT_EQ(count(*store, "runs"), 1);
    EXPECT_EQ(count(*store, "channels"), kChannels);
    EXPECT_EQ(count(*store, "judgements"), 1);
    EXPECT_EQ(count(*store, "chip_summary"), 1);
}

TEST_P(StoreTest, ReadOnlyRefusesChanges) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->ingest(sample_record("1", "t", 1), "a.json").status, IngestStatus::Stored);
    }
    auto ro = open({.readOnly = true, .allowOlderSchema = false});
    ASSERT_TRUE(ro);
    EXPECT_FALSE(ro->read_only_query("DELETE FROM runs").ok());
    EXPECT_FALSE(ro->read_only_query("CREATE TABLE x (a INTEGER)").ok());
    EXPECT_EQ(ro->ingest(sample_record("2", "t", 2), "b.json").status, IngestStatus::Failed);
    EXPECT_EQ(count(*ro, "runs"), 1);
}

TEST_P(StoreTest, SchemaOneOpensAfterMigrateWithItsNumbers) {
    {
        std::string error;
        std::unique_ptr<SqlConnection> raw =
            GetParam() == Backend::SQLite
                ? test::value_or(open_sqlite(db_->location(), false), error)
                : test::value_or(open_postgres(db_->location(), false), error);
        ASSERT_TRUE(raw) << error;
        std::string sql = testing::slurp(AMPGAIN_STORE_TEST_DATA "/schema1.sql");
        const std::string id = GetParam() == Backend::SQLite
                                   ? "id INTEGER PRIMARY KEY"
                                   : "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
        sql.replace(sql.find("ID_COLUMN"), 9, id);
        ASSERT_EQ(test::message_of(raw->execute_script(sql)), "");
    }
    std::string error;
    EXPECT_FALSE(test::value_or(Store::open(db_->location(), {}), error));
    EXPECT_NE(error.find("the database has schema 1, older than this program's " +
                         std::to_string(kSchemaVersion) + ": run 'ampgain-campaign migrate "),
              std::string::npos)
        << error;

    auto store = open({.readOnly = false, .allowOlderSchema = true});
    ASSERT_TRUE(store);
    std::vector<int> applied;
    ASSERT_EQ(test::take(store->migrate(), applied), "");
    EXPECT_EQ(applied, (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
    // The chip summary starts with the runs already there.
    EXPECT_EQ(count(*store, "chip_summary"), 1);
    store.reset();

    store = open();
    ASSERT_TRUE(store);
    const auto runs = test::value_or(load_runs(*store, {}), error);
    ASSERT_EQ(runs.size(), 1u) << error;
    const RunRecord& r = runs[0].record;
    EXPECT_EQ(r.chip, "100000");
    EXPECT_EQ(r.summary.medianGain, 8.741587271971701);
    EXPECT_EQ(r.summary.flaggedChannels, std::vector<int>{7});
    EXPECT_EQ(r.channels[31].gain, 9.55436725670984);
    EXPECT_EQ(r.channels[31].gainLogRecord, " 31         9.55 +/- 0.02");
    EXPECT_FALSE(r.channels[7].gain);
    EXPECT_EQ(r.channels[7].flags, std::vector<std::string>{"no data"});
    EXPECT_EQ(r.verdict, "");
    EXPECT_FALSE(r.channels[0].noiseMv);
    // ... and takes today's records beside the old one.
    EXPECT_EQ(store->ingest(sample_record("100000", "20mV_calib", 2), "new.json").status,
              IngestStatus::Stored);
    EXPECT_EQ(test::value_or(load_runs(*store, {}), error).size(), 2u);
}

TEST_P(StoreTest, RefusesADatabaseOfANewerSchema) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(connection_of(*store)
                        .execute("INSERT INTO schema_migrations VALUES (9, 'later')")
                        .ok());
    }
    std::string error;
    EXPECT_FALSE(test::value_or(Store::open(db_->location(), {}), error));
    EXPECT_EQ(error, "the database has schema 9, newer than this program's " +
                         std::to_string(kSchemaVersion) + ": use a newer ampgain-campaign");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing::backend_name);

// On PostgreSQL a batch is written table by table: one statement adds all of
// its runs and one all of their channels, however many records it holds.
TEST(PostgreSQLStore, ABatchAddsEachTablesRowsInOneStatement) {
    const std::filesystem::path dir = testing::scratch_dir();
    testing::TestDatabase db(Backend::PostgreSQL, dir);
    if (db.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    std::string error;
    auto store = test::value_or(Store::open(db.location(), {}), error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(test::message_of(connection_of(*store).execute_script(
                  "CREATE TABLE inserts (name TEXT); CREATE FUNCTION count_insert() RETURNS "
                  "trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO inserts VALUES "
                  "(TG_TABLE_NAME); RETURN NULL; END $$; CREATE TRIGGER runs_inserts AFTER "
                  "INSERT ON runs FOR EACH STATEMENT EXECUTE FUNCTION count_insert(); CREATE "
                  "TRIGGER channels_inserts AFTER INSERT ON channels FOR EACH STATEMENT EXECUTE "
                  "FUNCTION count_insert()")),
              "");
    std::vector<RunRecord> records;
    for (unsigned i = 0; i < 40; ++i)
        records.push_back(sample_record(std::to_string(i), "t", i));
    std::vector<const RunRecord*> pointers;
    for (const RunRecord& r : records)
        pointers.push_back(&r);
    for (const IngestResult& r :
         store->ingest_all(pointers, std::vector<std::string>(records.size(), "r.json")))
        ASSERT_EQ(r.status, IngestStatus::Stored) << test::message_of(r.error);
    const SqlResult n = connection_of(*store).execute(
        "SELECT name, count(*) FROM inserts GROUP BY name ORDER BY name");
    ASSERT_TRUE(n.ok()) << n.error().message;
    ASSERT_EQ(n->rows.size(), 2u);
    EXPECT_EQ(n->rows[0], (std::vector<SqlValue>{SqlValue("channels"), SqlValue(std::int64_t{1})}));
    EXPECT_EQ(n->rows[1], (std::vector<SqlValue>{SqlValue("runs"), SqlValue(std::int64_t{1})}));
    EXPECT_EQ(count(*store, "channels"), 40 * kChannels);
    std::filesystem::remove_all(dir);
}

// What the bulk paths of a PostgreSQL connection write and read is what a
// statement with parameters writes and a plain SELECT reads: cells of every
// type the tables use and of others, NULLs, text with every byte COPY
// escapes; rows of a type COPY's binary format cannot carry go as text.
TEST(PostgreSQLConnection, BulkRowsReadAndWriteAsStatementsDo) {
    const std::filesystem::path dir = testing::scratch_dir();
    testing::TestDatabase db(Backend::PostgreSQL, dir);
    if (db.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    std::string error;
    std::unique_ptr<SqlConnection> c = test::value_or(open_postgres(db.location(), false), error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(test::message_of(
                  c->execute_script("CREATE TABLE plain (n BIGINT, x DOUBLE PRECISION, t TEXT); "
                                    "CREATE TABLE mixed (n BIGINT, x DOUBLE PRECISION, t TEXT, d "
                                    "NUMERIC)")),
              "");
    std::string everyByte;
    for (int b = 1; b < 0x100; ++b)
        if (b < 0x80) everyByte += static_cast<char>(b);
    std::vector<SqlValue> cells;
    const std::vector<std::string> texts = {everyByte, "\\N", "\\.",
                                            "a\\",     "",    "Gr\xc3\xbc\xc3\x9f"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        cells.push_back(i == 1 ? SqlValue() : SqlValue(std::int64_t{-5} << (8 * i)));
        cells.push_back(i == 2 ? SqlValue() : SqlValue(0.1 * static_cast<double>(i) - 1e-30));
        cells.push_back(SqlValue(texts[i]));
    }
    cells.push_back(SqlValue(std::int64_t{7}));  // a whole number into a double column
    cells.push_back(SqlValue(std::int64_t{3}));
    cells.push_back(SqlValue());
    ASSERT_EQ(test::message_of(c->copy_rows("plain", {"n", "x", "t"}, cells)), "");
    std::vector<SqlValue> withNumeric;
    for (std::size_t i = 0; i < cells.size(); i += 3) {
        withNumeric.insert(withNumeric.end(), cells.begin() + static_cast<std::ptrdiff_t>(i),
                           cells.begin() + static_cast<std::ptrdiff_t>(i + 3));
        withNumeric.push_back(SqlValue(std::string("1.25")));
    }
    ASSERT_EQ(test::message_of(c->copy_rows("mixed", {"n", "x", "t", "d"}, withNumeric)), "");

    for (const std::string sql :
         {"SELECT n, x, t FROM plain ORDER BY n NULLS FIRST, t",
          "SELECT n, x, t, d FROM mixed ORDER BY n NULLS FIRST, t",
          "SELECT (n % 1000000)::integer, (n % 100)::smallint, x::real, t::varchar, n "
          "> 0 AS b FROM plain ORDER "
          "BY t",
          "SELECT * FROM plain WHERE false", "SELECT * FROM missing"}) {
        const SqlResult bulk = c->read_all(sql);
        const SqlResult plain = c->execute(sql);
        EXPECT_EQ(plain.ok(), sql.find("missing") == std::string::npos) << test::message_of(plain);
        EXPECT_EQ(test::message_of(bulk), test::message_of(plain)) << sql;
        if (!bulk.ok() || !plain.ok()) continue;
        EXPECT_EQ(bulk->columns, plain->columns) << sql;
        EXPECT_EQ(bulk->rows, plain->rows) << sql;
    }
    const SqlResult rows = c->execute("SELECT n, x, t FROM plain ORDER BY n NULLS FIRST, t");
    ASSERT_EQ(rows->rows.size(), texts.size() + 1);
    std::vector<std::string> back;
    for (const auto& row : rows->rows)
        back.push_back(is_null(row[2]) ? "NULL" : std::get<std::string>(row[2]));
    std::vector<std::string> expected = texts;
    expected.push_back("NULL");
    std::sort(back.begin(), back.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(back, expected);
    c.reset();
    std::filesystem::remove_all(dir);
}

// The disk fills during a record's transaction: the record is not stored in
// part, the store stays usable, and the same record goes in once there is room.
TEST(SqliteStore, DiskFullLeavesNothingHalfStored) {
    const auto dir = testing::scratch_dir();
    const std::string path = (dir / "c.db").string();
    std::string error;
    auto store = test::value_or(Store::open(path, {}), error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(store->ingest(sample_record("1", "t", 1), "a.json").status, IngestStatus::Stored);
    const SqlResult pages = connection_of(*store).execute("PRAGMA page_count");
    const std::int64_t used = std::get<std::int64_t>(pages->rows.at(0).at(0));
    ASSERT_EQ(test::message_of(connection_of(*store).execute_script("PRAGMA max_page_count = " +
                                                                    std::to_string(used + 1))),
              "");
    int full = 0;
    for (unsigned seed = 2; seed < 40 && full == 0; ++seed) {
        const IngestResult r = store->ingest(sample_record("1", "t", seed), "b.json");
        if (r.status == IngestStatus::Failed) {
            ++full;
            EXPECT_EQ(test::message_of(r.error), "database or disk is full");
        }
    }
    ASSERT_EQ(full, 1) << "the page limit never stopped an ingest";
    const std::int64_t runs = count(*store, "runs");
    EXPECT_EQ(count(*store, "channels"), 32 * runs);
    ASSERT_EQ(
        test::message_of(connection_of(*store).execute_script("PRAGMA max_page_count = 1000000")),
        "");
    EXPECT_EQ(store->ingest(sample_record("1", "t", 40), "c.json").status, IngestStatus::Stored);
    EXPECT_EQ(count(*store, "channels"), 32 * (runs + 1));
    std::filesystem::remove_all(dir);
}

// A database of the second schema (a run with its noise and verdict, as
// that program stored it): migrate adds the later migrations only, and every
// number of the run reads back.
TEST(SqliteStore, SchemaTwoOpensAfterMigrateWithItsNumbers) {
    const auto dir = testing::scratch_dir();
    const std::string path = (dir / "old.db").string();
    std::string error;
    {
        auto raw = test::value_or(open_sqlite(path, false), error);
        ASSERT_TRUE(raw) << error;
        std::string sql = testing::slurp(AMPGAIN_STORE_TEST_DATA "/schema2.sql");
        for (std::size_t at; (at = sql.find("ID_COLUMN")) != std::string::npos;)
            sql.replace(at, 9, "id INTEGER PRIMARY KEY");
        ASSERT_EQ(test::message_of(raw->execute_script(sql)), "");
    }
    EXPECT_FALSE(test::value_or(Store::open(path, {}), error));
    EXPECT_NE(error.find("the database has schema 2, older than this program's"), std::string::npos)
        << error;
    auto store =
        test::value_or(Store::open(path, {.readOnly = false, .allowOlderSchema = true}), error);
    ASSERT_TRUE(store) << error;
    std::vector<int> applied;
    ASSERT_EQ(test::take(store->migrate(), applied), "");
    std::vector<int> later;
    for (int v = 3; v <= kSchemaVersion; ++v)
        later.push_back(v);
    EXPECT_EQ(applied, later);
    store = test::value_or(Store::open(path, {}), error);
    ASSERT_TRUE(store) << error;
    const auto runs = test::value_or(load_runs(*store, {}), error);
    ASSERT_EQ(runs.size(), 1u) << error;
    const RunRecord& r = runs[0].record;
    EXPECT_EQ(r.chip, "100001");
    EXPECT_EQ(r.verdict, "PASS");
    EXPECT_EQ(r.summary.medianGain, 8.7615430757643935);
    EXPECT_EQ(r.summary.medianNoiseMv, 3.3003631168054186);
    EXPECT_FALSE(r.summary.medianGainError);  // came with migration 3
    EXPECT_EQ(r.channels[31].gain, 8.9734341707053513);
    EXPECT_EQ(r.channels[0].noiseMv, 3.2281836138058262);
    EXPECT_EQ(r.channels[0].pass, true);
    EXPECT_EQ(store->ingest(sample_record("100001", "20mV_calib", 2), "new.json").status,
              IngestStatus::Stored);
    EXPECT_EQ(test::value_or(load_runs(*store, {}), error).size(), 2u);

    // A migration that fails is named, and none after it is applied.
    {
        auto raw = test::value_or(open_sqlite((dir / "clash.db").string(), false), error);
        ASSERT_TRUE(raw) << error;
        std::string sql = testing::slurp(AMPGAIN_STORE_TEST_DATA "/schema2.sql");
        for (std::size_t at; (at = sql.find("ID_COLUMN")) != std::string::npos;)
            sql.replace(at, 9, "id INTEGER PRIMARY KEY");
        ASSERT_EQ(test::message_of(raw->execute_script(
                      sql + "ALTER TABLE runs ADD COLUMN median_peak_time TEXT")),
                  "");
    }
    auto clash = test::value_or(
        Store::open((dir / "clash.db").string(), {.readOnly = false, .allowOlderSchema = true}),
        error);
    ASSERT_TRUE(clash) << error;
    applied.clear();
    EXPECT_EQ(test::take(clash->migrate(), applied),
              "migration 3 failed: duplicate column name: median_peak_time");
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(clash->schema_version(), 2);
    std::filesystem::remove_all(dir);
}

// A store failure in the first chunk of an ingest ends it there: nothing of
// a later chunk is stored or reported, not even its refusals.
TEST(SqliteStore, AStoreFailureEndsTheIngestBeforeTheNextChunk) {
    const auto dir = testing::scratch_dir();
    std::vector<std::string> files;
    for (unsigned i = 0; i < 300; ++i) {
        const auto path = (dir / "r").concat(std::to_string(i)).concat(".json");
        testing::spit(path, i == 280
                                ? std::string("{")
                                : run_record_json(sample_record(std::to_string(i), "t", i + 1)));
        files.push_back(path.string());
    }
    std::string error;
    auto store = test::value_or(Store::open((dir / "c.db").string(), {}), error);
    ASSERT_TRUE(store) << error;
    const SqlResult pages = connection_of(*store).execute("PRAGMA page_count");
    const std::int64_t used = std::get<std::int64_t>(pages->rows.at(0).at(0));
    ASSERT_EQ(test::message_of(connection_of(*store).execute_script("PRAGMA max_page_count = " +
                                                                    std::to_string(used + 40))),
              "");
    std::vector<std::string> seen;
    const IngestSummary s =
        ingest_files(*store, files, 3,
                     [&](const std::string& f, const Result<IngestStatus>&) { seen.push_back(f); });
    EXPECT_EQ(test::message_of(s.storeError), "database or disk is full");
    EXPECT_TRUE(s.refused.empty());
    const auto failedAt = std::find(files.begin(), files.end(), s.failedFile);
    ASSERT_NE(failedAt, files.end());
    EXPECT_LT(failedAt - files.begin(), 256);
    for (const std::string& f : seen)
        EXPECT_LT(std::find(files.begin(), files.end(), f) - files.begin(), 256) << f;
    EXPECT_EQ(count(*store, "runs"), s.stored);
    std::filesystem::remove_all(dir);
}

TEST(SqliteStore, ReadOnlyOfAMissingFileSaysSo) {
    std::string error;
    EXPECT_FALSE(test::value_or(
        Store::open("/nonexistent/c.db", {.readOnly = true, .allowOlderSchema = false}), error));
    EXPECT_EQ(error, "'/nonexistent/c.db': no such database");
    EXPECT_FALSE(test::value_or(Store::open("/nonexistent/c.db", {}), error));
    EXPECT_EQ(error, "'/nonexistent/c.db': unable to open database file");
}

}  // namespace
}  // namespace ampgain::store
