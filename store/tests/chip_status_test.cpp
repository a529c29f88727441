/*
 * Checks how the stored runs of one chip are combined into a status and how a chip's runs are
 * compared over time, on runs built in memory without a database. run() makes a sample run whose
 * tag decides which channels are pulsed, and judge_as_reported() then gives it the verdict and
 * channel results that a stored record carries. The vectors go to chip_statuses(), which gets its
 * limits through a callback, or to chip_history(), which takes the smallest gain change to list in
 * percent. A test that edits gains where the verdict matters has to judge the record again.
 */
#include "store/chip_status.h"

#include <gtest/gtest.h>

#include "acceptance/verdict.h"
#include "store/tests/sample_record.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

// Records judged without a limits file: pulses and gains only.
Result<acceptance::Limits> no_limits(const RunRecord&) {
    return acceptance::Limits{};
}

Result<acceptance::Limits> default_limits(const RunRecord&) {
    return acceptance::read_limits(AMPGAIN_DEFAULT_LIMITS);
}

// Gives the record the verdict ampgain-report would have stored with it.
void judge_as_reported(RunRecord& r, const acceptance::ConfigLimits& limits = {}) {
    // Judges the run as a measurement of its own, so a run of one half gets the verdict of that
    // half alone, before chip_statuses() joins it with others.
    const acceptance::ChipMeasurement one[] = {acceptance::measurement_of(r)};
    const acceptance::MeasurementVerdict m = acceptance::judge_runs(one, limits);
    r.verdict = acceptance::verdict_name(m.verdict.kind);
    r.verdictReasons = m.verdict.reasons;
    r.badChannels = m.verdict.badChannels;
    for (int ch = 0; ch < kChannels; ++ch) {
        const acceptance::ChannelVerdict& cv = m.verdict.channels[ch];
        ChannelRecord& c = r.channels[static_cast<std::size_t>(ch)];
        // A channel that was not judged gets no value, which must stay distinct from false, a
        // channel that failed.
        c.pass = cv.kind == acceptance::ChannelVerdictKind::NotJudged
                     ? std::nullopt
                     : std::optional<bool>(cv.kind == acceptance::ChannelVerdictKind::Pass);
        c.reasons = cv.reasons;
    }
}

// A stored run of chip "1": a tag ending in -odd or -even pulses that half
// only; `pulsedOnly` pulses just those channels; `dead` shows no pulse.
StoredRun run(std::int64_t id, const std::string& tag, const std::string& time,
              std::vector<int> dead = {}, std::vector<int> pulsedOnly = {}) {
    StoredRun s;
    s.id = id;
    // The id doubles as the seed, so runs with different ids start from differently seeded
    // samples.
    s.record = testing::sample_record("1", tag, static_cast<unsigned>(id));
    s.record.runTime = time;
    const acceptance::Half half = acceptance::tag_half(tag);
    for (ChannelRecord& c : s.record.channels) {
        // Without pulsedOnly, a tag with no half pulses all channels; otherwise the channel's
        // parity must match the half. Channel 3 is pulsed in an odd run (true == true), channel 4
        // in an even one (false == false), and channel 3 in an even one is not.
        const bool pulsed =
            pulsedOnly.empty()
                ? half == acceptance::Half::None ||
                      (c.channel % 2 == 1) == (half == acceptance::Half::Odd)
                : std::find(pulsedOnly.begin(), pulsedOnly.end(), c.channel) != pulsedOnly.end();
        if (!pulsed) {
            c.maxAmplitude = 3.0;
            c.gain = 0.03;
        }
    }
    // Lowers the amplitude only; the gain stays as it was, so a test that needs a dead channel's
    // gain to be low sets it itself.
    for (int c : dead)
        s.record.channels[static_cast<std::size_t>(c)].maxAmplitude = 2.0;
    // Comes last because the verdict is worked out from the amplitudes and gains set above.
    judge_as_reported(s.record);
    return s;
}

