#include "waveform/step_profiles.h"

#include <cassert>
#include <cstdio>

namespace ampgain {

void book_profiles(int nSteps, StepProfiles& profiles) {
    char name[64];
    char title[64];
    const double hi = static_cast<double>(nSteps) + 0.5;
    for (int ch = 0; ch < kNChan; ++ch) {
        std::snprintf(name, sizeof name, "hPeaks_%d", ch);
        std::snprintf(title, sizeof title, "Peaks - Chan %d", ch);
        profiles.hPeaks[ch] = Profile(name, title, nSteps + 1, -0.5, hi);
        std::snprintf(name, sizeof name, "hMax_%d", ch);
        std::snprintf(title, sizeof title, "Max - Chan %d", ch);
        profiles.hMax[ch] = Profile(name, title, nSteps + 1, -0.5, hi);
    }
    profiles.hBase = Profile("hBase", "hBase", kNChan, -0.5, kNChan - 0.5);
}

double frame_baseline(const FrameBuffer& frame, int nSamples, int idetConfig, int ch) {
    double sum = 0.0;
    for (int k = 0; k < kBaselineSamples; ++k)
        sum += frame.at(ch, baseline_sample(idetConfig, nSamples, k));
    return sum / static_cast<double>(kBaselineSamples);
}

void analyse_frame(const FrameBuffer& frame, int nSamples, int idetConfig,
                   const DetectorConfig& config, StepProfiles& profiles, FrameStats& stats) {
    assert(nSamples > config.minSamples && nSamples <= kMaxSample);
    for (int ch = 0; ch < kNChan; ++ch) {
        std::int32_t window[kBaselineSamples];
        if (idetConfig == kTpc) {
            for (int k = 0; k < kBaselineSamples; ++k)
                window[k] = frame.at(ch, kFirstPed + k);
        } else {
            for (int k = 0; k < kBaselineSamples; ++k)
                window[k] = frame.at(ch, nSamples - kFirstPed - k);
        }
        // The samples are integers: the sum is exact in any order.
        double sum = 0.0;
        for (const std::int32_t v : window)
            sum += v;
        const double baseline = sum / static_cast<double>(kBaselineSamples);
        profiles.hBase.fill_integer(ch, baseline);
        stats.baselineSamples[ch].add_group(window, kBaselineSamples, baseline);
        stats.frameBaselines[ch].add(baseline);

        int peakIdx = config.firstPeak;
        std::int32_t peakVal = frame.at(ch, peakIdx);
        for (int offset = -config.peakWindow; offset <= config.peakWindow; ++offset) {
            const int i = config.firstPeak + offset;
            if (frame.at(ch, i) > peakVal) {
                peakIdx = i;
                peakVal = frame.at(ch, i);
            }
        }
        stats.peakIndex[ch].add(peakIdx);

        Profile& peaks = profiles.hPeaks[ch];
        Profile& max = profiles.hMax[ch];
        for (int s = config.firstStep; s < config.nSteps; ++s) {
            const double sample = frame.at(ch, peakIdx + kSpacing * s);
            peaks.fill_integer(s, sample - baseline);
            max.fill_integer(s, sample);
        }
        const int extra = peakIdx + kSpacing * config.nSteps + kExtraOffset;
        if (extra < nSamples) {
            const double sample = frame.at(ch, extra);
            peaks.fill_integer(config.nSteps, sample - baseline);
            max.fill_integer(config.nSteps, sample);
        }
    }
}

}  // namespace ampgain
