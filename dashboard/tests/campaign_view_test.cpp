/*
 * Tests how runs become a campaign view: which run decides a chip, how chips are ordered and
 * counted, and what is computed when a record lacks it. Further tests cover gain history,
 * histogram ranges, heat map binning and the repair of invalid UTF-8. Most start from a synthetic
 * 32-channel run, change a few channels and compare with values worked out by hand. The runs are
 * made in memory, so no files are needed.
 */
#include "dashboard/campaign_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ampgain::dashboard {
namespace {

// A run whose gains rise by 0.01 per channel, so that medians are known exactly and a mixed-up
// channel shows. All channels pass whatever the verdict is; tests that need failing channels set
// them.
RunResult run(const std::string& chip, const std::string& time, const std::string& verdict,
              double gain = 8.0) {
    RunResult r;
    r.chip = chip;
    r.tag = "calib";
    r.time = time;
    r.verdict = verdict;
    for (int ch = 0; ch < 32; ++ch) {
        ChannelResult c;
        c.channel = ch;
        c.gain = gain + 0.01 * ch;
        c.noiseMv = 0.7;
        // Noise in mV over gain in mV/fC is a charge in fC, and 1 fC is 6241.509 electrons: at
        // gain 8, 0.7 / 8 × 6241.509 is about 546.
        c.encElectrons = 0.7 / *c.gain * 6241.509;
        c.pass = true;
        r.channels.push_back(c);
    }
    return r;
}

TEST(CampaignView, LatestRunByTimeDecidesTheChipAndFailingChipsComeFirst) {
    std::vector<RunResult> runs;
    // The later run of chip B is given first: time, not input order, decides.
    runs.push_back(run("B", "2026-05-02T00:00:00Z", "PASS", 8.4));
    runs.push_back(run("B", "2026-05-01T00:00:00Z", "FAIL", 8.0));
    runs.push_back(run("A", "2026-05-01T00:00:00Z", "PASS"));
    runs.push_back(run("D", "2026-05-01T00:00:00Z", ""));
    runs.push_back(run("C", "2026-05-01T00:00:00Z", "INCOMPLETE"));
    runs.push_back(run("E", "2026-05-01T00:00:00Z", "FAIL"));
    const CampaignView v = build_campaign_view(runs);

    std::vector<std::string> order;
    for (const ChipSummary& c : v.chips)
        order.push_back(c.chip + ":" + c.verdict);
    // FAIL, INCOMPLETE, not judged, PASS; A comes before B although B was given first. B's earlier
    // FAIL has no influence on its place or on the counts.
    EXPECT_EQ(order,
              (std::vector<std::string>{"E:FAIL", "C:INCOMPLETE", "D:", "A:PASS", "B:PASS"}));
    EXPECT_EQ(v.counts.pass, 2);
    EXPECT_EQ(v.counts.fail, 1);
    EXPECT_EQ(v.counts.incomplete, 1);
    EXPECT_EQ(v.counts.notJudged, 1);

    const ChipSummary& b = v.chips.back();
    ASSERT_EQ(b.runs.size(), 2u);
    // A chip's runs are indices into the view's runs, oldest first, so the latest is also the
    // last.
    EXPECT_EQ(v.runs[b.runs.front()].time, "2026-05-01T00:00:00Z");
    EXPECT_EQ(b.latest, b.runs.back());
    EXPECT_EQ(b.date, "2026-05-02T00:00:00Z");
    // The median of 32 channels lies midway between channels 15 and 16, 0.01 × 15.5 = 0.155 above
    // the base gain.
    EXPECT_NEAR(*b.medianGain, 8.4 + 0.155, 1e-12);
    EXPECT_EQ(v.channels, 32);
}

TEST(CampaignView, RecordSummaryIsUsedWhereGivenAndComputedWhereNot) {
    RunResult given = run("G", "t", "FAIL");
    given.medianGain = 9.5;
    given.robustSigma = 0.19;
    given.medianNoiseMv = 1.25;
    given.medianEncElectrons = 777;
    given.badChannels = {3, 4, 5};
    RunResult computed = run("H", "t", "FAIL");
    computed.channels[0].gain.reset();    // no fit: left out of the median
    computed.channels[1].pass = false;    // counted without a badChannels list
    computed.channels[2].pass.reset();    // not judged: not bad
    computed.channels[31].gain = 1000.0;  // an outlier moves neither median nor spread much
    const CampaignView v = build_campaign_view({given, computed});

    // Both chips fail, so they are looked up by name and the test does not depend on their order.
    const ChipSummary& g = v.chips[0].chip == "G" ? v.chips[0] : v.chips[1];
    const ChipSummary& h = v.chips[0].chip == "H" ? v.chips[0] : v.chips[1];
    EXPECT_DOUBLE_EQ(*g.medianGain, 9.5);
    // The spread is the robust sigma relative to the median: 100 × 0.19 / 9.5 = 2 percent.
    EXPECT_NEAR(*g.gainSpreadPercent, 2.0, 1e-12);
    EXPECT_DOUBLE_EQ(*g.medianNoiseMv, 1.25);
    EXPECT_DOUBLE_EQ(*g.medianEncElectrons, 777);
    // The list in the record decides, although every channel of this run is marked as passing.
    EXPECT_EQ(g.badChannels, 3);
    RunResult unjudged = run("U", "t", "");
    for (ChannelResult& c : unjudged.channels)
        c.pass.reset();
    // Without any judged channel the count is unset, which is different from 0 bad channels.
    EXPECT_FALSE(build_campaign_view({unjudged}).chips[0].badChannels);

    // Channels 1..31 with 31 replaced: the median of 8.01 .. 8.30 and 1000.
    EXPECT_NEAR(*h.medianGain, 8.16, 1e-12);
    // 1.4826 × MAD (0.08) of the 31 gains
    EXPECT_NEAR(*h.gainSpreadPercent, 100 * 1.4826 * 0.08 / 8.16, 1e-9);
    // Channel 0 lost its gain but not its noise, and all 32 noise values are equal.
    EXPECT_NEAR(*h.medianNoiseMv, 0.7, 1e-12);
    EXPECT_EQ(h.badChannels, 1);
    EXPECT_TRUE(h.channelReasons.empty()) << "a failing channel without a reason";
}

TEST(CampaignView, FailingChannelsReasonsAreCountedMostFrequentFirst) {
    RunResult r = run("A", "t", "FAIL");
    for (int ch : {1, 2, 3}) {
        r.channels[static_cast<std::size_t>(ch)].pass = false;
        r.channels[static_cast<std::size_t>(ch)].reasons = {"noise"};
    }
    r.channels[4].pass = false;
    // A channel with two reasons counts once under each, which brings noise to channels 1 to 4.
    r.channels[4].reasons = {"gain low", "noise"};
    r.channels[5].reasons = {"gain high"};  // a passing channel's note is not counted
    const ChipSummary s = build_campaign_view({r}).chips[0];
    EXPECT_EQ(s.channelReasons,
              (std::vector<std::string>{"noise (4 channels)", "gain low (1 channel)"}));
}

TEST(CampaignView, AVerdictOverSeveralRunsReplacesTheLatestRunsAlsoForARepairedName) {
    ViewOptions options;
    // The key is the name as the run has it, with the invalid byte: the verdict has to be matched
    // before, or regardless of, the repair of the name. Channels 4 and 9 are the bad ones.
    options.chipVerdicts["bad\xFF"] = {
        "calib odd+even", "FAIL", {"bad channels"}, {4, 9}, {}, {}, {}, {}, {}, {}};
    const CampaignView v =
        build_campaign_view({run("bad\xFF", "t", "INCOMPLETE"), run("ok", "t", "PASS")}, options);
    ASSERT_EQ(v.chips.size(), 2u);
    EXPECT_EQ(v.chips[0].chip, "bad\xEF\xBF\xBD");
    EXPECT_EQ(v.chips[0].verdict, "FAIL");
    EXPECT_EQ(v.chips[0].measurement, "calib odd+even");
    EXPECT_EQ(v.chips[0].badChannels, 2);
    EXPECT_EQ(v.chips[1].measurement, "");
    // The counts follow the replaced verdict, so the run's own INCOMPLETE appears nowhere.
    EXPECT_EQ(v.counts.fail, 1);
    EXPECT_EQ(v.counts.incomplete, 0);
}

// An empty campaign must give a usable view: zero entries and no rows, not an error.
TEST(CampaignView, NoRunsGiveAnEmptyViewWithEmptyDistributions) {
    const CampaignView v = build_campaign_view({});
    EXPECT_TRUE(v.chips.empty());
    EXPECT_EQ(v.gainChannels.entries, 0);
    EXPECT_TRUE(v.heatMap.rows.empty());
    EXPECT_EQ(v.counts.pass + v.counts.fail + v.counts.incomplete + v.counts.notJudged, 0);
}

TEST(CampaignView, LimitsInForceAreCountedPerLatestRun) {
    // Two chips and three runs: the last one is chip B's earlier run, given after the later one.
    RunResult a = run("A", "1", "PASS"), b = run("B", "1", "PASS"), c = run("B", "0", "PASS");
    a.limitsPath = b.limitsPath = "qa.toml";
    a.limitsHash = b.limitsHash = "h1";
    c.limitsPath = "old.toml";  // only an earlier run: not in force
    c.limitsHash = "h0";
    const CampaignView v = build_campaign_view({a, b, c});
    ASSERT_EQ(v.limits.size(), 1u);
    EXPECT_EQ(v.limits[0].path, "qa.toml");
    // Counts chips, not runs: A and B share one path and hash.
    EXPECT_EQ(v.limits[0].chips, 2);
}

// The result is indexed by run, then channel, and holds the change in percent from the channel's
// reference gain. It is unset where the run has no gain or no earlier reference.
TEST(GainHistory, EachChannelAgainstTheFirstRunThatMeasuredIt) {
    RunResult first = run("A", "0", "PASS", 8.0);
    RunResult second = run("A", "1", "PASS", 8.0);
    RunResult third = run("A", "2", "PASS", 8.0);
    // 8 percent above the first run, checked as h[1][3].
    second.channels[3].gain = *first.channels[3].gain * 1.08;
    first.channels[5].gain.reset();  // measured first in the second run
    second.channels[5].gain = 9.0;
    third.channels[5].gain = 9.9;
    first.channels[7].gain = 0.0;  // no reference: the second run's is
    second.channels[7].gain = 4.0;
    third.channels[7].gain = 5.0;
    second.channels[6].gain.reset();
    std::swap(second.channels[0], second.channels[1]);  // matched by number, not place
    const auto h = gain_history({&first, &second, &third}, 32);
    ASSERT_EQ(h.size(), 3u);
    // The first run has nothing before it to compare with.
    for (const auto& c : h[0])
        EXPECT_FALSE(c);
    EXPECT_NEAR(*h[1][3], 8.0, 1e-9);
    EXPECT_FALSE(h[1][5]);
    // Channel 5 takes its reference from the second run: 9.9 / 9.0 is 10 percent up.
    EXPECT_NEAR(*h[2][5], 10.0, 1e-9);
    EXPECT_FALSE(h[1][6]);
    // A gap in the second run does not move the reference; the third is still compared with the
    // first.
    EXPECT_NEAR(*h[2][6], 0.0, 1e-12);
    EXPECT_FALSE(h[1][7]);
    // A zero gain cannot be divided by, so 4.0 becomes the reference and 5.0 is 25 percent up.
    EXPECT_NEAR(*h[2][7], 25.0, 1e-9);
    // Matching by place would compare 8.01 with 8.00 and give about 0.125 percent instead of 0.
    EXPECT_NEAR(*h[1][0], 0.0, 1e-12);
    EXPECT_NEAR(*h[1][1], 0.0, 1e-12);

    // Odd and even halves: no channel is compared across halves.
    RunResult odd = run("B", "0", "INCOMPLETE"), even = run("B", "1", "INCOMPLETE");
    // Clears the odd channels of the even run and the even channels of the odd run.
    for (int ch = 0; ch < 32; ++ch)
        (ch % 2 ? even : odd).channels[static_cast<std::size_t>(ch)].gain.reset();
    const auto halves = gain_history({&odd, &even}, 32);
    for (const auto& c : halves[1])
        EXPECT_FALSE(c);
}

TEST(Histogram, BinsTheBulkAndCountsFarValuesAtTheEdges) {
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(8.0 + 0.001 * i);
    values.push_back(1e6);
    values.push_back(-1e6);
    values.push_back(std::nan(""));
    const Histogram h = make_histogram(values, 40);
    // The 1000 close values and the two far ones; the NaN is not an entry.
    EXPECT_EQ(h.entries, 1002);
    EXPECT_EQ(h.below, 1);
    EXPECT_EQ(h.above, 1);
    int inBins = 0;
    for (int c : h.counts)
        inBins += c;
    EXPECT_EQ(inBins, 1000);
    EXPECT_LE(h.low, 8.0);
    // The range has to reach the largest close value, 8.0 + 0.999.
    EXPECT_GE(h.low + h.binWidth * static_cast<double>(h.counts.size()), 8.999);
    // The 40 bins asked for are a guide, but stretching the range to ±1e6 is not allowed, nor is
    // covering it with many more bins.
    EXPECT_LT(h.counts.size(), 80u);
}

TEST(Histogram, LimitsAreInsideTheRangeAndEqualValuesGetAWidth) {
    // The third argument lists limits that must lie in the range, here well away from the values,
    // so that their lines can be drawn.
    const Histogram h = make_histogram({8.0, 8.0, 8.0}, 30, {7.5, 10.5});
    EXPECT_LE(h.low, 7.5);
    EXPECT_GE(h.low + h.binWidth * static_cast<double>(h.counts.size()), 10.5);
    EXPECT_EQ(h.below + h.above, 0);

    // Equal values span nothing; a bin width of 0 would make the bin position a division by zero.
    const Histogram same = make_histogram({5.0, 5.0}, 30);
    EXPECT_GT(same.binWidth, 0.0);
    EXPECT_EQ(same.below + same.above, 0);

    const Histogram none = make_histogram({}, 10);
    EXPECT_EQ(none.entries, 0);
    // Without values the bins asked for are still there.
    EXPECT_EQ(none.counts.size(), 10u);
}

// 1001 chips in at most 500 rows need 3 chips per row, as 2 would give 501 rows. That makes 334
// rows, the last with the 2 chips left over.
TEST(HeatMap, ThousandsOfChipsAreBinnedToTheRowLimit) {
    std::vector<RunResult> runs;
    for (int i = 0; i < 1001; ++i) {
        char name[16];
        // Leading zeros make the order by name the same as the order by number, so chip index i is
        // run i.
        std::snprintf(name, sizeof name, "%05d", i);
        runs.push_back(run(name, "t", "PASS", 8.0 + (i % 2)));
    }
    runs[0].channels[4].gain.reset();
    ViewOptions options;
    options.maxHeatMapRows = 500;
    const CampaignView v = build_campaign_view(runs, options);
    EXPECT_EQ(v.heatMap.chipsPerRow, 3u);
    ASSERT_EQ(v.heatMap.rows.size(), 334u);
    const HeatMapRow& first = v.heatMap.rows[0];
    EXPECT_EQ(first.firstChip, 0u);
    EXPECT_EQ(first.lastChip, 2u);
    // chips 0, 1, 2 have gains 8, 9, 8 (+0.01 × channel)
    EXPECT_NEAR(*first.gain[0], 25.0 / 3, 1e-12);
    // The mean is taken over the chips that have a gain: 17.08 / 2 = 8.54, not divided by 3.
    EXPECT_NEAR(*first.gain[4], (9.04 + 8.04) / 2, 1e-12);  // chip 0 has none there
    EXPECT_EQ(v.heatMap.rows.back().firstChip, 999u);
    EXPECT_EQ(v.heatMap.rows.back().lastChip, 1000u);

    const CampaignView small = build_campaign_view({run("A", "t", "PASS")}, options);
    // Below the row limit each chip keeps a row of its own.
    EXPECT_EQ(small.heatMap.chipsPerRow, 1u);
    EXPECT_EQ(small.heatMap.rows.size(), 1u);
}

TEST(ValidUtf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    // Valid text passes unchanged, including sequences of two and four bytes and an embedded NUL,
    // whose explicit length of 6 keeps it from ending the string. In the invalid cases every byte
    // is replaced on its own, so a three-byte surrogate gives three replacement characters.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong '/'
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xE2\x82", r + r},                  // cut short at the end
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

// Puts an invalid byte into the chip name, tag, verdict reason and channel reason in turn, as each
// is a separate field that the repair has to reach.
TEST(ValidUtf8, EveryTextOfAViewIsValid) {
    RunResult r = run("chip\xFF", "t", "PASS");
    r.tag = "tag\xFE";
    r.reasons = {"why\xC3"};
    r.channels[0].reasons = {"\x80"};
    const CampaignView v = build_campaign_view({r});
    EXPECT_EQ(v.chips[0].chip, "chip\xEF\xBF\xBD");
    EXPECT_EQ(v.runs[0].tag, "tag\xEF\xBF\xBD");
    // A lead byte with nothing after it is one invalid byte; the text before it is kept.
    EXPECT_EQ(v.chips[0].reasons[0], "why\xEF\xBF\xBD");
    EXPECT_EQ(v.runs[0].channels[0].reasons[0], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ampgain::dashboard
