// Pedestal, within-frame noise, pedestal drift and pulse timing as the frame
// analysis accumulates them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "driver/calibration.h"
#include "numeric/running_stats.h"
#include "tools/adc_gen.h"
#include "waveform/step_profiles.h"

namespace ampgain {
namespace {

TEST(RunningStats, LargeOffsetsCancelAndLongStreamsAgreeWithShortOnes) {
    // A pattern of spread sqrt(2/3) about 1e9, once and 300,000 times.
    const int pattern[] = {-1, 0, 1};
    ShiftedSums once;
    ShiftedSums many;
    for (const int d : pattern)
        once.add(1e9 + d);
    for (int r = 0; r < 300000; ++r) {
        for (const int d : pattern)
            many.add(1e9 + d);
    }
    EXPECT_DOUBLE_EQ(once.mean(), 1e9);
    EXPECT_DOUBLE_EQ(once.rms(), std::sqrt(2.0 / 3.0));
    EXPECT_DOUBLE_EQ(*once.sample_sd(), 1.0);
    EXPECT_NEAR(many.rms(), once.rms(), 1e-6 * once.rms());
    EXPECT_EQ(many.count(), 900000);

    ShiftedSums one;
    one.add(7.0);
    EXPECT_EQ(one.rms(), 0.0);
    EXPECT_FALSE(one.sample_sd().has_value());  // undefined, not NaN

    // Groups of 10 samples of 4 and 6 about means that drift by thousands:
    // the pooled spread sees only the within-group spread sqrt(10/9).
    PooledSpread short_;
    PooledSpread long_;
    const auto group = [](PooledSpread& p, int offset) {
        std::int32_t x[10];
        for (int k = 0; k < 10; ++k)
            x[k] = offset + (k % 2 ? 6 : 4);
        p.add_group(x, 10, offset + 5.0);
    };
    group(short_, 1000);
    for (int g = 0; g < 400000; ++g)
        group(long_, 1000 + 3000 * (g % 7));
    EXPECT_DOUBLE_EQ(short_.mean(), 1005.0);
    EXPECT_NEAR(*short_.rms(), std::sqrt(10.0 / 9.0), 1e-15);
    EXPECT_NEAR(*long_.rms(), *short_.rms(), 1e-6 * *short_.rms());
    EXPECT_EQ(long_.degrees_of_freedom(), 400000 * 9);
    EXPECT_FALSE(PooledSpread().rms().has_value());
}

struct FrameStatsFixture : ::testing::Test {
    std::unique_ptr<FrameBuffer> frame = std::make_unique<FrameBuffer>();
    std::unique_ptr<StepProfiles> profiles = std::make_unique<StepProfiles>();
    FrameStats stats;

