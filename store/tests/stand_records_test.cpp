// Metadata, judgements and dispositions in the store, on both backends.
#include "store/stand_records.h"

#include <gtest/gtest.h>

#include "record/fields.h"

#include "store/store.h"
#include "store/store_internal.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

using testing::sample_record;

std::int64_t count(Store& s, const std::string& table) {
    const SqlResult r = connection_of(s).execute("SELECT count(*) FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::get<std::int64_t>(r->rows.at(0).at(0)) : -1;
}

Disposition disposition(const char* chip, const char* decision, const char* reason,
                        const char* by) {
    Disposition d;
    d.chip = chip;
    d.decision = decision;
    d.reason = reason;
    d.decidedBy = by;
    return d;
}

class StandRecordsTest : public testing::OpenStoreTest {};

// Neither the database's own statements nor a program of the campaign can
// change or remove a judgement or a disposition once made.
TEST_P(StandRecordsTest, JudgementsAndDispositionsAreAppendOnly) {
    ASSERT_EQ(store_->ingest(sample_record("7", "20mV_calib", 1), "a.json").status,
              IngestStatus::Stored);
    Disposition d =
        disposition("7", "accept", "gain within the module's tolerance", "QA coordinator");
    ASSERT_EQ(test::message_of(add_disposition(*store_, d)), "");
    EXPECT_GT(d.id, 0);
    std::vector<std::string> changes = {
        "UPDATE dispositions SET decision = 'scrap'", "DELETE FROM dispositions",
        "UPDATE judgements SET verdict = 'PASS'", "DELETE FROM judgements"};
    if (GetParam() == Backend::PostgreSQL) {
        changes.push_back("TRUNCATE dispositions");
        changes.push_back("TRUNCATE judgements CASCADE");
    }
    for (const std::string& sql : changes) {
        const SqlResult r = connection_of(*store_).execute(sql);
        EXPECT_FALSE(r.ok()) << sql;
        EXPECT_NE(test::message_of(r).find("append-only"), std::string::npos)
            << sql << ": " << test::message_of(r);
    }
    EXPECT_EQ(count(*store_, "dispositions"), 1);
    EXPECT_EQ(count(*store_, "judgements"), 1);
    std::vector<Disposition> all;
    ASSERT_EQ(test::take(load_dispositions(*store_, "7"), all), "");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, "accept");
    EXPECT_EQ(all[0].decidedBy, "QA coordinator");
}

TEST_P(StandRecordsTest, DispositionRefusals) {
    ASSERT_EQ(store_->ingest(sample_record("7", "20mV_calib", 1), "a.json").status,
              IngestStatus::Stored);
    const struct {
        Disposition d;
        const char* error;
    } cases[] = {
        {disposition("7", "approve", "r", "me"),
         "disposition 'approve': not accept, reject, hold or scrap"},
        {disposition("7", "hold", "", "me"), "a disposition needs --reason"},
        {disposition("7", "hold", "r", ""), "a disposition needs --by"},
        {disposition("8", "hold", "r", "me"), "no calibration of chip '8' in the database"},
    };
    for (auto c : cases)
        EXPECT_EQ(test::message_of(add_disposition(*store_, c.d)), c.error);
    EXPECT_EQ(count(*store_, "dispositions"), 0);
}

TEST_P(StandRecordsTest, MetadataStoredWithANewRunOnly) {
    Metadata m;
    ASSERT_EQ(test::message_of(parse_metadata_argument("station=stand-2", m)), "");
    ASSERT_EQ(test::message_of(parse_metadata_argument("temperature_c=-20.5", m)), "");
    ASSERT_EQ(test::message_of(parse_metadata_argument("remark=after = cooling", m)), "");
    const IngestResult r = store_->ingest(sample_record("7", "t", 1), "a.json", m);
    ASSERT_EQ(r.status, IngestStatus::Stored) << test::message_of(r.error);
    // Ingesting the record again with other metadata changes nothing.
    EXPECT_EQ(store_->ingest(sample_record("7", "t", 1), "b.json", {{"station", "stand-9"}}).status,
              IngestStatus::AlreadyStored);
    std::map<std::int64_t, Metadata> stored;
    ASSERT_EQ(test::take(load_metadata(*store_, {r.runId}), stored), "");
    ASSERT_EQ(stored.count(r.runId), 1u);
    const Metadata& got = stored.at(r.runId);
    EXPECT_EQ(metadata_value(got, "station"), "stand-2");
    EXPECT_EQ(metadata_value(got, "temperature_c"), "-20.5");
    EXPECT_EQ(metadata_value(got, "remark"), "after = cooling");
}

