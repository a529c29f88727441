#include "waveform/step_profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace ampgain {
namespace {

TEST(Profile, BinsMeansAndErrorsOnTheMean) {
    Profile p("p", "t", 14, -0.5, 13.5);
    EXPECT_EQ(p.find_bin(-0.6), 0);
    EXPECT_EQ(p.find_bin(-0.5), 1);
    for (int x = 0; x < 14; ++x)
        EXPECT_EQ(p.find_bin(x), x + 1);
    EXPECT_EQ(p.find_bin(13.5), 15);
    EXPECT_EQ(p.find_bin(std::nan("")), 15);

    p.fill(2.0, 1.0);
    p.fill(2.0, 2.0);
    p.fill(2.0, 6.0);
    p.fill(20.0, 5.0);  // overflow: counted as an entry all the same
    EXPECT_EQ(p.entries(), 4.0);
    EXPECT_DOUBLE_EQ(p.bin_content(3), 3.0);
    // sqrt(|41/3 - 9|) / sqrt(3)
    EXPECT_DOUBLE_EQ(p.bin_error(3), std::sqrt(41.0 / 3.0 - 9.0) / std::sqrt(3.0));
    EXPECT_EQ(p.bin_content(4), 0.0);
    EXPECT_EQ(p.bin_error(4), 0.0);

    Profile q("q", "t", 3, -0.5, 2.5);
    q.fill(1.0, 7.0);
    EXPECT_EQ(q.bin_error(2), 0.0);  // one entry: no spread, no floor
    q.fill(1.0, 7.0);
    EXPECT_EQ(q.bin_error(2), 0.0);

    // Equal values whose sums round so that Q/N - m^2 is a little below 0: the
    // absolute value keeps the error a tiny number, not NaN.
    for (const auto& [y, n] : {std::pair{0.21, 5}, std::pair{0.3, 6}, std::pair{3.3, 7}}) {
        Profile r("r", "t", 1, -0.5, 0.5);
        for (int i = 0; i < n; ++i)
            r.fill(0.0, y);
        EXPECT_FALSE(std::isnan(r.bin_error(1))) << y;
        EXPECT_LT(r.bin_error(1), 1e-7) << y;
    }
}

TEST(BookProfiles, Axes) {
    auto p = std::make_unique<StepProfiles>();
    book_profiles(detector_config(kTpc).nSteps, *p);
    EXPECT_EQ(p->hPeaks[0].bins(), 14);
    EXPECT_EQ(p->hBase.bins(), 32);
    EXPECT_EQ(p->hPeaks[0].find_bin(13.0), 14);
    book_profiles(detector_config(kOxel).nSteps, *p);
    EXPECT_EQ(p->hMax[0].bins(), 13);
    EXPECT_EQ(p->hMax[0].find_bin(12.0), 13);
}

struct FrameFixture : ::testing::Test {
    std::unique_ptr<FrameBuffer> frame = std::make_unique<FrameBuffer>();
    std::unique_ptr<StepProfiles> profiles = std::make_unique<StepProfiles>();
    FrameStats stats;

