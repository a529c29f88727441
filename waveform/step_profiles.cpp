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

void analyse_frame(const FrameBuffer& frame, int nSamples, int idetConfig,
                   const DetectorConfig& config, StepProfiles& profiles) {
    assert(nSamples > config.minSamples && nSamples <= kMaxSample);
    for (int ch = 0; ch < kNChan; ++ch) {
        double sum = 0.0;
        int count = 0;
        if (idetConfig == kTpc) {
            for (int i = kFirstPed; i <= kLastPed; ++i, ++count)
                sum += frame.at(ch, i);
        } else {
            for (int i = nSamples - kFirstPed; i >= nSamples - kLastPed; --i, ++count) {
                sum += frame.at(ch, i);
            }
        }
        const double baseline = sum / static_cast<double>(count);
        profiles.hBase.fill_integer(ch, baseline);

        int peakIdx = config.firstPeak;
        std::int32_t peakVal = frame.at(ch, peakIdx);
        for (int offset = -config.peakWindow; offset <= config.peakWindow; ++offset) {
            const int i = config.firstPeak + offset;
            if (frame.at(ch, i) > peakVal) {
                peakIdx = i;
                peakVal = frame.at(ch, i);
            }
        }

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
