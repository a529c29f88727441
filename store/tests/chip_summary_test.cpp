/*
 * Runs one store through every kind of write and, after each, compares the chip table read from
 * kept rows with one computed afresh, by formatting both and comparing the text. The fixture opens
 * the store and generates the campaign of records. The steps of the main test share that store and
 * build on each other: later ones use the table, chips and held-back records taken from the first.
 * Plain tests beside it check the text encoding and, on PostgreSQL, that the number of prepared
 * statements stops growing.
 */
#include "store/chip_summary.h"

#include <gtest/gtest.h>

#include <map>

#include "acceptance/limits.h"
#include "store/rejudge.h"
#include "store/store_internal.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"
#include "tools/records_gen.h"

namespace ampgain::store {
namespace {

// The digits and colons inside these texts look like the length prefix in the cut-short case
// below, so a decoder that searched for separators instead of counting bytes would split them
// wrongly. An empty list and a list of one empty text must also stay distinct.
TEST(KeptTexts, ComeBackAsTheyWentInWhateverTheirBytes) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"", ""},
        {"gain low", "noise"},
        {"3:abc", ":", "12", "a\tb\nc", std::string("\xff\xfe\x00z", 4)},
        {std::string(1000, 'x'), "1"},
    };
    for (const auto& texts : cases)
        EXPECT_EQ(decode_texts(encode_texts(texts)), texts) << encode_texts(texts);
    // The prefix announces five bytes and only two follow; the result is the empty list, not
    // {"ab"}.
    EXPECT_EQ(decode_texts("5:ab"), std::vector<std::string>{});  // cut short: nothing made up
}

// What status reads from the kept rows is, after every kind of write, what
// the chip table computes from all the runs, judgements, dispositions and
// metadata (the computation status made before the rows were kept).
class ChipSummaryTest : public testing::OpenStoreTest {
  protected:
    // A skip in the base SetUp ends only that function, so it has to be checked here before the
    // rest is prepared.
    void SetUp() override {
        OpenStoreTest::SetUp();
        if (IsSkipped()) return;
        plan_.chips = 30;
        plan_.runsPerChip = 3;  // odd, even, and the odd half again
        plan_.halves = true;
        plan_.hostile = GetParam() == Backend::SQLite;  // PostgreSQL keeps UTF-8 text only
        plan_.limitsPath = AMPGAIN_SOURCE_DIR "/tools/records_gen_limits.toml";
        acceptance::Limits limits;
        ASSERT_EQ(test::take(acceptance::read_limits(plan_.limitsPath), limits), "");
        plan_.limitsHash = limits.hash;
        records_ = tools::generated_campaign(plan_);
    }
    // EXPECT, because ASSERT returns without a value and does not compile in a function that must
    // return one.
    ChipTable kept() {
        ChipTable t;
        EXPECT_EQ(test::take(load_chip_table(*store_), t), "");
        return t;
    }
    // An ASSERT in here leaves only this function, and the calling test goes on. The row counts
    // are compared first, so that a missing row is reported as such and not as a long text
    // difference.
    void expect_kept_is_computed(const std::string& after) {
        ChipTable computed;
        ASSERT_EQ(test::take(compute_chip_table(*store_), computed), "");
        const ChipTable k = kept();
        ASSERT_EQ(k.rows.size(), computed.rows.size()) << after;
        // PostgreSQL runs compare all four formats; SQLite runs, whose names are hostile, compare
        // three.
        for (const TableFormat f :
             {TableFormat::Text, TableFormat::Csv, TableFormat::Tsv, TableFormat::Json})
            if (f != TableFormat::Json || !plan_.hostile) {  // JSON takes UTF-8 names only
                EXPECT_EQ(format_chip_table(k, f), format_chip_table(computed, f)) << after;
            }
    }
    // The reference points into t, so with a temporary, as in row(kept(), chip), it is good only
    // until the end of that statement. With no match the test is marked failed and the first row
    // stands in; an empty table makes at(0) throw.
    const ChipTableRow& row(const ChipTable& t, const std::string& chip) {
        for (const ChipTableRow& r : t.rows)
            if (r.status.chip == chip) return r;
        ADD_FAILURE() << "no row of " << chip;
        return t.rows.at(0);
    }
    tools::CampaignPlan plan_;
    std::vector<RunRecord> records_;
};

