// The verdict rules on hand-made chips: what each limit catches, what a
// looser or tighter limit does, the merge of an odd and an even run and the
// comparison with a reference. Whole generated runs through ampgain-report
// are judged in report/tests/verdict_command_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "acceptance/chip_measurement.h"
#include "acceptance/limits.h"
#include "acceptance/record.h"
#include "acceptance/verdict.h"
#include "gain/gain_fit.h"
#include "tests/support/result.h"

namespace ampgain::acceptance {
namespace {

ChipMeasurement good_chip() {
    ChipMeasurement m;
    m.chip = "100000";
    m.tag = "20mV_calib";
    m.frames = 50;
    m.commonModeNoiseAdc = 0.2;
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelMeasurement& c = m.channels[ch];
        c.hasData = true;
        c.hasGain = true;
        c.gain = 8.4 + 0.02 * ch;
        c.gainError = 0.015;
        c.chi2PerNdf = 0.8 + 0.02 * ch;
        c.maxAmplitude = 600.0;
        c.noiseAdc = 1.5 + 0.01 * ch;
        c.encElectrons = 2300.0 + ch;
        c.inlPercent = 0.2 + 0.005 * ch;
        c.peakTimeMean = 39.0 + 0.01 * ch;
    }
    return m;
}

// Reads the default limits file on each call and returns its TPC section, so an edit to that file
// can change the verdicts expected here. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value.
ConfigLimits default_limits() {
    Limits l;
    EXPECT_EQ(test::take(read_limits(AMPGAIN_DEFAULT_LIMITS), l), "");
    return l.config[kTpc];
}

// Builds a reference from the chip's own gains times a scale. The run's change is the inverse of
// it: a scale of 1/1.02 makes each gain appear 2 % up. Gain errors are copied unscaled, so run and
// reference weigh equally in the pull.
Reference reference_of(const ChipMeasurement& m, double scale) {
    Reference r;
    r.chip = m.chip;
    for (int ch = 0; ch < kNChan; ++ch)
        r.channels[ch] = {true, *m.channels[ch].gain * scale, m.channels[ch].gainError};
    return r;
}

TEST(Verdict, EachRuleNamesItsReason) {
    // Each case spoils a fresh good chip and gives the verdict expected. An empty line means that
    // only the kind is compared.
    const struct {
        const char* what;
        std::function<void(ChipMeasurement&)> change;
        ChipVerdictKind kind;
        std::string line;
    } cases[] = {
        {"good chip", [](ChipMeasurement&) {}, ChipVerdictKind::Pass, "verdict = PASS"},
        {"gain error", [](ChipMeasurement& m) { m.channels[4].gainError = 0.2; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 4 gain error)"},
        {"chi2/ndf", [](ChipMeasurement& m) { m.channels[5].chi2PerNdf = 7.0; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 5 chi2/ndf)"},
        {"gain high and far from median", [](ChipMeasurement& m) { m.channels[6].gain = 12.5; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 6 gain high+far from median)"},
        {"nonlinear", [](ChipMeasurement& m) { m.channels[8].inlPercent = 1.2; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 8 nonlinear)"},
        {"mistimed", [](ChipMeasurement& m) { m.channels[9].peakTimeMean = 41.5; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 9 timing)"},
        {"out of the timing window",
         [](ChipMeasurement& m) {
             // Moving the whole chip by 6 samples moves its median too, so the offsets from the
             // median stay as they were. Only the absolute window can catch this.
             for (ChannelMeasurement& c : m.channels)
                 *c.peakTimeMean += 6.0;
         },
         ChipVerdictKind::Fail, ""},
        {"noise relative to the chip, with the ENC",
         [](ChipMeasurement& m) {
             // The median noise stays 1.655, so 3.0 is about 1.8 times it. The noise and the ENC
             // are both raised, yet the reason "noise" is expected once.
             m.channels[21].noiseAdc = 3.0;
             m.channels[21].encElectrons = 4600.0;
         },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 21 noise)"},
        {"no gain", [](ChipMeasurement& m) { m.channels[2].hasGain = false; },
         ChipVerdictKind::Fail, "verdict = FAIL (1 channel: 2 gain not determined)"},
        {"a wide spread",
         [](ChipMeasurement& m) {
             // Gains alternate between 9.8 and 8.0 around a median of 8.9. No channel is far
             // enough out to be named, so the chip fails on its spread alone.
             for (int ch = 0; ch < kNChan; ++ch)
                 m.channels[ch].gain = ch % 2 ? 8.0 : 9.8;
         },
         ChipVerdictKind::Fail, "verdict = FAIL (gain spread)"},
        {"reading stopped", [](ChipMeasurement& m) { m.readComplete = false; },
         ChipVerdictKind::Incomplete, "verdict = INCOMPLETE (reading stopped early)"},
        {"a failure with the reading stopped",
         [](ChipMeasurement& m) {
             // A failure outranks an incomplete reading: the kind is Fail, and the line gives
             // both, the chip's reason before the channel's.
             m.readComplete = false;
             m.channels[13].maxAmplitude = 3.0;
         },
         ChipVerdictKind::Fail, "verdict = FAIL (reading stopped early; 1 channel: 13 no pulse)"},
        {"no frame",
         [](ChipMeasurement& m) {
             // Throws away the good values, so no frames and no channel data remain; only the
             // chip's name is put back.
             m = ChipMeasurement{};
             m.chip = "100000";
         },
         ChipVerdictKind::Incomplete, "verdict = INCOMPLETE (no frame analysed)"},
        {"odd run alone",
         [](ChipMeasurement& m) {
             // One whole half without a pulse is taken as a run that did not pulse it, not as 16
             // dead channels. The verdict asks for the other run instead of failing the chip.
             for (int ch = 0; ch < kNChan; ch += 2)
                 m.channels[ch].maxAmplitude = 4.0;
         },
         ChipVerdictKind::Incomplete,
         "verdict = INCOMPLETE (even channels not pulsed: merge with the even run)"},
    };
    const ConfigLimits limits = default_limits();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new chip for each case, so one change cannot leak into the next.
        ChipMeasurement m = good_chip();
        c.change(m);
        const ChipVerdict v = judge(m, limits);
        EXPECT_EQ(v.kind, c.kind);
        if (!c.line.empty()) {
            EXPECT_EQ(v.line, c.line);
        }
    }
}

TEST(Verdict, UnpulsedHalfIsNotJudgedAndDeadChannelsAreBad) {
    ChipMeasurement m = good_chip();
    // Channel 0 and channel 7 end with the same amplitude of 4.0 but are treated differently:
    // channel 0 belongs to a half that shows no pulse, channel 7 to the half whose other channels
    // do.
    for (int ch = 0; ch < kNChan; ch += 2)
        m.channels[ch].maxAmplitude = 4.0;
    m.channels[7].maxAmplitude = 4.0;  // dead among the pulsed half
    const ChipVerdict v = judge(m, default_limits());
    EXPECT_EQ(v.kind, ChipVerdictKind::Fail);
    // Channels that are not judged do not count as bad, so only channel 7 is listed here.
    EXPECT_EQ(v.badChannels, std::vector<int>({7}));
    EXPECT_EQ(v.channels[0].kind, ChannelVerdictKind::NotJudged);
    EXPECT_EQ(v.channels[0].reasons, std::vector<std::string>({"not pulsed in this run"}));
    EXPECT_EQ(v.channels[7].reasons, std::vector<std::string>({"no pulse"}));
    EXPECT_EQ(v.line,
              "verdict = FAIL (even channels not pulsed: merge with the even run; 1 channel: 7 no "
              "pulse)");
}

TEST(Verdict, AllowedBadChannelsPassAndOneMoreFails) {
    ConfigLimits limits = default_limits();
    limits.chip.maxBadChannels = 1;
    ChipMeasurement m = good_chip();
    // 5.0 is below the gain window and about 43 % under the median of 8.71, so one channel gets
    // two reasons. It still counts as one bad channel.
    m.channels[7].gain = 5.0;
    ChipVerdict v = judge(m, limits);
    EXPECT_EQ(v.kind, ChipVerdictKind::Pass);
    // A passing verdict still names the bad channels it tolerated.
    EXPECT_EQ(v.line, "verdict = PASS (1 channel, 1 allowed: 7 gain low+far from median)");
    // The second bad channel exceeds the allowance of 1. The line now lists both, also the one
    // that was allowed before.
    m.channels[13].maxAmplitude = 2.0;
    v = judge(m, limits);
    EXPECT_EQ(v.kind, ChipVerdictKind::Fail);
    EXPECT_EQ(v.line, "verdict = FAIL (2 channels: 7 gain low+far from median, 13 no pulse)");
}

// With empty limits, a gain of 50 and a noise of 40 pass, since an unset limit compares nothing. A
// pulsed channel without a gain is bad all the same, as that rule needs no limit.
TEST(Verdict, NoLimitsJudgeOnlyPulseAndGain) {
    ChipMeasurement m = good_chip();
    m.channels[3].gain = 50.0;
    m.channels[4].noiseAdc = 40.0;
    EXPECT_EQ(judge(m, ConfigLimits{}).kind, ChipVerdictKind::Pass);
    m.channels[5].hasGain = false;
    EXPECT_EQ(judge(m, ConfigLimits{}).line, "verdict = FAIL (1 channel: 5 gain not determined)");
}

TEST(Verdict, ReferenceGivesChangeAndPull) {
    const ChipMeasurement m = good_chip();
    Reference ref = reference_of(m, 1.0);
    ref.channels[10].gain = *m.channels[10].gain / 1.08;  // rose 8 %
    // A channel missing from the reference is not compared and gets no reference entry, which the
    // last check confirms.
    ref.channels[11].has = false;
    const ChipVerdict v = judge(m, default_limits(), &ref);
    EXPECT_EQ(v.line, "verdict = FAIL (1 channel: 10 gain change+gain pull)");
    // Asserted because the lines after it dereference the comparison.
    ASSERT_TRUE(v.channels[10].reference);
    EXPECT_NEAR(*v.channels[10].reference->changePercent, 8.0, 1e-9);
    const double delta = *m.channels[10].gain - *ref.channels[10].gain;
    // The pull is the difference over both errors added in quadrature. Both are 0.015, which gives
    // 0.0212; the gain of 8.6 against 7.963 differs by 0.637, so the pull is about 30.03.
    EXPECT_NEAR(*v.channels[10].reference->pull, delta / (0.015 * std::sqrt(2.0)), 1e-9);
    EXPECT_GT(*v.channels[10].reference->pull, 30.0);
    // Exactly zero, not just near it: the reference gain is the run's gain times 1.0, which is the
    // same double.
    EXPECT_EQ(v.channels[12].reference->changePercent, 0.0);
    EXPECT_FALSE(v.channels[11].reference);
}

// A rule of the limits, with the chip's value that it compares.
struct Rule {
    // The text judge gives as the reason. Rules may share it: three are called "noise", and two
    // each "timing" and "far from median".
    const char* reason;
    bool isMax;  // false: a minimum (the low end of a window)
    // The chip's value nearest to breaking the rule. The verdict is passed as well because the
    // median gain and the spread are taken from it.
    std::function<double(const ChipMeasurement&, const ChipVerdict&)> value;
    // Replaces this one limit and leaves the others in the given set alone.
    std::function<void(ConfigLimits&, double)> set;
};

using Field = std::optional<double> ChannelMeasurement::*;

// Largest or smallest value of a field over all channels, starting from the infinity that any
// value beats. The optional is dereferenced unchecked, so each channel must hold the field, as in
// good_chip.
double extreme(const ChipMeasurement& m, bool max, Field field) {
    double e = max ? -INFINITY : INFINITY;
    for (const ChannelMeasurement& c : m.channels)
        e = max ? std::max(e, *(c.*field)) : std::min(e, *(c.*field));
    return e;
}

// Averages the two middle values after sorting, which is the median only for an even, nonzero
// count. With 32 channels these are entries 15 and 16: gains of 8.70 and 8.72 give 8.71.
double median_of(const ChipMeasurement& m, Field field) {
    std::vector<double> v;
    for (const ChannelMeasurement& c : m.channels)
        v.push_back(*(c.*field));
    std::sort(v.begin(), v.end());
    return 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::vector<Rule> rules() {
    using M = ChipMeasurement;
    using V = ChipVerdict;
    using C = ChannelMeasurement;
    // The gain change is the constant 2.0 because it depends on a reference, not on the chip
    // alone. It holds only with a reference that puts each gain 2 % up, so a caller without one
    // must leave that rule out.
    return {
        {"gain low", false, [](const M& m, const V&) { return extreme(m, false, &C::gain); },
         [](ConfigLimits& l, double x) {
             // The far end is opened to 1e9 so that only the low end can fail. The two ends of a
             // window are thus separate rules with their own reasons.
             l.channel.gainMvPerFc = Window{x, 1e9};
         }},
        {"gain high", true, [](const M& m, const V&) { return extreme(m, true, &C::gain); },
         [](ConfigLimits& l, double x) {
             // The opposite case: the low end is opened, and only the high end can fail.
             l.channel.gainMvPerFc = Window{-1e9, x};
         }},
        {"gain error", true, [](const M& m, const V&) { return extreme(m, true, &C::gainError); },
         [](ConfigLimits& l, double x) { l.channel.maxGainErrorMvPerFc = x; }},
        {"chi2/ndf", true, [](const M& m, const V&) { return extreme(m, true, &C::chi2PerNdf); },
         [](ConfigLimits& l, double x) { l.channel.maxChi2PerNdf = x; }},
        {"far from median", true,
         [](const M& m, const V& v) {
             // Distance of the farthest channel on either side, in percent of the median. For the
             // good chip this is 0.31 / 8.71, about 3.56 %.
             return std::max(extreme(m, true, &C::gain) - *v.medianGain,
                             *v.medianGain - extreme(m, false, &C::gain)) /
                    *v.medianGain * 100.0;
         },
         [](ConfigLimits& l, double x) { l.channel.maxMedianDeviationPercent = x; }},
        {"far from median", true,
         [](const M& m, const V& v) {
             // The spread is a percentage of the median, so it is turned back into a gain here. It
             // counts as at least 1 %, which stops a very uniform chip from making tiny deviations
             // look large; this floor has to agree with the one in judge, or the limit would not
             // land beside the value.
             const double sigma = std::max(*v.spreadPercent, 1.0) / 100.0 * *v.medianGain;
             return std::max(extreme(m, true, &C::gain) - *v.medianGain,
                             *v.medianGain - extreme(m, false, &C::gain)) /
                    sigma;
         },
         [](ConfigLimits& l, double x) { l.channel.maxMedianDeviationSigmas = x; }},
        {"noise", true,
         [](const M& m, const V&) {
             // For the good chip 1.81 / 1.655, about 1.09. This is a ratio, unlike the noise rule
             // further down, which compares ADC counts.
             return extreme(m, true, &C::noiseAdc) / median_of(m, &C::noiseAdc);
         },
         [](ConfigLimits& l, double x) { l.channel.maxNoiseOverMedian = x; }},
        {"timing", true,
         [](const M& m, const V&) {
             // The offset is taken from the chip's own median, 39.155 for the good chip, so the
             // farthest channel is 0.155 samples away.
             const double t = median_of(m, &C::peakTimeMean);
             return std::max(extreme(m, true, &C::peakTimeMean) - t,
                             t - extreme(m, false, &C::peakTimeMean));
         },
         [](ConfigLimits& l, double x) { l.channel.maxPeakTimeOffsetSamples = x; }},
        {"noise", true, [](const M& m, const V&) { return extreme(m, true, &C::noiseAdc); },
         [](ConfigLimits& l, double x) { l.channel.maxNoiseAdc = x; }},
        {"noise", true, [](const M& m, const V&) { return extreme(m, true, &C::encElectrons); },
         [](ConfigLimits& l, double x) { l.channel.maxEncElectrons = x; }},
        {"nonlinear", true, [](const M& m, const V&) { return extreme(m, true, &C::inlPercent); },
         [](ConfigLimits& l, double x) { l.channel.maxInlPercent = x; }},
        {"timing", false, [](const M& m, const V&) { return extreme(m, false, &C::peakTimeMean); },
         [](ConfigLimits& l, double x) {
             // An absolute bound on the peak time, unlike the offset rule above, which shares its
             // reason "timing".
             l.channel.peakTimeSamples = Window{x, 1e9};
         }},
        {"timing", true, [](const M& m, const V&) { return extreme(m, true, &C::peakTimeMean); },
         [](ConfigLimits& l, double x) {
             l.channel.peakTimeSamples = Window{-1e9, x};
         }},
        {"gain change", true, [](const M&, const V&) { return 2.0; },
         [](ConfigLimits& l, double x) { l.channel.maxGainChangePercent = x; }},
        {"median gain low", false, [](const M&, const V& v) { return *v.medianGain; },
         [](ConfigLimits& l, double x) {
             // These bounds act on the chip's median, so their reason belongs to the chip and not
             // to a channel.
             l.chip.medianGainMvPerFc = Window{x, 1e9};
         }},
        {"median gain high", true, [](const M&, const V& v) { return *v.medianGain; },
         [](ConfigLimits& l, double x) {
             l.chip.medianGainMvPerFc = Window{-1e9, x};
         }},
        {"gain spread", true, [](const M&, const V& v) { return *v.spreadPercent; },
         [](ConfigLimits& l, double x) { l.chip.maxGainSpreadPercent = x; }},
        {"common-mode noise", true, [](const M& m, const V&) { return *m.commonModeNoiseAdc; },
         [](ConfigLimits& l, double x) { l.chip.maxCommonModeNoiseAdc = x; }},
    };
}

// Looks through the chip's reasons first, then those of the bad channels. Only whole reasons
// match, so "gain low" is not found in "median gain low".
bool names(const ChipVerdict& v, const std::string& reason) {
    for (const std::string& r : v.reasons) {
        if (r == reason) return true;
    }
    for (const int ch : v.badChannels) {
        for (const std::string& r : v.channels[ch].reasons) {
            if (r == reason) return true;
        }
    }
    return false;
}

// A passing chip keeps passing when a limit is loosened, and fails on that
// limit when it is tightened just past the chip's value.
TEST(Verdict, LooseningKeepsAPassTighteningPastTheValueFails) {
    const ChipMeasurement m = good_chip();
    const Reference ref = reference_of(m, 1.0 / 1.02);  // every gain 2 % up
    // Judged without limits, so that no limit affects the result. This verdict supplies the median
    // and the spread from which the rules compute their values.
    const ChipVerdict base = judge(m, ConfigLimits{}, &ref);
    ASSERT_EQ(base.kind, ChipVerdictKind::Pass);
    for (const Rule& rule : rules()) {
        SCOPED_TRACE(rule.reason);
        const double value = rule.value(m, base);
        // A step of one millionth of the value, but never under 1e-6: 8.7e-6 at 8.7, and 1e-6 at
        // 0.2. It is large enough to outweigh rounding and too small to pass any other value of
        // note.
        const double step = 1e-6 * std::max(1.0, std::fabs(value));
        // The first factor puts the limit practically on the value, where only the step separates
        // them; the others move it well away.
        for (const double factor : {1.0 + 1e-9, 1.5, 10.0}) {
            ConfigLimits loose = default_limits();
            // Gives the 2 % change of this reference room to pass, whatever the default file says
            // about it.
            loose.channel.maxGainChangePercent = 5.0;
            // Loosening a minimum means lowering it, hence the division: a gain minimum of 8.4
            // with a factor of 1.5 becomes 5.6. This works because the values are positive.
            const double at = rule.isMax ? value * factor : value / factor;
            rule.set(loose, at + (rule.isMax ? step : -step));
            EXPECT_EQ(judge(m, loose, &ref).kind, ChipVerdictKind::Pass) << "limit " << at;
        }
        ConfigLimits tight = default_limits();
        // Inside the value on the strict side: below it for a maximum, above it for a minimum. The
        // other limits keep their defaults.
        rule.set(tight, rule.isMax ? value - step : value + step);
        const ChipVerdict v = judge(m, tight, &ref);
        EXPECT_EQ(v.kind, ChipVerdictKind::Fail);
        // Asks that the reason is among those given, not that it is the only one; neighbouring
        // rules may fire too.
        EXPECT_TRUE(names(v, rule.reason)) << v.line;
    }
}

// The limit of the default file that the good chip is nearest to, tightened
// past the chip's value, fails the chip on that limit alone.
TEST(Verdict, TighteningTheNearestLimitFailsOnIt) {
    const ChipMeasurement m = good_chip();
    const ConfigLimits limits = default_limits();
    // No reference is passed, so gain change and pull play no part in this test. The median and
    // the spread of this verdict feed the rule values.
    const ChipVerdict base = judge(m, limits);
    ASSERT_EQ(base.kind, ChipVerdictKind::Pass);
    struct Margin {
        double relative;
        const Rule* rule;
        double value;
    };
    // Kept in a named vector because pointers to its elements are stored below. It must neither go
    // away nor grow while they are in use.
    const std::vector<Rule> all = rules();
    std::vector<Margin> margins;
    for (const Rule& rule : all) {
        if (std::string(rule.reason) == "gain change") continue;  // needs a reference
        ConfigLimits probe = limits;
        const double value = rule.value(m, base);
        // The default limit: the value at which a tiny change flips the verdict
        // is found by bisection between the chip's value and far out.
        double inside = value;
        double outside = rule.isMax ? value * 1e3 + 1e3 : value * -1e3 - 1e3;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (inside + outside);
            probe = limits;
            rule.set(probe, mid);
            // Replacing the default with `mid` only loosens or keeps the default
            // while mid is inside the default's limit.
            (judge(m, probe).kind == ChipVerdictKind::Pass ? inside : outside) = mid;
        }
        margins.push_back({std::fabs(value) > 0 ? std::fabs(inside - value) / std::fabs(value) : 0,
                           &rule, value});
    }
    const Margin nearest =
        *std::min_element(margins.begin(), margins.end(),
                          [](const Margin& a, const Margin& b) { return a.relative < b.relative; });
    ConfigLimits tight = limits;
    const double step = 1e-6 * std::max(1.0, std::fabs(nearest.value));
    nearest.rule->set(tight, nearest.rule->isMax ? nearest.value - step : nearest.value + step);
    const ChipVerdict v = judge(m, tight);
    EXPECT_EQ(v.kind, ChipVerdictKind::Fail);
    EXPECT_TRUE(names(v, nearest.rule->reason)) << nearest.rule->reason << ": " << v.line;
}

// A value equal to its limit passes: a maximum is exceeded only above it, a
// window holds both its ends; a limit of 0 passes a value of 0. The chip's
// values here are the ones each limit compares, set exactly.
TEST(Verdict, AValueOnItsLimitPasses) {
    // Each case sets both the chip and the limits, starting from the good chip and the default
    // limits. Limits that a case does not touch still apply, so its values have to stay within
    // them.
    const struct {
        const char* what;
        std::function<void(ChipMeasurement&, ConfigLimits&)> set;
        ChipVerdictKind kind;
    } cases[] = {
        {"gain error at its maximum",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // Value and limit come from the same literal, so they are the same double and the
             // comparison is truly one of equals.
             m.channels[4].gainError = 0.04;
             l.channel.maxGainErrorMvPerFc = 0.04;
         },
         ChipVerdictKind::Pass},
        {"chi2/ndf at its maximum",
         [](ChipMeasurement& m, ConfigLimits& l) {
             m.channels[5].chi2PerNdf = 3.5;
             l.channel.maxChi2PerNdf = 3.5;
         },
         ChipVerdictKind::Pass},
        {"noise at its maximum",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // 1.9 lies above the 1.81 of the noisiest other channel, so channel 6 alone decides
             // this case.
             m.channels[6].noiseAdc = 1.9;
             l.channel.maxNoiseAdc = 1.9;
         },
         ChipVerdictKind::Pass},
        {"ENC at its maximum",
         [](ChipMeasurement& m, ConfigLimits& l) {
             m.channels[6].encElectrons = 2500.0;
             l.channel.maxEncElectrons = 2500.0;
         },
         ChipVerdictKind::Pass},
        {"INL at its maximum",
         [](ChipMeasurement& m, ConfigLimits& l) {
             m.channels[8].inlPercent = 0.75;
             l.channel.maxInlPercent = 0.75;
         },
         ChipVerdictKind::Pass},
        {"2 samples from the median peak time, the maximum offset 2",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // Levelling the peak times makes the median exactly 39.0, and 41.0 minus 39.0 is
             // exactly 2. With the usual ramp the difference would not be a round number.
             for (ChannelMeasurement& c : m.channels)
                 c.peakTimeMean = 39.0;
             // One channel late and one early, so both directions are tested. The median does not
             // move, since 30 channels still hold 39.0.
             m.channels[9].peakTimeMean = 41.0;
             m.channels[10].peakTimeMean = 37.0;
             l.channel.maxPeakTimeOffsetSamples = 2.0;
         },
         ChipVerdictKind::Pass},
        {"2 samples and a little from the median peak time",
         [](ChipMeasurement& m, ConfigLimits& l) {
             for (ChannelMeasurement& c : m.channels)
                 c.peakTimeMean = 39.0;
             m.channels[9].peakTimeMean = 41.001;
             l.channel.maxPeakTimeOffsetSamples = 2.0;
         },
         ChipVerdictKind::Fail},
        {"a window [x, x] with every value x",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // With equal values the median gain is 8.5 and the spread 0, so two channel windows,
             // the median window and a spread limit of 0 are all met at their edge.
             for (ChannelMeasurement& c : m.channels) {
                 c.gain = 8.5;
                 c.peakTimeMean = 39.0;
             }
             l.channel.gainMvPerFc = Window{8.5, 8.5};
             l.channel.peakTimeSamples = Window{39.0, 39.0};
             l.chip.medianGainMvPerFc = Window{8.5, 8.5};
             l.chip.maxGainSpreadPercent = 0.0;
         },
         ChipVerdictKind::Pass},
        {"a window [x, x] with one value beside x",
         [](ChipMeasurement& m, ConfigLimits& l) {
             for (ChannelMeasurement& c : m.channels)
                 c.gain = 8.5;
             // An excess of 1e-7 is enough to fail: the comparison allows no tolerance.
             m.channels[3].gain = 8.5000001;
             l.channel.gainMvPerFc = Window{8.5, 8.5};
         },
         ChipVerdictKind::Fail},
        {"a common-mode noise of 0 with a limit of 0",
         [](ChipMeasurement& m, ConfigLimits& l) {
             m.commonModeNoiseAdc = 0.0;
             l.chip.maxCommonModeNoiseAdc = 0.0;
         },
         ChipVerdictKind::Pass},
        {"a common-mode noise above a limit of 0",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // A limit of 0 is a real limit and not the same as none, or this small noise would
             // pass.
             m.commonModeNoiseAdc = 1e-6;
             l.chip.maxCommonModeNoiseAdc = 0.0;
         },
         ChipVerdictKind::Fail},
        {"32 bad channels with 32 allowed",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // A chi2/ndf of 10 makes all 32 channels bad. An allowance equal to the count still
             // passes.
             for (ChannelMeasurement& c : m.channels)
                 c.chi2PerNdf = 10.0;
             l.chip.maxBadChannels = 32;
         },
         ChipVerdictKind::Pass},
        // Noise above max_noise_over_median x the median is a fault only
        // above the floor noise_over_median_above_adc.
        {"4 x the median noise, below the floor",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // 0.4 is over 1.5 times the median, which is 0.15, but under the floor of 0.5. The
             // floor protects a very quiet chip from failing on a noise that is small in itself.
             for (ChannelMeasurement& c : m.channels)
                 c.noiseAdc = 0.1;
             m.channels[12].noiseAdc = 0.4;
             l.channel.maxNoiseOverMedian = 1.5;
             l.channel.noiseOverMedianAboveAdc = 0.5;
         },
         ChipVerdictKind::Pass},
        {"4 x the median noise, on the floor",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // 0.125 and 0.5 are exact in binary, so the noise equals the floor exactly; the fault
             // starts only above it.
             for (ChannelMeasurement& c : m.channels)
                 c.noiseAdc = 0.125;
             m.channels[12].noiseAdc = 0.5;
             l.channel.maxNoiseOverMedian = 1.5;
             l.channel.noiseOverMedianAboveAdc = 0.5;
         },
         ChipVerdictKind::Pass},
        {"4 x the median noise, above the floor",
         [](ChipMeasurement& m, ConfigLimits& l) {
             // 0.6 is over both 1.5 times the median, 0.225, and the floor of 0.5. Both conditions
             // are needed for a fault.
             for (ChannelMeasurement& c : m.channels)
                 c.noiseAdc = 0.15;
             m.channels[12].noiseAdc = 0.6;
             l.channel.maxNoiseOverMedian = 1.5;
             l.channel.noiseOverMedianAboveAdc = 0.5;
         },
         ChipVerdictKind::Fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChipMeasurement m = good_chip();
        ConfigLimits limits = default_limits();
        c.set(m, limits);
        const ChipVerdict v = judge(m, limits);
        EXPECT_EQ(v.kind, c.kind) << v.line;
    }
}