    void flat(int value) {
        for (auto& row : frame->samples)
            row.fill(value);
    }
    void set(int ch, int i, int v) { frame->samples[i][ch] = v; }
    void run(int idet, int nSamples) {
        const DetectorConfig& c = detector_config(idet);
        book_profiles(c.nSteps, *profiles);
        analyse_frame(*frame, nSamples, c, *profiles, stats);
    }
};

TEST_F(FrameFixture, BaselineAndStepAmplitudes) {
    flat(50);
    set(4, 12, 51);  // baseline window 3..12 sums to 501
    for (int s = 0; s < detector_config(kTpc).nSteps; ++s)
        set(4, 39 + kSpacing * s, 150);
    run(kTpc, 240);
    EXPECT_EQ(profiles->hBase.bin_content(5), 501.0 / 10.0);
    EXPECT_EQ(profiles->hPeaks[4].bin_content(1), 150.0 - 501.0 / 10.0);
    EXPECT_EQ(profiles->hMax[4].bin_content(13), 150.0);
    EXPECT_EQ(profiles->hPeaks[4].entries(), 14.0);  // 13 steps and the extra point
    EXPECT_EQ(profiles->hBase.entries(), 32.0);
}

TEST_F(FrameFixture, PeakSearchTies) {
    struct Case {
        std::vector<std::pair<int, int>> samples;  // (index, value) in channel 0
        int peak;
    };
    const std::vector<Case> cases = {
        {{}, 39},                                 // flat window
        {{{36, 500}, {39, 500}}, 39},             // an earlier equal sample does not move it
        {{{35, 600}, {42, 600}, {39, 580}}, 35},  // the earliest maximum
        {{{44, 700}, {45, 900}}, 44},             // 45 lies outside the window
        {{{34, 300}, {40, 301}}, 40},
    };
    for (const Case& c : cases) {
        flat(100);
        for (auto [i, v] : c.samples)
            set(0, i, v);
        // Mark the sample each step would read, relative to the expected peak.
        for (int s = 1; s < detector_config(kTpc).nSteps; ++s)
            set(0, c.peak + kSpacing * s, 400 + s);
        run(kTpc, 300);
        for (int s = 1; s < detector_config(kTpc).nSteps; ++s) {
            EXPECT_EQ(profiles->hMax[0].bin_content(s + 1), 400 + s) << "peak " << c.peak;
        }
    }
}

TEST_F(FrameFixture, ExtraPointOnlyInsideTheFrame) {
    // TPC, 226 samples: the extra sample peak + 189 exists for peaks 34 to 36 only.
    flat(100);
    const int peaks[] = {34, 35, 36, 37, 44};
    for (int ch = 0; ch < 5; ++ch)
        set(ch, peaks[ch], 900);
    run(kTpc, 226);
    for (int ch = 0; ch < 5; ++ch) {
        EXPECT_EQ(profiles->hPeaks[ch].bin_count(detector_config(kTpc).nSteps + 1),
                  peaks[ch] <= 36 ? 1.0 : 0.0);
    }
    EXPECT_EQ(profiles->hPeaks[5].bin_count(detector_config(kTpc).nSteps + 1),
              0.0);  // peak at 39: 228 > 225
    run(kTpc, 234);
    for (int ch = 0; ch < kNChan; ++ch)
        EXPECT_EQ(profiles->hPeaks[ch].bin_count(14), 1.0);
}

// "Oxel" looks for the first peak from sample 15 to 35, both included.
TEST_F(FrameFixture, OxelPeakWindowIsTenAroundSample25) {
    const struct {
        int at;    // a sample of 900 in channel 0
        int peak;  // where the peak is found
    } cases[] = {{15, 15}, {35, 35}, {14, 25}, {36, 25}, {24, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        flat(100);
        set(0, c.at, 900);
        for (int s = 2; s < 12; ++s)
            set(0, c.peak + 14 * s, 400 + s);
        run(kOxel, 230);
        for (int s = 2; s < 12; ++s)
            EXPECT_EQ(profiles->hMax[0].bin_content(s + 1), 400 + s);
    }
}

TEST_F(FrameFixture, OxelBaselineFromTheTailAndNoEarlySteps) {
    flat(60);
    for (int i = 189; i <= 198; ++i)
        set(2, i, 70 + (i == 198));  // samples 189..198
    set(2, 199, 5000);               // the last two samples are not baseline
    set(2, 200, 5000);
    run(kOxel, 201);
    EXPECT_EQ(profiles->hBase.bin_content(3), 701.0 / 10.0);
    EXPECT_EQ(profiles->hPeaks[2].bin_count(1), 0.0);
    EXPECT_EQ(profiles->hPeaks[2].bin_count(2), 0.0);
    EXPECT_EQ(profiles->hPeaks[2].bin_count(3), 1.0);
    // Peak at 25: extra index 200 < 201, inside.
    EXPECT_EQ(profiles->hPeaks[0].bin_count(13), 1.0);
    EXPECT_EQ(profiles->hPeaks[0].entries(), 11.0);
}

}  // namespace
}  // namespace ampgain

