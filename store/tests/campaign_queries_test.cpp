/*
 * Fills a store through ingest() and checks what the campaign queries read back: the chip list
 * with its sorting, filters and pages, the gain histogram, the comparison of two stations, the
 * daily trends and the station tokens. The fixture's tests take the backend as a parameter, so
 * SQLite and PostgreSQL must give the same answers. run() builds a record, add() stores it and
 * names() reduces a page to its chip names. A separate test reads PostgreSQL's query plans to see
 * that sorted pages come from an index.
 */
#include "store/campaign_queries.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store/store.h"
#include "store/store_internal.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

using testing::sample_record;

// Runs of one chip take different seeds here: a record whose key is already in the store would
// come back AlreadyStored and fail add().
RunRecord run(const std::string& chip, const std::string& time, OptDouble gain,
              const std::string& verdict = "PASS", unsigned seed = 1) {
    RunRecord r = sample_record(chip, "calib", seed);
    r.runTime = time;
    // Replaces the run-level median alone; the channels keep the sample's gains, so the two need
    // not agree.
    r.summary.medianGain = gain;
    r.verdict = verdict;
    return r;
}

class CampaignQueriesTest : public testing::OpenStoreTest {
  protected:
    // A failed ASSERT leaves add() but not the test that called it, so later expectations may fail
    // as a consequence.
    void add(const RunRecord& r, const std::string& source = "r.json") {
        ASSERT_EQ(store_->ingest(r, source).status, IngestStatus::Stored);
    }
    // Gives the chips in page order, while total counts the matches on all pages. It returns a
    // value, so it has to use EXPECT: gtest's ASSERT macros need a void function.
    std::vector<std::string> names(const ChipFilter& f, std::int64_t* total = nullptr) {
        ChipPage page;
        EXPECT_EQ(test::take(chip_page(*store_, f), page), "");
        if (total) *total = page.total;
        std::vector<std::string> out;
        for (const ChipRow& r : page.rows)
            out.push_back(r.chip);
        return out;
    }
};

TEST_P(CampaignQueriesTest, SummaryKeepsEachChipsLatestRunWhateverTheOrderOfIngest) {
    add(run("A", "2026-03-02T10:00:00Z", 8.2, "FAIL", 1));
    add(run("A", "2026-03-01T10:00:00Z", 8.9, "PASS", 2));  // older, stored later
    add(run("B", "2026-03-01T10:00:00Z", 8.4, "PASS", 3));
    add(run("B", "2026-03-01T10:00:00Z", 8.6, "FAIL", 4));  // same time: the later id wins
    ChipPage page;
    ASSERT_EQ(test::take(chip_page(*store_, {}), page), "");
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[0].chip, "A");
    EXPECT_EQ(page.rows[0].medianGain, 8.2);
    EXPECT_EQ(page.rows[0].verdict, "FAIL");
    EXPECT_EQ(page.rows[0].calibrations, 2);
    EXPECT_EQ(page.rows[1].medianGain, 8.6);

    // Deleting the latest run by hand, then migrate, brings back the one before it.
    const SqlResult latest = connection_of(*store_).execute(
        "SELECT id FROM runs WHERE chip = 'A' AND median_gain = 8.2");
    ASSERT_TRUE(latest.ok() && latest->rows.size() == 1) << test::message_of(latest);
    const auto id = std::get<std::int64_t>(latest->rows[0][0]);
    // Goes round the Store on purpose: the row kept for chip A is not recomputed by this DELETE,
    // which is why migrate() follows.
    ASSERT_TRUE(
        connection_of(*store_).execute("DELETE FROM runs WHERE id = " + std::to_string(id)).ok());
    std::vector<int> applied;
    ASSERT_EQ(test::take(store_->migrate(), applied), "");
    // The database is already at the current schema, so no migration is applied; the kept rows are
    // computed again because migrate() rebuilds by default.
    EXPECT_TRUE(applied.empty());
    ASSERT_EQ(test::take(chip_page(*store_, {}), page), "");
    EXPECT_EQ(page.rows[0].medianGain, 8.9);
    EXPECT_EQ(page.rows[0].calibrations, 1);
}