// A reference equal to the run: a change of 0 % and a pull of 0 pass limits of 0.
TEST(Verdict, NoChangeFromTheReferencePassesLimitsOfZero) {
    const ChipMeasurement m = good_chip();
    ConfigLimits limits = default_limits();
    limits.channel.maxGainChangePercent = 0.0;
    limits.channel.maxGainPull = 0.0;
    // A scale of 1.0 leaves the gains bit for bit the same, which limits of exactly 0 require.
    Reference ref = reference_of(m, 1.0);
    EXPECT_EQ(judge(m, limits, &ref).line, "verdict = PASS");
    *ref.channels[3].gain *= 1.0 + 1e-12;
    // The reference of channel 3 is now a trace higher, so the run's gain counts as fallen. It
    // fails a maximum of 0, which shows that the size of the change is compared and not its sign.
    EXPECT_EQ(judge(m, limits, &ref).line, "verdict = FAIL (1 channel: 3 gain change+gain pull)");
}

// Which run a channel comes from: among the runs that measured it, the latest
// of those that pulse its half (by the tag, or any untagged run), else the
// latest of those tagged as the other half.
TEST(Merge, TheLatestRunOfTheChannelsOwnHalfWins) {
    const struct {
        const char* what;
        std::vector<const char*> tags;  // every run pulses all 32 channels
        // Sources are indices into the list of runs, oldest first. In "two odd runs" the even
        // channels have no run of their own half and fall back to the latest run, index 1.
        int odd;                        // the source of the odd channels
        int even;
    } cases[] = {
        {"two untagged runs", {"20mV", "20mV"}, 1, 1},
        {"odd then even", {"20mV-odd", "20mV-even"}, 0, 1},
        {"even then odd", {"20mV-even", "20mV-odd"}, 1, 0},
        {"two even runs", {"20mV-even", "20mV-even"}, 1, 1},
        {"two odd runs", {"20mV-odd", "20mV-odd"}, 1, 1},
        {"odd, then two even", {"20mV-odd", "20mV-even", "20mV-even"}, 0, 2},
        {"even, even, then odd", {"20mV-even", "20mV-even", "20mV-odd"}, 2, 1},
        {"untagged, then even", {"20mV", "20mV-even"}, 0, 1},
        {"even, then untagged", {"20mV-even", "20mV"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChipMeasurement> runs;
        for (std::size_t i = 0; i < c.tags.size(); ++i) {
            ChipMeasurement m = good_chip();
            m.tag = c.tags[i];
            // The gain marks the run it came from: 8.0 in run 0, 8.1 in run 1, 8.2 in run 2.
            for (ChannelMeasurement& ch : m.channels)
                ch.gain = 8.0 + 0.1 * static_cast<double>(i);
            runs.push_back(m);
        }
        const AssembledChip merged = assemble_chip(runs, kDefaultMinPulseMv);
        for (int ch = 0; ch < kNChan; ++ch) {
            const int want = ch % 2 ? c.odd : c.even;
            // The source and the gain are checked separately, so a merge that records one run but
            // copies the values of another is caught.
            EXPECT_EQ(merged.source[ch], want) << ch;
            EXPECT_EQ(merged.chip.channels[ch].gain, 8.0 + 0.1 * want) << ch;
        }
    }
}

// A gain log of ampgain.exe as a reference: its records are read, and a line
// that is not exactly a record (trailing text, a channel out of range) refuses
// the file; chip and tag come from the log's name.
TEST(Reference, GainLogLinesAreRecordsOrTheFileIsRefused) {
    // Header and records are made with the log's own writing functions, so the reader is tested
    // against the format they produce.
    const std::string header = gain_log_header();
    std::string good = header;
    append_gain_record(good, 0, 8.41, 0.02);
    append_gain_record(good, 31, 9.5, 0.03);
    const struct {
        std::string text;
        std::string error;  // after "reference '<path>': "
    } cases[] = {
        {good, ""},
        {good + " 7        8.41 +/- 0.02 x\n", "line 4 is not a gain record"},
        {good + " 7        8.41 +/- 0.02 0.5\n", "line 4 is not a gain record"},
        {good + " 7        8.41\n", "line 4 is not a gain record"},
        {good + "32        8.41 +/- 0.02\n", "line 4 is not a gain record"},
        {good + "-1        8.41 +/- 0.02\n", "line 4 is not a gain record"},
        {"0 8.41 +/- 0.02\n", "not a gain log: no header line"},
    };
    // The process number in the name keeps test processes running at the same time out of each
    // other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ampgain-gainlog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The expected chip "100000" and tag "20mV_calib" come from this name; the text of the log
    // holds neither.
    const std::string path = (dir / "gain_korvo100000_20mV_calib.log").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is read. Each case replaces the previous content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        Reference ref;
        const std::string error = test::take(read_reference(path), ref);
        if (!c.error.empty()) {
            EXPECT_EQ(error, "reference '" + path + "': " + c.error);
            // A refused file leaves nothing in the reference to check.
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(ref.kind, "gainLog");
        EXPECT_EQ(ref.chip, "100000");
        EXPECT_EQ(ref.tag, "20mV_calib");
        EXPECT_TRUE(ref.channels[0].has);
        EXPECT_EQ(ref.channels[0].gain, 8.41);
        EXPECT_EQ(ref.channels[31].gainError, 0.03);
        // A channel without a record in the log has no reference, rather than a gain of zero.
        EXPECT_FALSE(ref.channels[7].has);
    }
    std::filesystem::remove_all(dir);
}

// Both runs keep the tag of good_chip, which names no half. The merge therefore has to tell from
// the amplitudes which half each run pulsed.
TEST(Merge, EachChannelFromTheRunThatPulsedIt) {
    ChipMeasurement odd = good_chip();
    ChipMeasurement even = good_chip();
    odd.adcFile = "odd.txt";
    even.adcFile = "even.txt";
    for (int ch = 0; ch < kNChan; ++ch) {
        ChipMeasurement& unpulsed = ch % 2 ? even : odd;
        unpulsed.channels[ch].maxAmplitude = 3.0;
        // An absurd gain on the unpulsed side: a channel taken from the wrong run would fail the
        // verdict below.
        unpulsed.channels[ch].gain = 0.01;
    }
    // Channel 5 shows a pulse in the even run as well (cross-talk); it is still
    // taken from the odd run, the run that pulses its half.
    even.channels[5].maxAmplitude = 30.0;
    // Channel 9 is dead in the odd run and shows nothing in the even one.
    odd.channels[9].maxAmplitude = 2.0;
    // The merge must not depend on the order of the two runs; only the source index changes with
    // it.
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped);
        const std::vector<ChipMeasurement> runs =
            swapped ? std::vector{even, odd} : std::vector{odd, even};
        const AssembledChip merged = assemble_chip(runs, kDefaultMinPulseMv);
        for (int ch = 0; ch < kNChan; ++ch) {
            // Odd channels come from the odd run, which is index 0, or 1 when swapped. Even
            // channels come from the other index.
            EXPECT_EQ(merged.source[ch], (ch % 2 == 1) != swapped ? 0 : 1) << ch;
            // Channel 9 counts as measured although it is dead, since its half was pulsed. That is
            // why the verdict can call it bad instead of leaving it unjudged.
            EXPECT_TRUE(merged.chip.channels[ch].measured) << ch;
        }
        const ChipVerdict v = judge(merged.chip, default_limits());
        EXPECT_EQ(v.line, "verdict = FAIL (1 channel: 9 no pulse)");
    }
    // With channel 9 alive again nothing is left to fail. This goes through judge_runs, which
    // merges and judges in one call.
    odd.channels[9].maxAmplitude = 600.0;
    const std::vector<ChipMeasurement> both = {odd, even};
    EXPECT_EQ(judge_runs(both, default_limits()).verdict.kind, ChipVerdictKind::Pass);
    // The common mode is the chip's: the worse of the runs, a run without it not hiding another.
    const auto common_mode = [](std::optional<double> a, std::optional<double> b) {
        ChipMeasurement x = good_chip(), y = good_chip();
        x.commonModeNoiseAdc = a;
        y.commonModeNoiseAdc = b;
        const std::vector<ChipMeasurement> runs = {x, y};
        return assemble_chip(runs, kDefaultMinPulseMv).chip.commonModeNoiseAdc;
    };
    EXPECT_EQ(common_mode(std::nullopt, 1.4), 1.4);
    EXPECT_EQ(common_mode(1.4, std::nullopt), 1.4);
    EXPECT_EQ(common_mode(2.0, 1.4), 2.0);
}

