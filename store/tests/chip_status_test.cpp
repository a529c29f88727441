#include "store/chip_status.h"

#include <gtest/gtest.h>

#include "store/tests/sample_record.h"

namespace ampgain::store {
namespace {

// A stored run of chip "1" whose channels all pass but those in `failing`.
StoredRun run(std::int64_t id, const std::string& tag, const std::string& time,
              std::vector<int> failing = {}) {
    StoredRun s;
    s.id = id;
    s.record = testing::sample_record("1", tag, static_cast<unsigned>(id));
    s.record.runTime = time;
    for (ChannelRecord& c : s.record.channels)
        c.pass = true;
    for (int c : failing)
        s.record.channels[static_cast<std::size_t>(c)].pass = false;
    s.record.badChannels = failing;
    s.record.verdict = failing.empty() ? "PASS" : "FAIL";
    return s;
}

TEST(ChipStatus, OddAndEvenRunsMergeChannelByChannel) {
    const struct {
        const char* name;
        std::vector<StoredRun> runs;
        const char* verdict;
        const char* measurement;
        std::vector<int> bad;
        std::vector<std::int64_t> from;
    } cases[] = {
        {"both halves pass",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z"), run(2, "20mV-even", "2026-01-02T00:00:00Z")},
         "PASS",
         "20mV odd+even",
         {},
         {1, 2}},
        // The odd run does not pulse the even channels: their failures there
        // are not the chip's.
        {"each channel from the run that pulsed it",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z", {0, 2, 3}),
          run(2, "20mV-even", "2026-01-02T00:00:00Z", {1, 5, 6})},
         "FAIL",
         "20mV odd+even",
         {3, 6},
         {1, 2}},
        {"a half alone is incomplete",
         {run(1, "20mV_even", "2026-01-01T00:00:00Z")},
         "INCOMPLETE",
         "20mV_even",
         {},
         {1}},
        {"the latest halves are merged",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z", {1}),
          run(2, "20mV-even", "2026-01-02T00:00:00Z"), run(3, "20mV-odd", "2026-01-03T00:00:00Z")},
         "PASS",
         "20mV odd+even",
         {},
         {3, 2}},
        {"a plain run after the halves has the last word",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z"), run(2, "20mV-even", "2026-01-02T00:00:00Z"),
          run(3, "4mV", "2026-01-03T00:00:00Z", {9})},
         "FAIL",
         "4mV",
         {9},
         {3}},
        {"halves of another measurement do not merge",
         {run(1, "4mV-odd", "2026-01-01T00:00:00Z"), run(2, "20mV-even", "2026-01-02T00:00:00Z")},
         "INCOMPLETE",
         "20mV-even",
         {},
         {2}},
    };
    for (const auto& c : cases) {
        const std::vector<ChipStatus> s = chip_statuses(c.runs);
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0].verdict, c.verdict) << c.name;
        EXPECT_EQ(s[0].measurement, c.measurement) << c.name;
        EXPECT_EQ(s[0].badChannels, c.bad) << c.name;
        EXPECT_EQ(s[0].runIds, c.from) << c.name;
        EXPECT_EQ(s[0].calibrations, static_cast<int>(c.runs.size())) << c.name;
    }
}

TEST(ChipStatus, RecordsWithoutVerdictsGiveNone) {
    std::vector<StoredRun> runs = {run(1, "20mV-odd", "2026-01-01T00:00:00Z"),
                                   run(2, "20mV-even", "2026-01-02T00:00:00Z")};
    for (StoredRun& r : runs) {
        r.record.verdict.clear();
        for (ChannelRecord& c : r.record.channels)
            c.pass.reset();
    }
    EXPECT_EQ(chip_statuses(runs)[0].verdict, "");
    // The even run judged its own half only: the odd channels have no verdict.
    runs[1].record.verdict = "PASS";
    for (ChannelRecord& c : runs[1].record.channels)
        if (c.channel % 2 == 0) c.pass = true;
    EXPECT_EQ(chip_statuses(runs)[0].verdict, "INCOMPLETE");
    // A channel its own half did not judge takes the other run's verdict.
    for (ChannelRecord& c : runs[1].record.channels)
        c.pass = c.channel != 7;
    EXPECT_EQ(chip_statuses(runs)[0].verdict, "FAIL");
    EXPECT_EQ(chip_statuses(runs)[0].badChannels, std::vector<int>{7});
}

TEST(ChipHistory, ChangesAgainstThePreviousRunOfTheSameTag) {
    std::vector<StoredRun> runs = {run(1, "20mV", "2026-01-01T00:00:00Z"),
                                   run(2, "4mV", "2026-01-02T00:00:00Z"),
                                   run(3, "20mV", "2026-01-03T00:00:00Z", {4})};
    runs[2].record.channels = runs[0].record.channels;
    runs[2].record.channels[4].pass = false;
    *runs[2].record.channels[7].gain *= 1.05;   // moved
    *runs[2].record.channels[8].gain *= 1.001;  // within 1%
    runs[2].record.channels[9].gain.reset();    // lost its gain
    const auto h = chip_history(runs, 1.0);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].previous, nullptr);
    EXPECT_EQ(h[1].previous, nullptr);
    ASSERT_EQ(h[2].previous, &runs[0]);
    ASSERT_EQ(h[2].changes.size(), 3u);
    EXPECT_EQ(h[2].changes[0].channel, 4);
    EXPECT_EQ(h[2].changes[0].passAfter, false);
    EXPECT_EQ(h[2].changes[1].channel, 7);
    EXPECT_NEAR(*h[2].changes[1].changePercent, 5.0, 1e-9);
    EXPECT_EQ(h[2].changes[2].channel, 9);
    EXPECT_FALSE(h[2].changes[2].gainAfter);
}

}  // namespace
}  // namespace ampgain::store
