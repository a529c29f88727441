/*
 * Tests the gain phase at three levels: the log text alone, curves and fits from hand-filled
 * profiles, and whole calibrations of generated runs. The fixture tests call book, then fill, then
 * build, so each expected count can be worked out from the fills. The generated runs go through
 * calibrate_bytes and are compared with the gains they were made from.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "driver/calibration.h"
#include "gain/gain_curves.h"
#include "gain/gain_fit.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

TEST(GainLog, HeaderAndRecordFormat) {
    EXPECT_EQ(gain_log_header(), "Channel #  Calib (mV/fC)\n");
    EXPECT_EQ(gain_log_header().size(), 25u);
    struct Case {
        int channel;
        double gain;
        double error;
        const char* line;
    };
    // The gain has a minimum width of five: 9.30 gets an extra space in front, while 123.46 takes
    // six columns and pushes the rest of the line right.
    const Case cases[] = {
        {7, 11.8362, 0.0417, " 7        11.84 +/- 0.04\n"},
        {17, 9.304, 0.0521, "17         9.30 +/- 0.05\n"},
        {31, 123.456, 1.234, "31        123.46 +/- 1.23\n"},
        {0, -0.5, 0.01, " 0        -0.50 +/- 0.01\n"},
        {3, -12.345, 10.5, " 3        -12.35 +/- 10.50\n"},
    };
    for (const Case& c : cases) {
        std::string log;
        append_gain_record(log, c.channel, c.gain, c.error);
        EXPECT_EQ(log, c.line);
    }
    std::string big;
    append_gain_record(big, 1, 1e120, 1.0);  // longer than any line buffer
    // 1e120 prints 121 digits before the decimal point, which makes the whole record 144
    // characters.
    EXPECT_GT(big.size(), 130u);
    EXPECT_EQ(big.substr(0, 10), " 1        ");
    EXPECT_EQ(big.substr(big.size() - 13), ".00 +/- 1.00\n");
    std::string widest;  // the widest fields: nothing cut off
    append_gain_record(widest, INT_MIN, -DBL_MAX, -DBL_MAX);
    // In order: INT_MIN, the padding, a space, the gain, the text between, the error and the
    // newline. That is 651 characters, within the 700 of the buffer.
    EXPECT_EQ(widest.size(), 11u + 7u + 1u + 313u + 5u + 313u + 1u);
    EXPECT_EQ(widest.back(), '\n');
}

// Profiles, curves and fits for one detector, kept across book, fill and build. book comes first
// because it sets idet, which the other two use to look up the configuration.
struct CurveFixture : ::testing::Test {
    std::unique_ptr<StepProfiles> profiles = std::make_unique<StepProfiles>();
    std::unique_ptr<GainCurves> curves = std::make_unique<GainCurves>();
    std::unique_ptr<GainFits> fits = std::make_unique<GainFits>();
    int idet = kTpc;

    void book(int detector) {
        idet = detector;
        book_profiles(detector_config(idet).nSteps, *profiles);
    }
    // One frame's worth of fills for channel ch: step s at `amplitude(s)` above
    // a baseline of 100, raw peak `raw(s)`.
    template <class Amp, class Raw>
    void fill(int ch, int frames, Amp amplitude, Raw raw) {
        const DetectorConfig& c = detector_config(idet);
        for (int f = 0; f < frames; ++f) {
            // Steps below firstStep get no entries, so their bins stay empty as they would without
            // injected pulses.
            for (int s = c.firstStep; s < c.nSteps; ++s) {
                // The offset alternates so that the bins have a spread. With an even number of
                // frames it cancels in the mean; with three frames the mean lies 1/6 below the
                // amplitude.
                profiles->hPeaks[ch].fill(s, amplitude(s) + (f % 2 ? 0.5 : -0.5));
                profiles->hMax[ch].fill(s, raw(s));
            }
        }
    }
    void build() {
        // The curves must be built first, as fit_gains reads their counts and points.
        build_gain_curves(*profiles, detector_config(idet), *curves);
        fit_gains(*curves, detector_config(idet), *fits);
    }
};

TEST_F(CurveFixture, PointsInIncreasingChargeWithSaturatedStepsLeftOut) {
    book(kTpc);
    const DetectorConfig& c = detector_config(kTpc);
    // Channel 0: steps 0, 1, 2 saturated (raw mean 1000 exactly counts as saturated).
    fill(
        0, 4, [](int s) { return 40.0 * (13 - s); },
        [](int s) { return s <= 2 ? 1000.0 : 999.99; });
    build();
    // The origin and the ten steps 12 down to 3.
    EXPECT_EQ(curves->nPoints[0], 11);
    const GraphErrors& g = curves->gainGraph[0];
    // The graph has nSteps + 2 slots, 13 + 2 here, however many are used.
    EXPECT_EQ(g.size(), 15);
    EXPECT_EQ(g.point(0).x, 0.0);
    EXPECT_EQ(g.point(0).ex, 0.1);
    EXPECT_EQ(g.point(0).ey, 0.1);
    for (int i = 1; i <= 10; ++i) {
        // Points run from the smallest charge up, so point 1 is step 12 and point 10 is step 3.
        const int s = 13 - i;
        EXPECT_EQ(g.point(i).x, c.mVSteps[s] * c.chargeScale);
        EXPECT_EQ(g.point(i).y, profiles->hPeaks[0].bin_content(s + 1) * 2.15);
        EXPECT_EQ(g.point(i).ey, (0.1 + profiles->hPeaks[0].bin_error(s + 1)) * 2.15);
        EXPECT_EQ(g.point(i).ex, 0.1);
    }
    EXPECT_NEAR(g.point(1).x, 3.8242, 1e-4);
    EXPECT_NEAR(g.point(10).x, 58.0234, 1e-4);
    // The four slots after the 11 used ones keep their zero charge.
    for (int i = 11; i < 15; ++i)
        EXPECT_EQ(g.point(i).x, 0.0);
    EXPECT_EQ(curves->saturatedSteps[0], 0b111u);
    EXPECT_EQ(fits->channel[0].status, ChannelStatus::Fitted);
    // One fewer than nPoints, because the origin lies outside the fit range.
    EXPECT_EQ(fits->channel[0].fit.nUsed, 10);
}

TEST_F(CurveFixture, ChannelsWithoutAGain) {
    book(kTpc);
    // 1: all steps saturated; 2: a single unsaturated step; 3: one entry only.
    fill(
        1, 2, [](int) { return 900.0; }, [](int) { return 1023.0; });
    // Only step 12 has a raw peak below the limit, which leaves the origin and one point.
    fill(
        2, 2, [](int) { return 30.0; }, [](int s) { return s == 12 ? 130.0 : 1010.0; });
    // One entry does not exceed kMinPeakEntries, so this channel does not even get the origin.
    profiles->hPeaks[3].fill(0, 100.0);
    profiles->hMax[3].fill(0, 200.0);
    fill(
        4, 2, [](int s) { return 40.0 * (13 - s); }, [](int) { return 500.0; });
    build();
    EXPECT_EQ(curves->nPoints[1], 1);
    EXPECT_EQ(fits->channel[1].status, ChannelStatus::AllSaturated);
    EXPECT_EQ(curves->nPoints[2], 2);
    EXPECT_EQ(fits->channel[2].status, ChannelStatus::TooFewPoints);
    EXPECT_EQ(fits->channel[2].fit.nUsed, 1);
    EXPECT_EQ(curves->nPoints[3], 0);
    EXPECT_EQ(fits->channel[3].status, ChannelStatus::NoData);
    EXPECT_EQ(fits->channel[4].status, ChannelStatus::Fitted);
    EXPECT_EQ(fits->parGraph1.point(4).y, fits->channel[4].fit.p1);
    EXPECT_EQ(fits->parGraph1.point(4).ey, fits->channel[4].fit.e1);
    EXPECT_EQ(fits->parGraph0.point(4).y, fits->channel[4].fit.p0);
    // Channel 1 has no fit, so its slot in the graph was never set.
    EXPECT_EQ(fits->parGraph1.point(1).y, 0.0);
    const std::string log = format_gain_log(*fits);
    // The header takes 25 bytes, so the first record starts there. A two-digit gain with a
    // one-digit error also makes a record of 25, so the total size shows that channel 4 is the
    // only one logged.
    EXPECT_EQ(log.substr(25, 2), " 4");
    EXPECT_EQ(log.size(), 25u + 25u);
}

TEST_F(CurveFixture, OxelEmptyStepsAndAllSaturated) {
    book(kOxel);
    fill(
        0, 3, [](int s) { return 30.0 * (12 - s); }, [](int) { return 400.0; });
    fill(
        1, 3, [](int) { return 900.0; }, [](int) { return 1000.0; });
    build();
    // Steps 1 and 0 never filled: their empty bins pass the saturation test.
    EXPECT_EQ(curves->nPoints[0], 13);
    const GraphErrors& g = curves->gainGraph[0];
    // Point i is step 12 - i, so points 11 and 12 are the empty steps 1 and 0.
    EXPECT_NEAR(g.point(11).x, 153.4387, 1e-4);
    EXPECT_NEAR(g.point(12).x, 162.3303, 1e-4);
    EXPECT_EQ(g.point(12).y, 0.0);
    // An empty bin has no error of its own, which leaves the fixed 0.1 times the ADC scale.
    EXPECT_EQ(g.point(12).ey, 0.1 * 2.15);
    // Steps 11 to 2. The empty steps lie above the fit range, so their zero amplitudes do not pull
    // the line down.
    EXPECT_EQ(fits->channel[0].fit.nUsed, 10);
    EXPECT_EQ(fits->channel[0].status, ChannelStatus::Fitted);
    // The ten filled steps are saturated, but the two empty ones still join the origin. The status
    // is therefore TooFewPoints with no point used, not AllSaturated.
    EXPECT_EQ(curves->nPoints[1], 3);
    EXPECT_EQ(fits->channel[1].status, ChannelStatus::TooFewPoints);
    EXPECT_EQ(fits->channel[1].fit.nUsed, 0);
}

// Generated runs with known gains: every fitted gain comes back within its error.
// The injected charge of every step, in fC, as the calibration defines it.
TEST(SpecifiedNumbers, StepCharges) {
    // Listed by step number, so the charge falls along each table, opposite to the order of the
    // curve's points.
    const double tpc[] = {69.5903, 65.7662, 60.9506, 58.0234, 54.1520, 50.2807, 46.4093,
                          42.5380, 34.8424, 27.0524, 19.3569, 11.6141, 3.8242};
    const double oxel[] = {162.3303, 153.4387, 144.4684, 135.2621, 126.3706, 117.3216,
                           108.2727, 99.2237,  81.3619,  63.1066,  45.1661,  27.2255};
    // Stops the test if the step counts differ from the table lengths that the loops below rely
    // on.
    ASSERT_EQ(detector_config(kTpc).nSteps, 13);
    ASSERT_EQ(detector_config(kOxel).nSteps, 12);
    for (int s = 0; s < 13; ++s)
        EXPECT_NEAR(step_charge(detector_config(kTpc), s), tpc[s], 5e-5) << "TPC step " << s;
    for (int s = 0; s < 12; ++s)
        EXPECT_NEAR(step_charge(detector_config(kOxel), s), oxel[s], 5e-5) << "Oxel step " << s;
}

// A frame is analysed only when it holds more than 225 ("TPC") or 200
// ("Oxel") samples.
TEST(SpecifiedNumbers, ShortestAnalysedFrames) {
    const struct {
        bool oxel;
        int length;
        int frames;
    } cases[] = {{false, 225, 0}, {false, 226, 3}, {true, 200, 0}, {true, 201, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.oxel ? " Oxel" : " TPC"));
        const auto cal = calibrate_bytes(
            generate_run_string(
                {.config = c.oxel ? kOxel : kTpc, .frames = 3, .frameLength = c.length}),
            c.oxel ? kOxel : kTpc);
        // A frame exactly at the limit is dropped, so 225 samples give no frames and 226 give all
        // three.
        EXPECT_EQ(cal->read.frames, c.frames);
    }
}

TEST(GainCalibration, RecoversInjectedGains) {
    for (bool oxel : {false, true}) {
        SCOPED_TRACE(oxel ? "Oxel" : "TPC");
        GenOptions opt;
        opt.config = oxel ? kOxel : kTpc;
        opt.frames = 60;
        opt.seed = 3;
        const auto cal = calibrate_bytes(generate_run_string(opt), oxel ? kOxel : kTpc);
        EXPECT_EQ(cal->read.frames, 60);
        double pull2 = 0.0;
        for (int ch = 0; ch < kNChan; ++ch) {
            const ChannelGain& c = cal->fits.channel[ch];
            // Ends the test here, since the pull below divides by an error that only a fitted
            // channel has.
            ASSERT_EQ(c.status, ChannelStatus::Fitted) << ch;
            // The gain's deviation in units of its own error: 0.08 off with an error of 0.04 is a
            // pull of 2.
            const double pull = (c.fit.p1 - opt.gains[ch]) / c.fit.e1;
            EXPECT_LT(std::fabs(pull), 5.0) << "channel " << ch << " gain " << c.fit.p1;
            // The line should pass near zero; the extra 0.5 mV allows for a small offset beyond
            // the statistical error.
            EXPECT_NEAR(c.fit.p0, 0.0, 5.0 * c.fit.e0 + 0.5);
            pull2 += pull * pull;
        }
        // A mean square below 4 keeps the typical pull under 2. This catches errors that are too
        // small across the chip even when each channel passes the limit of 5.
        EXPECT_LT(pull2 / kNChan, 4.0);
    }
}

TEST(GainCalibration, OddChannelsOnly) {
    GenOptions opt;
    opt.frames = 20;
    opt.oddOnly = true;
    const auto cal = calibrate_bytes(generate_run_string(opt), kTpc);
    for (int ch = 0; ch < kNChan; ++ch) {
        const LineFit& f = cal->fits.channel[ch].fit;
        // Odd channels must give back their injected gain within five errors, while even ones
        // carry no pulse and should have a slope close to zero.
        if (ch % 2) {
            EXPECT_NEAR(f.p1, opt.gains[ch], 5 * f.e1);
        } else {
            EXPECT_NEAR(f.p1, 0.0, 0.2);  // only the noise the peak search picks up
        }
    }
}

}  // namespace
}  // namespace ampgain