TEST(Merge, ARetestReplacesOnlyTheChannelsItMeasured) {
    // An odd and an even run, channel 11 dead in the odd one, then a re-test
    // that pulses channel 11 alone.
    ChipMeasurement odd = good_chip(), even = good_chip(), retest = good_chip();
    for (int ch = 0; ch < kNChan; ++ch) {
        (ch % 2 ? even : odd).channels[ch].maxAmplitude = 3.0;
        // Leaves channel 11 as the only one with a pulse in the re-test. The other channels must
        // not be taken as dead there, or the re-test would spoil a chip it did not measure.
        if (ch != 11) retest.channels[ch].maxAmplitude = 3.0;
    }
    odd.channels[11].maxAmplitude = 1.0;
    // The good chip has 8.62 here, so 8.61 shows that the value itself comes from the re-test.
    retest.channels[11].gain = 8.61;
    const std::vector<ChipMeasurement> before = {odd, even};
    EXPECT_EQ(judge_runs(before, default_limits()).verdict.line,
              "verdict = FAIL (1 channel: 11 no pulse)");
    const std::vector<ChipMeasurement> after = {odd, even, retest};
    const MeasurementVerdict m = judge_runs(after, default_limits());
    EXPECT_EQ(m.verdict.line, "verdict = PASS");
    // Channel 11 comes from run 2, the other odd channels from run 0 and the even ones from run 1.
    for (int ch = 0; ch < kNChan; ++ch)
        EXPECT_EQ(m.assembled.source[ch], ch == 11 ? 2 : ch % 2 ? 0 : 1) << ch;
    EXPECT_EQ(m.assembled.chip.channels[11].gain, 8.61);
}