TEST_P(CampaignQueriesTest, PagesSortFilterAndPutMissingNumbersLast) {
    add(run("c1", "2026-01-01T00:00:00Z", 8.3, "PASS", 1));
    add(run("c2", "2026-01-02T00:00:00Z", std::nullopt, "INCOMPLETE", 2));
    add(run("c3", "2026-01-03T00:00:00Z", 8.1, "FAIL", 3));
    add(run("x%_4", "2026-01-04T00:00:00Z", 8.2, "", 4));
    add(run("c5", "2026-01-05T00:00:00Z", 8.5, "PASS", 5));

    struct Case {
        const char* what;
        ChipFilter filter;
        std::vector<std::string> expected;
        std::int64_t total;
    };
    // An empty verdict or text means no filter on it, so chips without a verdict are asked for
    // with the word NONE.
    auto f = [](std::string sort, bool desc, std::int64_t page, std::int64_t per,
                std::string verdict = "", std::string text = "") {
        ChipFilter x;
        x.sort = std::move(sort);
        x.descending = desc;
        x.page = page;
        x.perPage = per;
        x.verdict = std::move(verdict);
        x.text = std::move(text);
        return x;
    };
    // Page 2 with two chips a page skips c1 and c2 and gives c3 and c5; a page past the end is
    // empty but still reports the total of 5. c2 has no gain and comes last in both directions, so
    // descending is not simply the ascending list reversed. If % and _ acted as LIKE wildcards,
    // the text "%_" would match all five chips instead of x%_4 alone.
    const std::vector<Case> cases = {
        {"by name", f("chip", false, 1, 10), {"c1", "c2", "c3", "c5", "x%_4"}, 5},
        {"second page", f("chip", false, 2, 2), {"c3", "c5"}, 5},
        {"past the end", f("chip", false, 9, 2), {}, 5},
        {"gain up", f("median_gain", false, 1, 10), {"c3", "x%_4", "c1", "c5", "c2"}, 5},
        {"gain down", f("median_gain", true, 1, 10), {"c5", "c1", "x%_4", "c3", "c2"}, 5},
        {"newest", f("run_time", true, 1, 2), {"c5", "x%_4"}, 5},
        {"failing", f("chip", false, 1, 10, "FAIL"), {"c3"}, 1},
        {"no verdict", f("chip", false, 1, 10, "NONE"), {"x%_4"}, 1},
        {"name part", f("chip", false, 1, 10, "", "c"), {"c1", "c2", "c3", "c5"}, 4},
        {"wildcards are text", f("chip", false, 1, 10, "", "%_"), {"x%_4"}, 1},
        {"both", f("median_gain", true, 1, 10, "PASS", "c"), {"c5", "c1"}, 2},
    };
    for (const Case& c : cases) {
        // Starts at -1, a count no query gives, so a total left unset cannot pass for a real one.
        std::int64_t total = -1;
        EXPECT_EQ(names(c.filter, &total), c.expected) << c.what;
        EXPECT_EQ(total, c.total) << c.what;
    }
    // A column name in ORDER BY cannot be a bound parameter, so an unknown key has to end in an
    // error and not in the statement.
    EXPECT_EQ(test::message_of(chip_page(*store_, f("gain; DROP TABLE runs", false, 1, 1))),
              "unknown sort key 'gain; DROP TABLE runs'");
}

