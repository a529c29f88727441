// The frame spreads: blocks that keep every frame, and the common-mode
// estimate on frames whose baseline samples are set by hand.
#include "health/frame_spread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "driver/calibration.h"
#include "tools/adc_gen.h"
#include "waveform/step_profiles.h"

namespace ampgain::health {
namespace {

TEST(FrameSpreads, BlocksKeepEveryFrameAndDoubleWhenFull) {
    GenOptions opt;
    opt.frames = 450;
    const std::string bytes = generate_run_string(opt);
    MemorySource src(bytes);
    AdcReader reader;
    auto cal = std::make_unique<Calibration>();
    FrameSpreads spreads(kTpc);
    calibrate(src, kTpc, reader, *cal, &spreads);
    // 200 blocks of 1, merged to 100 of 2 at frame 201, to 100 of 4 at frame
    // 401; 50 frames more make 12 blocks of 4 and one of 2.
    EXPECT_EQ(spreads.frames(), 450);
    EXPECT_EQ(spreads.block_frames(), 4);
    ASSERT_EQ(spreads.blocks().size(), 113u);
    for (std::size_t j = 0; j + 1 < spreads.blocks().size(); ++j)
        EXPECT_EQ(spreads.blocks()[j].frames, 4);
    EXPECT_EQ(spreads.blocks().back().frames, 2);
    // Summed over the blocks, each step's amplitudes are the profile's.
    for (const int ch : {0, 17, 31}) {
        for (int s = 0; s < kMaxSteps; ++s) {
            double sum = 0.0;
            double squares = 0.0;
            for (const FrameBlock& b : spreads.blocks()) {
                sum += b.sum[ch][s];
                squares += b.squares[ch][s];
            }
            const Profile& p = cal->profiles.hPeaks[ch];
            const double mean = sum / 450.0;
            EXPECT_NEAR(spreads.shift(ch, s) + mean, p.bin_content(s + 1), 1e-9);
            EXPECT_NEAR(std::sqrt((squares / 450.0 - mean * mean) / 450.0), p.bin_error(s + 1),
                        1e-9);
        }
    }
}

// A TPC frame at 100 counts everywhere, its baseline samples (3 to 12)
// moved by `pattern(ch, k)`.
template <class Pattern>
void add_frame(FrameSpreads& spreads, Pattern pattern) {
    auto frame = std::make_unique<FrameBuffer>();
    for (auto& row : frame->samples)
        row.fill(100);
    for (int ch = 0; ch < kNChan; ++ch) {
        for (int k = 0; k < kBaselineSamples; ++k)
            frame->samples[static_cast<std::size_t>(kFirstPed + k)][ch] += pattern(ch, k);
    }
    spreads.analyse_frame(*frame, 240);
}

TEST(FrameSpreads, CommonModeIsWhatAllChannelsShare) {
    // +-1 on every channel alike: all of it common. About the frame's own
    // baseline the ten samples have nine degrees of freedom.
    FrameSpreads shared(kTpc);
    for (int f = 0; f < 3; ++f)
        add_frame(shared, [](int, int k) { return k % 2 == 0 ? 1 : -1; });
    const CommonModeNoise a = shared.common_mode();
    EXPECT_NEAR(*a.commonAdc, std::sqrt(10.0 / 9.0), 1e-12);
    for (const auto& n : a.incoherentAdc)
        EXPECT_EQ(*n, 0.0);

    // +-1 with the sign alternating over the channels: nothing common, and
    // each channel keeps its own noise; the mean over the channels, which a
    // noise of the channels would leave in it, is taken off the common part.
    FrameSpreads opposite(kTpc);
    for (int f = 0; f < 3; ++f)
        add_frame(opposite, [](int ch, int k) { return (k + ch) % 2 == 0 ? 1 : -1; });
    const CommonModeNoise b = opposite.common_mode();
    EXPECT_EQ(*b.commonAdc, 0.0);
    for (const auto& n : b.incoherentAdc)
        EXPECT_NEAR(*n, std::sqrt(10.0 / 9.0 * 32.0 / 31.0), 1e-12);

    EXPECT_FALSE(FrameSpreads(kTpc).common_mode().commonAdc);  // no frame
}

}  // namespace
}  // namespace ampgain::health