TEST(Merge, WhatARunMeasured) {
    // Lowers the channels the predicate rejects to 2.0, below the pulse threshold, and returns one
    // character per channel: '1' for measured, '.' for not.
    const auto pattern = [](std::function<bool(int)> pulsed) {
        ChipMeasurement m = good_chip();
        for (int ch = 0; ch < kNChan; ++ch)
            if (!pulsed(ch)) m.channels[ch].maxAmplitude = 2.0;
        std::string text;
        for (const bool b : measured_channels(m, kDefaultMinPulseMv))
            text += b ? '1' : '.';
        return text;
    };
    const std::string all(kNChan, '1');
    std::string odd, even;
    for (int ch = 0; ch < kNChan; ++ch) {
        odd += ch % 2 ? '1' : '.';
        even += ch % 2 ? '.' : '1';
    }
    EXPECT_EQ(pattern([](int) { return true; }), all);
    // With no pulse anywhere there is no half to set apart. The whole chip counts as measured, so
    // its channels can be found dead.
    EXPECT_EQ(pattern([](int) { return false; }), all) << "a dead chip is measured";
    EXPECT_EQ(pattern([](int ch) { return ch % 2 == 1; }), odd);
    // Two silent channels in a half that otherwise pulses are dead, not unmeasured, so the pattern
    // stays that of the full odd half.
    EXPECT_EQ(pattern([](int ch) { return ch % 2 == 1 && ch != 9 && ch != 13; }), odd)
        << "dead channels of the pulsed half are measured";
    EXPECT_EQ(pattern([](int ch) { return ch % 2 == 0 || ch == 5; }), even) << "cross-talk";
    // Even two stray pulses in the other half do not make that half measured, nor do they count
    // for themselves.
    EXPECT_EQ(pattern([](int ch) { return ch % 2 == 1 || ch == 0 || ch == 2; }), odd);
    // Two lone pulses, one in each half, mark neither half as pulsed. Only channels 11 and 20
    // count: 11 dots, a 1, 8 dots, a 1 and 11 dots make 32.
    EXPECT_EQ(pattern([](int ch) { return ch == 11 || ch == 20; }),
              std::string(11, '.') + "1" + std::string(8, '.') + "1" + std::string(11, '.'))
        << "a re-test of some channels";
    EXPECT_EQ(tag_half("20mV_calib-odd"), Half::Odd);
    EXPECT_EQ(tag_half("20mV_even"), Half::Even);
    // The half is recognised after a separator, '-' or '_' in the cases above; a tag that is only
    // the word "odd" names none.
    EXPECT_EQ(tag_half("odd"), Half::None);
    // The base drops the half with its separator, so the odd and the even run of a chip share one
    // base. A tag without a half is returned unchanged.
    EXPECT_EQ(tag_base("20mV_calib-even"), "20mV_calib");
    EXPECT_EQ(tag_base("20mV_calib"), "20mV_calib");
}

}  // namespace
}  // namespace ampgain::acceptance