TEST_P(ChipSummaryTest, KeptRowsAreTheComputedOnesAfterEveryKindOfWrite) {
    // The first two halves of every chip in one batch, some with metadata.
    std::vector<const RunRecord*> batch;
    // Entry i of sources and of metadata belongs to entry i of batch, so a record that joins the
    // batch is pushed to all three.
    std::vector<std::string> sources;
    std::vector<Metadata> metadata;
    // Like batch, this holds pointers into records_, which must not change size while they are in
    // use.
    std::vector<const RunRecord*> later;
    std::map<std::string, int> seen;
    for (const RunRecord& r : records_) {
        // The count starts at 0 for a new chip, so the third record of each is held back as the
        // later odd half.
        if (++seen[r.chip] == 3) {
            later.push_back(&r);
            continue;
        }
        batch.push_back(&r);
        sources.push_back("rec" + std::to_string(batch.size()) + ".json");
        Metadata m;
        // The batch size already counts this record: the 3rd gets station stand-1, the 5th only a
        // note, the 6th stand-0 and the 15th both.
        if (batch.size() % 3 == 0) m = {{"station", "stand-" + std::to_string(batch.size() % 2)}};
        if (batch.size() % 5 == 0) m.emplace_back("note", "3:x\t\"y\"");
        metadata.push_back(m);
    }
    ASSERT_EQ(later.size(), static_cast<std::size_t>(plan_.chips));
    for (const IngestResult& r : store_->ingest_all(batch, sources, metadata))
        ASSERT_EQ(r.status, IngestStatus::Stored) << test::message_of(r.error);
    expect_kept_is_computed("the first batch");
    // The kept verdict is the measurement's: two INCOMPLETE halves make one.
    const ChipTable first = kept();
    const int merged = static_cast<int>(
        std::count_if(first.rows.begin(), first.rows.end(), [](const ChipTableRow& r) {
            return r.status.measurement == "20mV_calib odd+even" && r.status.verdict == "PASS";
        }));
    // With 30 chips more than 15 must be merged and pass. Without this, two tables wrong in the
    // same way would still compare equal.
    EXPECT_GT(merged, plan_.chips / 2) << format_chip_table(first, TableFormat::Text);

    const std::string chip = first.rows.back().status.chip;
    // The values are positional and must follow the field order of Disposition.
    Disposition d{0,
                  chip,
                  "hold",
                  "look again",
                  "qa",
                  "",
                  row(first, chip).judgementId,
                  row(first, chip).status.verdict};
    ASSERT_EQ(test::message_of(add_disposition(*store_, d)), "");
    expect_kept_is_computed("a disposition");
    EXPECT_EQ(row(kept(), chip).disposition, "hold");

    // Tighter cuts for some chips: a judgement each that changes verdicts.
    const std::filesystem::path cuts = dir_ / "tight.toml";
    std::string text = testing::slurp(plan_.limitsPath);
    const std::size_t at = text.find("median_gain_mv_per_fc");
    ASSERT_NE(at, std::string::npos);
    // Replaces from the key to the end of its line. The check above is needed because replace
    // throws when the position is npos.
    text.replace(at, text.find('\n', at) - at, "median_gain_mv_per_fc = [9.9, 10.5]");
    testing::spit(cuts, text);
    acceptance::Limits tight;
    ASSERT_EQ(test::take(acceptance::read_limits(cuts.string()), tight), "");
    std::vector<std::string> chips;
    // Takes rows 0, 2, 4 and so on, so the next comparison covers chips judged again beside chips
    // left alone.
    for (std::size_t i = 0; i < first.rows.size(); i += 2)
        chips.push_back(first.rows[i].status.chip);
    RejudgeSummary summary;
    ASSERT_EQ(test::message_of(rejudge(*store_, tight, chips, false, summary)), "");
    // A rejudge that did nothing would pass the comparison below, so it must have judged
    // something.
    EXPECT_GT(summary.judged, 0);
    expect_kept_is_computed("judged again");
    EXPECT_EQ(row(kept(), chips[0]).judgedBy, "judge");

    // A new odd half of each chip, one transaction each, then a record
    // already stored coming again with other cuts.
    for (const RunRecord* r : later)
        ASSERT_EQ(store_->ingest(*r, "retest.json").status, IngestStatus::Stored);
    expect_kept_is_computed("a new half");
    // The same run with other limits and verdict: no second run is stored, yet a judgement is
    // added.
    RunRecord again = *later.front();
    again.limits->hash.value = "0123456789abcdef0123456789abcdef";
    again.verdict = "FAIL";
    again.verdictReasons = {"median gain low"};
    const IngestResult r = store_->ingest(again, "retest.json");
    ASSERT_EQ(r.status, IngestStatus::AlreadyStored);
    ASSERT_TRUE(r.judged);
    expect_kept_is_computed("other cuts");

    // migrate computes every row again from nothing.
    const std::string before = format_chip_table(kept(), TableFormat::Csv);
    // Empties the table behind the store's back. That kept() then finds no rows shows that it
    // reads this table and does not compute.
    ASSERT_TRUE(connection_of(*store_).execute("DELETE FROM chip_summary").ok());
    EXPECT_TRUE(kept().rows.empty());
    std::vector<int> applied;
    ASSERT_EQ(test::take(store_->migrate(), applied), "");
    EXPECT_EQ(format_chip_table(kept(), TableFormat::Csv), before);
}

// A long-running writer (watch, an upload server, a calibrate of many runs)
// stores run after run: keeping the rows prepares no new statement for each.
TEST(ChipSummaryPostgreSQL, KeepingTheRowsPreparesNoStatementPerRecord) {
    const std::filesystem::path dir = testing::scratch_dir();
    testing::TestDatabase pg(Backend::PostgreSQL, dir);
    if (pg.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    std::string error;
    auto store = test::value_or(Store::open(pg.location(), {}), error);
    ASSERT_TRUE(store) << error;
    tools::CampaignPlan plan;
    plan.chips = 8;
    plan.halves = true;
    const std::vector<RunRecord> records = tools::generated_campaign(plan);
    // pg_prepared_statements lists only the statements of the session that asks, so the query has
    // to go through the store's own connection.
    auto prepared = [&] {
        const SqlResult r =
            connection_of(*store).execute("SELECT count(*) FROM pg_prepared_statements");
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? std::get<std::int64_t>(r->rows.at(0).at(0)) : -1;
    };
    std::vector<std::int64_t> counts;
    for (const RunRecord& r : records) {
        ASSERT_EQ(store->ingest(r, "r.json").status, IngestStatus::Stored);
        Disposition d{0, r.chip, "hold", "wait", "qa", "", 0, ""};
        ASSERT_EQ(test::message_of(add_disposition(*store, d)), "");
        counts.push_back(prepared());
    }
    // The first records may prepare statements; from the fifth on the count must stay flat.
    EXPECT_EQ(counts[4], counts.back()) << "after the 5th and the last of " << counts.size();
    // Closes the store before its directory is removed.
    store.reset();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChipSummaryTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing::backend_name);

}  // namespace
}  // namespace ampgain::store