TEST(ChipStatus, TheRunsOfAMeasurementAreJudgedTogether) {
    // `from` lists the runs that still supply a channel. In the second case the odd run has 0, 2
    // and 3 dead and the even run 1, 5 and 6, but only 3 and 6 were pulsed in the run that shows
    // them dead. A new odd half displaces run 1 entirely and leaves {2, 3}, while a re-test of
    // channel 11 alone takes over that one channel and leaves {1, 2, 3}.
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
        // A channel the odd run does not pulse is not the odd run's to judge.
        {"each channel from the run that measured it",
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
        {"a later half replaces the earlier",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z", {1}),
          run(2, "20mV-even", "2026-01-02T00:00:00Z"), run(3, "20mV-odd", "2026-01-03T00:00:00Z")},
         "PASS",
         "20mV odd+even",
         {},
         {2, 3}},
        {"a re-test of one channel replaces that channel",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z", {11}),
          run(2, "20mV-even", "2026-01-02T00:00:00Z"),
          run(3, "20mV-odd", "2026-01-03T00:00:00Z", {}, {11})},
         "PASS",
         "20mV odd+even",
         {},
         {1, 2, 3}},
        {"a full run after the halves has the last word",
         {run(1, "20mV-odd", "2026-01-01T00:00:00Z"), run(2, "20mV-even", "2026-01-02T00:00:00Z"),
          run(3, "20mV", "2026-01-03T00:00:00Z", {9})},
         "FAIL",
         "20mV",
         {9},
         {3}},
        {"halves of another measurement do not join",
         {run(1, "4mV-odd", "2026-01-01T00:00:00Z"), run(2, "20mV-even", "2026-01-02T00:00:00Z")},
         "INCOMPLETE",
         "20mV-even",
         {},
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ChipStatus> s = chip_statuses(c.runs, no_limits);
        // All runs belong to chip "1", so they must give a single status, however many
        // measurements they form.
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].verdict, c.verdict);
        EXPECT_EQ(s[0].measurement, c.measurement);
        EXPECT_EQ(s[0].badChannels, c.bad);
        EXPECT_EQ(s[0].runIds, c.from);
        // Counts replaced runs too: after the full run, the verdict rests on run 3 alone but
        // calibrations is 3.
        EXPECT_EQ(s[0].calibrations, static_cast<int>(c.runs.size()));
    }
}

TEST(ChipStatus, ChipRulesApplyToTheWholeMeasurement) {
    acceptance::Limits limits;
    ASSERT_EQ(test::take(acceptance::read_limits(AMPGAIN_DEFAULT_LIMITS), limits), "");
    // Every channel at 6.5 mV/fC: the chip's median is too low.
    std::vector<StoredRun> runs = {run(1, "20mV-odd", "2026-01-01T00:00:00Z"),
                                   run(2, "20mV-even", "2026-01-02T00:00:00Z")};
    // Amplitudes above 20 pick out the pulsed channels, since run() gives the others 3.0. The
    // records are judged again because run() judged them without limits and with the sample's
    // gains.
    for (StoredRun& r : runs) {
        for (ChannelRecord& c : r.record.channels)
            if (c.maxAmplitude > 20.0) c.gain = 6.5 + 0.001 * c.channel;
        judge_as_reported(r.record, limits.config[kTpc]);
    }
    const ChipStatus s = chip_statuses(runs, default_limits).at(0);
    EXPECT_EQ(s.verdict, "FAIL");
    EXPECT_EQ(s.reasons.at(0), "median gain low");
    ASSERT_TRUE(s.medianGain);
    // The gains run from 6.500 for channel 0 to 6.531 for channel 31, so the median lies between
    // 6.515 and 6.516. Letting in the 0.03 of channels not pulsed would pull it down.
    EXPECT_NEAR(*s.medianGain, 6.5155, 1e-9) << "the median of the 32 measured channels";
    for (int ch = 0; ch < kChannels; ++ch) {
        const ChannelStatus& c = s.channels[static_cast<std::size_t>(ch)];
        EXPECT_TRUE(c.measured);
        // Odd channels come from run 1 and even ones from run 2, although both records hold all 32
        // channels.
        EXPECT_EQ(c.runId, ch % 2 ? 1 : 2);
        EXPECT_EQ(c.tag, ch % 2 ? "20mV-odd" : "20mV-even");
    }
    // Limits that cannot be had leave the measurement unjudged, never passed.
    const ChipStatus lost =
        chip_statuses(runs, [](const RunRecord&) {
            // The error's message becomes the reason of the status, so the user sees why there is
            // no verdict.
            return Result<acceptance::Limits>(fail("limits 'qa.toml' cannot be read"));
        }).at(0);
    EXPECT_EQ(lost.verdict, "INCOMPLETE");
    EXPECT_EQ(lost.reasons, std::vector<std::string>{"limits 'qa.toml' cannot be read"});
}

TEST(ChipStatus, RecordsWithoutVerdictsGiveNone) {
    std::vector<StoredRun> runs = {run(1, "20mV-odd", "2026-01-01T00:00:00Z"),
                                   run(2, "20mV-even", "2026-01-02T00:00:00Z")};
    // run() has already stored verdicts, so both the record's and the channels' are removed. The
    // status must then be empty and not INCOMPLETE, which is itself a verdict.
    for (StoredRun& r : runs) {
        r.record.verdict.clear();
        for (ChannelRecord& c : r.record.channels)
            c.pass.reset();
    }
    EXPECT_EQ(chip_statuses(runs, no_limits)[0].verdict, "");
}