    void analyse(int idet, int nSamples) {
        const DetectorConfig& c = detector_config(idet);
        analyse_frame(*frame, nSamples, c, *profiles, stats);
    }
    void fill_window(int ch, int first, int offset, const int (&pattern)[10]) {
        for (int k = 0; k < 10; ++k)
            frame->samples[first + k][ch] = offset + pattern[k];
    }
    void SetUp() override {
        book_profiles(detector_config(kTpc).nSteps, *profiles);
        for (auto& row : frame->samples)
            row.fill(0);
    }
};

TEST_F(FrameStatsFixture, TpcHeadWindowNoiseAboutEachFramesOwnMean) {
    const int pattern[10] = {0, 2, 0, 2, 0, 2, 0, 2, 0, 2};  // mean 1, spread sqrt(10/9)
    // Frame 1 at 100, frame 2 at 1000: a drift of 900 that the noise must not see.
    fill_window(0, 3, 100, pattern);
    frame->samples[2][0] = 5000;  // sample 2 and 13 lie outside the window
    frame->samples[13][0] = 5000;
    frame->samples[41][0] = 200;  // peak at 41
    analyse(kTpc, 226);
    fill_window(0, 3, 1000, pattern);
    frame->samples[41][0] = 0;
    frame->samples[37][0] = 2000;  // peak at 37
    analyse(kTpc, 300);

    EXPECT_DOUBLE_EQ(stats.baselineSamples[0].mean(), 551.0);
    EXPECT_NEAR(*stats.baselineSamples[0].rms(), std::sqrt(10.0 / 9.0), 1e-12);
    EXPECT_EQ(stats.baselineSamples[0].samples(), 20);
    EXPECT_DOUBLE_EQ(*stats.frameBaselines[0].sample_sd(), 900.0 / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(stats.peakIndex[0].mean(), 39.0);
    EXPECT_DOUBLE_EQ(stats.peakIndex[0].rms(), 2.0);
    // A constant channel: no noise at all, exactly.
    EXPECT_EQ(*stats.baselineSamples[5].rms(), 0.0);
    EXPECT_EQ(stats.peakIndex[5].mean(), 39.0);
}

TEST_F(FrameStatsFixture, OxelTailWindowFollowsTheFrameLength) {
    book_profiles(detector_config(kOxel).nSteps, *profiles);
    const int pattern[10] = {0, 0, 0, 0, 0, 3, 3, 3, 3, 3};
    // 201 samples: window 189..198; 300 samples: window 288..297.
    fill_window(3, 189, 40, pattern);
    frame->samples[199][3] = 9000;
    analyse(kOxel, 201);
    for (auto& row : frame->samples)
        row.fill(0);
    fill_window(3, 288, 60, pattern);
    frame->samples[298][3] = 9000;
    frame->samples[299][3] = 9000;
    analyse(kOxel, 300);
    EXPECT_DOUBLE_EQ(stats.baselineSamples[3].mean(), 51.5);
    EXPECT_NEAR(*stats.baselineSamples[3].rms(), std::sqrt(2.5), 1e-12);  // 22.5 / 9
    EXPECT_EQ(stats.frameBaselines[3].count(), 2);
    EXPECT_DOUBLE_EQ(stats.peakIndex[3].mean(), 25.0);
}

// Generated runs: frames of two lengths one after the other, pedestals of 39
// and 1000 on a few channels each (8 channels at 39 keep every data line a data
// line), and a known noise. The noise comes back within its statistical error
// (about 1 % for 2,700 degrees of freedom; 5 standard errors allowed).
TEST(FrameStatsOnRuns, NoiseOfFramesOfDifferingLengthsBothConfigurations) {
    for (const bool oxel : {false, true}) {
        SCOPED_TRACE(oxel ? "Oxel" : "TPC");
        GenOptions opt;
        opt.config = oxel ? kOxel : kTpc;
        opt.frames = 150;
        opt.noise = 2.0;
        for (int ch = 0; ch < 8; ++ch)
            opt.baselines[ch] = 39.0;
        for (int ch = 8; ch < 12; ++ch)
            opt.baselines[ch] = 1000.0;
        std::string run;
        for (const int length : {oxel ? 201 : 226, 300, 260}) {
            opt.frameLength = length;
            ++opt.seed;
            run += generate_run_string(opt);
        }
        const auto cal = calibrate_bytes(run, oxel ? kOxel : kTpc);
        ASSERT_EQ(cal->read.frames, 450);
        for (int ch = 0; ch < kNChan; ++ch) {
            const PooledSpread& b = cal->frameStats.baselineSamples[ch];
            ASSERT_EQ(b.samples(), 4500);
            const double standardError = 2.0 / std::sqrt(2.0 * 4050.0);
            // The integer rounding of each sample adds 1/12 to the variance.
            EXPECT_NEAR(*b.rms(), std::sqrt(4.0 + 1.0 / 12.0), 5 * standardError) << ch;
            EXPECT_NEAR(b.mean(), opt.baselines[ch], 5 * 2.0 / std::sqrt(4500.0)) << ch;
            const double drift = *cal->frameStats.frameBaselines[ch].sample_sd();
            // No drift was generated: the frame means scatter by noise / sqrt(10).
            EXPECT_NEAR(drift, std::sqrt(4.0833 / 10.0), 0.15) << ch;
            EXPECT_EQ(cal->frameStats.peakIndex[ch].mean(), oxel ? 25.0 : 39.0) << ch;
        }
    }
}

}  // namespace
}  // namespace ampgain