// A campaign stored before judgements were kept: migrating makes each
// record's verdict its first judgement, with its cuts.
TEST_P(StandRecordsTest, MigrationJudgesTheRunsAlreadyStored) {
    RunRecord failed = sample_record("7", "t", 1);
    failed.verdict = "FAIL";
    failed.badChannels = {3, 9};
    ASSERT_EQ(store_->ingest(failed, "a.json").status, IngestStatus::Stored);
    ASSERT_EQ(store_->ingest(sample_record("8", "t", 2), "b.json").status, IngestStatus::Stored);
    const std::string drop =
        GetParam() == Backend::SQLite
            ? "DROP TABLE dispositions; DROP TABLE judgements; DROP TABLE run_metadata"
            : "DROP TABLE dispositions; DROP TABLE judgements; DROP TABLE run_metadata; DROP "
              "FUNCTION ampgain_append_only()";
    // Later migrations' columns go too: the database is as migration 4 left it.
    std::string later;
    for (const record::ChannelField& f : record::channel_fields())
        if (f.column != nullptr && f.migration > 5)
            later += std::string("; ALTER TABLE channels DROP COLUMN ") + f.column;
    for (const record::SummaryField& f : record::summary_fields())
        if (f.migration > 5) later += std::string("; ALTER TABLE runs DROP COLUMN ") + f.column;
    for (const char* c :
         {"measurement", "gain_spread_percent", "reasons", "bad_channel_reasons", "run_ids",
          "cuts_path", "cuts_hash", "judged_at", "judged_by", "judgement_id", "disposition",
          "disposition_reason", "disposition_by", "disposition_at", "metadata"})
        later += std::string("; ALTER TABLE chip_summary DROP COLUMN ") + c;
    if (GetParam() == Backend::PostgreSQL)
        for (const char* c : {"verdict", "median_gain", "median_noise_mv", "median_enc_electrons",
                              "robust_sigma", "sort_time", "calibrations"})
            later += std::string("; DROP INDEX chip_summary_") + c + "_desc";
    ASSERT_EQ(test::message_of(connection_of(*store_).execute_script(
                  drop + later + "; DELETE FROM schema_migrations WHERE version >= 5")),
              "");
    store_.reset();
    std::string error;
    auto s = test::value_or(
        Store::open(db_->location(), {.readOnly = false, .allowOlderSchema = true}), error);
    ASSERT_TRUE(s) << error;
    std::vector<int> applied;
    ASSERT_EQ(test::take(s->migrate(), applied), "");
    std::vector<Judgement> j;
    ASSERT_EQ(test::take(load_judgements(*s, ""), j), "");
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].chip, "7");
    EXPECT_EQ(j[0].verdict, "FAIL");
    EXPECT_EQ(j[0].badChannels, (std::vector<int>{3, 9}));
    EXPECT_EQ(j[0].limitsHash, failed.limits->hash.value);
    EXPECT_EQ(j[0].judgedBy, "calibrate");
    EXPECT_EQ(j[1].runIds.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StandRecordsTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing::backend_name);

TEST(Metadata, Arguments) {
    const struct {
        const char* argument;
        const char* error;
    } cases[] = {
        {"station=stand-2", ""},
        {"wafer=", ""},
        {"Remark.1=x", ""},
        {"temperature_c=21.5", ""},
        {"station", "--meta 'station': not KEY=VALUE"},
        {"=x", "metadata key '': letters, digits, '_', '-' and '.', starting with a letter"},
        {"1st=x", "metadata key '1st': letters, digits, '_', '-' and '.', starting with a letter"},
        {"a b=x", "metadata key 'a b': letters, digits, '_', '-' and '.', starting with a letter"},
        {"temperature_c=warm", "metadata temperature_c 'warm': not a number (degrees Celsius)"},
        {"temperature_c=21.5C", "metadata temperature_c '21.5C': not a number (degrees Celsius)"},
    };
    for (const auto& c : cases) {
        Metadata m;
        EXPECT_EQ(test::message_of(parse_metadata_argument(c.argument, m)), c.error) << c.argument;
    }
    Metadata m;
    ASSERT_EQ(test::message_of(parse_metadata_argument("lot=A", m)), "");
    ASSERT_EQ(test::message_of(parse_metadata_argument("lot=B", m)), "");
    EXPECT_EQ(m, (Metadata{{"lot", "B"}}));
}

}  // namespace
}  // namespace ampgain::store