TEST(ChipHistory, EachChannelAgainstItsOwnPreviousMeasurement) {
    // Odd run with channel 11 dead, the even run, then the odd run again with
    // channel 11 repaired: channel 11 alone changed.
    std::vector<StoredRun> runs = {run(1, "20mV-odd", "2026-01-01T00:00:00Z", {11}),
                                   run(2, "20mV-even", "2026-01-02T00:00:00Z"),
                                   run(3, "20mV-odd", "2026-01-03T00:00:00Z")};
    // Being dead changed only the amplitude; this gives channel 11 the gain of a channel without a
    // pulse, for the change text below.
    runs[0].record.channels[11].gain = 0.024;
    for (int ch = 0; ch < kChannels; ++ch) {
        auto& after = runs[2].record.channels[static_cast<std::size_t>(ch)];
        const auto& before = runs[0].record.channels[static_cast<std::size_t>(ch)];
        // Puts the odd channels 0.4 % above run 1, below the 1 % asked for, so the differing seeds
        // of the two runs add no changes of their own.
        if (ch != 11 && ch % 2 == 1) after.gain = *before.gain * 1.004;
    }
    *runs[2].record.channels[7].gain *= 1.05;  // moved beyond 1 %
    // Channel 7 now stands at 1.004 * 1.05 = 1.0542 times its old gain, the +5.4 % expected below.
    // The gains were edited after run() had judged the record, so it is judged again.
    judge_as_reported(runs[2].record);
    const auto h = chip_history(runs, 1.0);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h[0].compared);
    EXPECT_FALSE(h[1].compared) << "the even channels were not measured before";
    ASSERT_TRUE(h[2].compared);
    ASSERT_EQ(h[2].changes.size(), 2u);
    EXPECT_EQ(h[2].changes[0].channel, 7);
    // The comparison reaches past the even run to the last run that measured the channel. The
    // pointer leads into the caller's vector, so `runs` must stay alive and unmoved while the
    // history is used.
    EXPECT_EQ(h[2].changes[0].previous, &runs[0]);
    EXPECT_EQ(change_text(h[2].changes[0]), "channel 7: gain 8.350 -> 8.803 mV/fC (+5.4 %)");
    EXPECT_EQ(h[2].changes[1].channel, 11);
    EXPECT_EQ(h[2].changes[1].passBefore, false);
    EXPECT_EQ(h[2].changes[1].passAfter, true);
    // Thirty characters end after 8.55, which leaves the last decimal and the percentage out of
    // the check.
    EXPECT_EQ(change_text(h[2].changes[1]).substr(0, 30), "channel 11: gain 0.024 -> 8.55");
    EXPECT_NE(change_text(h[2].changes[1]).find(", fail -> pass"), std::string::npos);
    // An even channel is never compared with the odd runs' noise.
    for (const auto& e : h)
        for (const ChannelChange& c : e.changes)
            EXPECT_EQ(c.channel % 2, 1);
}

// A gain change is listed when it is more than --min-change: a change of
// exactly that many percent, up or down, is not.
TEST(ChipHistory, AChangeOfExactlyTheMinimumIsNotListed) {
    std::vector<StoredRun> runs = {run(1, "20mV-odd", "2026-01-01T00:00:00Z"),
                                   run(2, "20mV-odd", "2026-01-02T00:00:00Z")};
    // Sets the odd channels of both runs to the same gain, so nothing but the two edits below can
    // be listed.
    for (StoredRun& r : runs)
        for (int ch = 1; ch < kChannels; ch += 2)
            r.record.channels[static_cast<std::size_t>(ch)].gain = 8.0;
    runs[1].record.channels[3].gain = 8.5;  // +6.25 %, exact in binary
    runs[1].record.channels[5].gain = 7.5;  // -6.25 %
    const auto channels = [&](double minPercent) {
        std::vector<int> out;
        // Held in a variable because the loop walks a member of one entry: looping over
        // chip_history(...).at(1).changes directly would, before C++23, read a vector already
        // destroyed.
        const std::vector<HistoryEntry> history = chip_history(runs, minPercent);
        for (const ChannelChange& c : history.at(1).changes)
            out.push_back(c.channel);
        return out;
    };
    EXPECT_EQ(channels(6.25), std::vector<int>{});
    EXPECT_EQ(channels(6.2499), (std::vector<int>{3, 5}));
    // Even at 0 the unchanged channels stay out, because a change has to be more than the minimum.
    EXPECT_EQ(channels(0.0), (std::vector<int>{3, 5}));
}

}  // namespace
}  // namespace ampgain::store
