/*
 * Measures frames into per-step and per-channel profiles in two ways that must agree. The free
 * analyse_frame takes one channel at a time and fills the profiles directly, while StepAccumulator
 * works on all channels side by side, keeps plain sums and hands them over in add_to. Both take
 * the baseline first, then the peak near firstPeak, then the steps counted from that peak, because
 * later stages use the earlier results. A change to the arithmetic or its order in one has to be
 * made in the other. Profiles must be booked before either way writes to them.
 */
#include "waveform/step_profiles.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace ampgain {

void book_profiles(int nSteps, StepProfiles& profiles) {
    char name[64];
    char title[64];
    // Bins are one wide and centred on whole numbers, so step s falls in bin s + 1, which add_to
    // relies on. With nSteps 10 there are 11 bins ending at 10.5.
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

int first_peak_index(const FrameBuffer& frame, const DetectorConfig& config, int ch) {
    int peakIdx = config.firstPeak;
    std::int32_t peakVal = frame.at(ch, peakIdx);
    for (int offset = -config.peakWindow; offset <= config.peakWindow; ++offset) {
        const int i = config.firstPeak + offset;
        // Strictly higher, so a tie keeps the earlier choice. With firstPeak 50, peakWindow 2 and
        // samples 48 to 52 of 700, 710, 700, 710, 690, the search starts at 50, moves to 49 and
        // stays there when 51 is equal.
        if (frame.at(ch, i) > peakVal) {
            peakIdx = i;
            peakVal = frame.at(ch, i);
        }
    }
    return peakIdx;
}

double frame_baseline(const FrameBuffer& frame, int nSamples, const DetectorConfig& config,
                      int ch) {
    double sum = 0.0;
    // Must pick the same samples and divide in the same way as analyse_frame, which repeats this
    // sum because it also needs the single values.
    for (int k = 0; k < kBaselineSamples; ++k)
        sum += frame.at(ch, baseline_sample(config, nSamples, k));
    return sum / static_cast<double>(kBaselineSamples);
}

void analyse_frame(const FrameBuffer& frame, int nSamples, const DetectorConfig& config,
                   StepProfiles& profiles, FrameStats& stats) {
    // The step loop below doesn't compare its indices with nSamples; just the extra point is
    // compared. The assert is gone when NDEBUG is defined, so callers have to keep to the range
    // themselves.
    assert(nSamples > config.minSamples && nSamples <= kMaxSample);
    for (int ch = 0; ch < kNChan; ++ch) {
        std::int32_t window[kBaselineSamples];
        for (int k = 0; k < kBaselineSamples; ++k)
            window[k] = frame.at(ch, baseline_sample(config, nSamples, k));
        // The samples are integers: the sum is exact in any order.
        double sum = 0.0;
        for (const std::int32_t v : window)
            sum += v;
        const double baseline = sum / static_cast<double>(kBaselineSamples);
        profiles.hBase.fill_integer(ch, baseline);
        stats.baselineSamples[ch].add_group(window, kBaselineSamples, baseline);
        stats.frameBaselines[ch].add(baseline);

        const int peakIdx = first_peak_index(frame, config, ch);
        stats.peakIndex[ch].add(peakIdx);

        Profile& peaks = profiles.hPeaks[ch];
        Profile& max = profiles.hMax[ch];
        // Steps before firstStep are never filled, so their bins stay empty.
        for (int s = config.firstStep; s < config.nSteps; ++s) {
            const double sample = frame.at(ch, peakIdx + kSpacing * s);
            peaks.fill_integer(s, sample - baseline);
            max.fill_integer(s, sample);
        }
        const int extra = peakIdx + kSpacing * config.nSteps + kExtraOffset;
        // The extra point can lie past the end of a short frame, so its bin may hold fewer entries
        // than those of the steps. If it came out at index 257, a frame of 257 samples would skip
        // it and one of 258 would take it.
        if (extra < nSamples) {
            const double sample = frame.at(ch, extra);
            peaks.fill_integer(config.nSteps, sample - baseline);
            max.fill_integer(config.nSteps, sample);
        }
    }
}

namespace {

// One fill of every channel's bin: y[ch] into t.
inline void add_all(double* n, double* sums, double* squares, const double* y) {
    for (int ch = 0; ch < kNChan; ++ch) {
        n[ch] += 1.0;
        sums[ch] += y[ch];
        squares[ch] += y[ch] * y[ch];
    }
}

// Row i of the frame, all channels.
inline void row_values(const FrameBuffer& frame, int i, std::int32_t* out) {
    const auto& row = frame.samples[static_cast<std::size_t>(i)];
    // The flag belongs to the row, so its channels are either all unpacked or all copied.
    if (frame.packed[static_cast<std::size_t>(i)]) {
        for (int ch = 0; ch < kNChan; ++ch)
            out[ch] = unpack_digits(static_cast<std::uint32_t>(row[ch]));
    } else {
        for (int ch = 0; ch < kNChan; ++ch)
            out[ch] = row[ch];
    }
}

}  // namespace

// Keeps a reference to config, so the caller's object must outlive the accumulator. A path this
// CPU lacks becomes Sse2, which makes analyse_frame use the plain step loop.
StepAccumulator::StepAccumulator(const DetectorConfig& config, ReaderPath path)
    : path_(reader_path_supported(path) ? path : ReaderPath::Sse2), config_(config) {
    // The arrays have kMaxSteps + 1 entries, and the extra point uses index nSteps.
    assert(config.nSteps <= kMaxSteps);
}

void StepAccumulator::analyse_frame(const FrameBuffer& frame, int nSamples, FrameStats& stats) {
    assert(nSamples > config_.minSamples && nSamples <= kMaxSample);
    std::int32_t window[kBaselineSamples][kNChan];
    // 64 bits wide, since samples are full 32-bit values and a few large ones would overflow a
    // 32-bit sum.
    std::int64_t sum[kNChan] = {};
    for (int k = 0; k < kBaselineSamples; ++k) {
        row_values(frame, baseline_sample(config_, nSamples, k), window[k]);
        for (int ch = 0; ch < kNChan; ++ch)
            sum[ch] += window[k][ch];
    }
    // The samples are integers: their sum is exact, as analyse_frame's in doubles.
    double baseline[kNChan];
    for (int ch = 0; ch < kNChan; ++ch)
        baseline[ch] = static_cast<double>(sum[ch]) / static_cast<double>(kBaselineSamples);
    add_all(base_.n, base_.s, base_.q, baseline);

    std::int32_t peakIdx[kNChan];
    std::int32_t peakVal[kNChan];
    row_values(frame, config_.firstPeak, peakVal);
    for (int ch = 0; ch < kNChan; ++ch)
        peakIdx[ch] = config_.firstPeak;
    for (int offset = -config_.peakWindow; offset <= config_.peakWindow; ++offset) {
        const int i = config_.firstPeak + offset;
        std::int32_t v[kNChan];
        row_values(frame, i, v);
        for (int ch = 0; ch < kNChan; ++ch) {
            // Held in a variable because peakVal is overwritten before peakIdx is chosen from the
            // same comparison.
            const bool higher = v[ch] > peakVal[ch];
            peakVal[ch] = higher ? v[ch] : peakVal[ch];
            peakIdx[ch] = higher ? i : peakIdx[ch];
        }
    }

    // Each channel's squared deviations in sample order, all channels side by side.
    double squares[kNChan] = {};
    // Unlike the integer sums these squares can round, so another order of k could change the last
    // bits.
    for (int k = 0; k < kBaselineSamples; ++k) {
        for (int ch = 0; ch < kNChan; ++ch) {
            const double d = static_cast<double>(window[k][ch]) - baseline[ch];
            squares[ch] += d * d;
        }
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        stats.baselineSamples[ch].add_group_sums(sum[ch], kBaselineSamples, squares[ch]);
        stats.frameBaselines[ch].add(baseline[ch]);
        stats.peakIndex[ch].add(peakIdx[ch]);
    }

    // Rows kept packed (the sse2 path's) are read one by one.
    const bool vector =
        path_ != ReaderPath::Sse2 &&
        std::memchr(frame.packed.data(), 1, static_cast<std::size_t>(nSamples)) == nullptr;
#if defined(AMPGAIN_X86_KERNELS)
    // The kernels get the rows' storage without the packed flags, so one packed row within
    // nSamples sends the whole frame to the loop below. They add the steps up to nSteps; the extra
    // point is added further down in both cases.
    if (vector) {
        (path_ == ReaderPath::Avx512 ? add_steps_avx512 : add_steps_avx2)(
            frame.samples[0].data(), peakIdx, baseline, config_.firstStep, config_.nSteps,
            peaks_.data(), max_.data());
    }
#endif
    // Starts at nSteps when vector is set, so the body doesn't run and no step is added twice.
    for (int s = vector ? config_.nSteps : config_.firstStep; s < config_.nSteps; ++s) {
        double sample[kNChan];
        double amplitude[kNChan];
        for (int ch = 0; ch < kNChan; ++ch) {
            // Channels have their own peaks, so one step reads different rows and row_values can't
            // be used.
            sample[ch] = frame.at(ch, peakIdx[ch] + kSpacing * s);
            amplitude[ch] = sample[ch] - baseline[ch];
        }
        Sums& p = peaks_[static_cast<std::size_t>(s)];
        Sums& m = max_[static_cast<std::size_t>(s)];
        add_all(p.n, p.s, p.q, amplitude);
        add_all(m.n, m.s, m.q, sample);
    }
    Sums& p = peaks_[static_cast<std::size_t>(config_.nSteps)];
    Sums& m = max_[static_cast<std::size_t>(config_.nSteps)];
    for (int ch = 0; ch < kNChan; ++ch) {
        const int extra = peakIdx[ch] + kSpacing * config_.nSteps + kExtraOffset;
        // Tested per channel, as peaks at 50 and 54 put the extra point at different indices and
        // just one may lie inside the frame.
        if (extra < nSamples) {
            const double sample = frame.at(ch, extra);
            const double amplitude = sample - baseline[ch];
            p.n[ch] += 1.0;
            p.s[ch] += amplitude;
            p.q[ch] += amplitude * amplitude;
            m.n[ch] += 1.0;
            m.s[ch] += sample;
            m.q[ch] += sample * sample;
        }
    }
}

// The sums aren't cleared here, so a second call would pass on the same frames again. Bin numbers
// start at 1, hence ch + 1 and s + 1.
void StepAccumulator::add_to(StepProfiles& profiles) const {
    for (int ch = 0; ch < kNChan; ++ch) {
        profiles.hBase.add_bin_sums(ch + 1, base_.n[ch], base_.s[ch], base_.q[ch]);
        for (int s = 0; s <= config_.nSteps; ++s) {
            const Sums& p = peaks_[static_cast<std::size_t>(s)];
            const Sums& m = max_[static_cast<std::size_t>(s)];
            // Skips the steps before firstStep and an extra point that no frame reached. Peaks and
            // maxima are filled in pairs, so one count speaks for both.
            if (p.n[ch] == 0.0) continue;
            profiles.hPeaks[ch].add_bin_sums(s + 1, p.n[ch], p.s[ch], p.q[ch]);
            profiles.hMax[ch].add_bin_sums(s + 1, m.n[ch], m.s[ch], m.q[ch]);
        }
    }
}

}  // namespace ampgain