TEST_P(CampaignQueriesTest, HistogramPutsEveryChipInABinOrInTheUnderOrOverflow) {
    // Bin edges belong to the bin above them; the top edge is overflow.
    const std::vector<OptDouble> gains = {6.5, 8.0, 8.05, 8.49, 8.55, 9.0, 11.0, std::nullopt};
    unsigned seed = 0;
    for (const OptDouble& g : gains) {
        ++seed;
        // Every gain gets a chip of its own, h1 to h8, because the histogram counts chips and not
        // runs.
        add(run("h" + std::to_string(seed), "2026-01-01T00:00:00Z", g, "PASS", seed));
    }
    Histogram h;
    ASSERT_EQ(test::take(chip_histogram(*store_, *find_quantity("gain"), 10, 8.0, 9.0), h), "");
    EXPECT_EQ(h.underflow, 1);
    EXPECT_EQ(h.overflow, 2);  // 9.0 and 11.0
    EXPECT_EQ(h.missing, 1);
    EXPECT_EQ(h.entries, 7);
    // Ten bins of 0.1 from 8.0: 8.0 and 8.05 fall in bin 0, 8.49 in bin 4 and 8.55 in bin 5. With
    // 6.5 below and 9.0 and 11.0 above, that makes the 7 entries; the chip without a gain is
    // counted as missing and not as an entry.
    EXPECT_EQ(h.counts, (std::vector<std::int64_t>{2, 0, 0, 0, 1, 1, 0, 0, 0, 0}));

    // A range of its own: round edges, nothing outside it dropped.
    ASSERT_EQ(
        test::take(chip_histogram(*store_, *find_quantity("gain"), 20, std::nullopt, std::nullopt),
                   h),
        "");
    std::int64_t drawn = h.underflow + h.overflow;
    for (std::int64_t n : h.counts)
        drawn += n;
    EXPECT_EQ(drawn, 7);
    EXPECT_LE(h.low, 6.5);
    // Strictly greater, because a value on the top edge would count as overflow; the low edge may
    // equal the smallest gain, since it belongs to the first bin.
    EXPECT_GT(h.high, 11.0);
    EXPECT_NEAR(h.width * 1e6, std::round(h.width * 1e6), 1e-6) << h.width;
}

TEST_P(CampaignQueriesTest, ComparesTheStationsOnTheChipsMeasuredAtBoth) {
    // The same chip a day later at a station that reads 2 % high.
    auto later = [](RunRecord r) {
        for (ChannelRecord& c : r.channels)
            if (c.gain) c.gain = *c.gain * 1.02;
        // Channels and run median are scaled by the same factor, so the ratio per chip and the
        // ratio over the channels must both come to 1.02.
        r.summary.medianGain = *r.summary.medianGain * 1.02;
        r.runTime = "2026-01-02T00:00:00Z";
        // The ADC hash is part of the key a run is stored under. Changing its first digit, with
        // 'f' handled apart so that it really changes, makes this a new run and not AlreadyStored.
        r.adcHash->value[0] = r.adcHash->value[0] == 'f' ? 'e' : 'f';
        return r;
    };
    const RunRecord a1 = run("both1", "2026-01-01T00:00:00Z", 8.0, "PASS", 1);
    const RunRecord a2 = run("both2", "2026-01-01T00:00:00Z", 8.5, "PASS", 3);
    add(a1, upload_source("alpha"));
    add(later(a1), upload_source("beta"));
    add(a2, upload_source("alpha"));
    add(later(a2), upload_source("beta"));
    add(run("onlyA", "2026-01-01T00:00:00Z", 8.5, "PASS", 5), upload_source("alpha"));
    // A source not made by upload_source() belongs to no station, so this run must appear neither
    // in the station list nor in the daily trends.
    add(run("nowhere", "2026-01-01T00:00:00Z", 8.5, "PASS", 6), "local/file.json");

    std::vector<StationCount> stations;
    ASSERT_EQ(test::take(list_stations(*store_), stations), "");
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].station, "alpha");
    EXPECT_EQ(stations[0].chips, 3);

    StationComparison c;
    ASSERT_EQ(test::take(compare_stations(*store_, "alpha", "beta", 100), c), "");
    EXPECT_EQ(c.pairs, 2);
    ASSERT_EQ(c.chips.size(), 2u);
    EXPECT_EQ(c.chips[0].chip, "both1");
    EXPECT_NEAR(*c.chips[0].gainB / *c.chips[0].gainA, 1.02, 1e-12);
    // Two chips at both stations with 32 channels each; onlyA has no partner at beta and adds no
    // pair.
    EXPECT_EQ(c.channelPairs, 64);
    EXPECT_NEAR(*c.channelRatioMean, 1.02, 1e-9);
    EXPECT_NEAR(*c.channelRatioSd, 0.0, 1e-6);

    std::vector<TrendPoint> days;
    ASSERT_EQ(test::take(daily_trends(*store_), days), "");
    ASSERT_EQ(days.size(), 2u);  // alpha on one day, beta on another
    EXPECT_EQ(days[0].station, "alpha");
    EXPECT_EQ(days[0].runs, 3);
    // The median of alpha's 8.0, 8.5 and 8.5; a mean would give 8.33.
    EXPECT_EQ(days[0].medianGain, 8.5);
}