namespace ampgain {
namespace {

// A value of 0..9999 as the reader keeps a plain field: its digits one per
// byte, the last in the highest byte.
std::int32_t packed_field(int v) {
    std::uint32_t x = 0;
    int shift = 24;
    do {
        x |= static_cast<std::uint32_t>(v % 10) << shift;
        v /= 10;
        shift -= 8;
    } while (v > 0);
    return static_cast<std::int32_t>(x);
}

// The whole-read accumulator against analyse_frame frame after frame: the same
// bits in every bin, on frames with ties in the peak window, extra points in
// and out of the frame, negative and large samples, and packed rows.
TEST(StepAccumulator, SameProfilesAsAnalyseFrame) {
    std::mt19937 rng(5);
    for (ReaderPath path : supported_reader_paths()) {
        for (int idet : {kTpc, kOxel}) {
            SCOPED_TRACE(::testing::Message() << reader_path_name(path) << " " << idet);
            const DetectorConfig& c = detector_config(idet);
            auto reference = std::make_unique<StepProfiles>();
            auto fast = std::make_unique<StepProfiles>();
            book_profiles(c.nSteps, *reference);
            book_profiles(c.nSteps, *fast);
            FrameStats refStats;
            FrameStats fastStats;
            StepAccumulator acc(c, path);
            auto frame = std::make_unique<FrameBuffer>();
            for (int f = 0; f < 40; ++f) {
                // Mostly lengths at which the extra point lies in some channels' frames only.
                const int nSamples = f % 4 == 3 ? std::uniform_int_distribution<int>(
                                                      c.minSamples + 1, kMaxSample)(rng)
                                                : c.minSamples + 1 + f % 12;
                const int spread = f % 3 == 0 ? 3 : 2000;  // few values: ties in the peak window
                for (int i = 0; i < kMaxSample; ++i) {
                    const bool packed = f % 2 == 1 && i % 3 != 0;
                    frame->packed[i] = packed;
                    for (int ch = 0; ch < kNChan; ++ch) {
                        const int v = std::uniform_int_distribution<int>(0, spread)(rng);
                        if (packed) {
                            frame->samples[i][ch] = packed_field(std::min(v, 9999));
                        } else {
                            frame->samples[i][ch] = f % 5 == 4 ? v * 1000003 - 7 : v - 1000;
                        }
                    }
                }
                analyse_frame(*frame, nSamples, c, *reference, refStats);
                acc.analyse_frame(*frame, nSamples, fastStats);
            }
            acc.add_to(*fast);
            auto same = [](const Profile& a, const Profile& b) {
                EXPECT_EQ(a.entries(), b.entries());
                for (int bin = 0; bin <= a.bins() + 1; ++bin) {
                    EXPECT_EQ(a.bin_count(bin), b.bin_count(bin)) << bin;
                    EXPECT_EQ(a.bin_content(bin), b.bin_content(bin)) << bin;
                    EXPECT_EQ(a.bin_error(bin), b.bin_error(bin)) << bin;
                }
            };
            same(reference->hBase, fast->hBase);
            for (int ch = 0; ch < kNChan; ++ch) {
                SCOPED_TRACE(ch);
                same(reference->hPeaks[ch], fast->hPeaks[ch]);
                same(reference->hMax[ch], fast->hMax[ch]);
                EXPECT_EQ(refStats.peakIndex[ch].mean(), fastStats.peakIndex[ch].mean());
                EXPECT_EQ(refStats.frameBaselines[ch].rms(), fastStats.frameBaselines[ch].rms());
                EXPECT_EQ(refStats.baselineSamples[ch].mean(),
                          fastStats.baselineSamples[ch].mean());
                EXPECT_EQ(refStats.baselineSamples[ch].rms(), fastStats.baselineSamples[ch].rms());
            }
        }
    }
}

}  // namespace
}  // namespace ampgain