TEST_P(CampaignQueriesTest, TokensAreFoundByHashUntilRevoked) {
    ASSERT_EQ(test::message_of(add_station_token(*store_, "alpha", "hash-1")), "");
    ASSERT_EQ(test::message_of(add_station_token(*store_, "beta", "hash-2")), "");
    auto state = [&](const std::string& hash) { return find_station_token(*store_, hash)->state; };
    const Result<TokenLookup> t = find_station_token(*store_, "hash-1");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->state, TokenState::Live);
    EXPECT_EQ(t->station, "alpha");
    // A hash that was never added is a successful lookup with the state Unknown, not an error, and
    // differs from Revoked.
    EXPECT_EQ(state("hash-9"), TokenState::Unknown);
    int revoked = 0;
    ASSERT_EQ(test::take(revoke_station_tokens(*store_, "alpha"), revoked), "");
    EXPECT_EQ(revoked, 1);
    EXPECT_EQ(state("hash-1"), TokenState::Revoked);
    EXPECT_EQ(state("hash-2"), TokenState::Live);
    ASSERT_EQ(test::take(revoke_station_tokens(*store_, "alpha"), revoked), "");
    // The count is of tokens revoked by this call, so repeating it gives 0.
    EXPECT_EQ(revoked, 0);
}

// PostgreSQL reads a page in either direction of every sort from an index:
// with sorting switched off, no plan sorts.
TEST(CampaignQueriesPostgreSQL, EverySortOrderHasItsIndex) {
    const std::filesystem::path dir = testing::scratch_dir();
    testing::TestDatabase pg(Backend::PostgreSQL, dir);
    if (pg.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    std::string error;
    auto store = test::value_or(Store::open(pg.location(), {}), error);
    ASSERT_TRUE(store) << error;
    for (unsigned i = 1; i <= 20; ++i)
        ASSERT_EQ(store
                      ->ingest(run(std::to_string(100 + i), "2026-01-01T00:00:00Z", 8.0 + i / 10.0,
                                   "PASS", i),
                               "r.json")
                      .status,
                  IngestStatus::Stored);
    SqlConnection& db = connection_of(*store);
    // With twenty rows the planner would probably scan and sort even where an index fits. This
    // setting makes sorting look so costly that a Sort step remains only when no index gives the
    // order.
    ASSERT_TRUE(db.execute("SET enable_sort = off").ok());
    for (const std::string column :
         {"verdict", "median_gain", "median_noise_mv", "median_enc_electrons", "robust_sigma",
          "sort_time", "calibrations"})
        for (const std::string direction : {" ASC", " DESC"}) {
            // Missing values last and chip ascending hold in both directions. An index read
            // backwards would turn both round, so the ascending index cannot serve the descending
            // page.
            const std::string order = column + direction + " NULLS LAST, chip ASC";
            const SqlResult plan =
                db.execute("EXPLAIN SELECT chip FROM chip_summary ORDER BY " + order + " LIMIT 50");
            ASSERT_TRUE(plan.ok()) << plan.error().message;
            std::string text;
            for (const auto& row : plan->rows)
                text += std::get<std::string>(row.at(0)) + "\n";
            // The search is case-sensitive: it finds "Sort" and "Incremental Sort" steps but not
            // the column sort_time.
            EXPECT_EQ(text.find("Sort"), std::string::npos) << order << "\n" << text;
        }
    store.reset();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, CampaignQueriesTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing::backend_name);

}  // namespace
}  // namespace ampgain::store
