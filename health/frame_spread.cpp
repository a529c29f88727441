/*
 * Takes the frames of a run one at a time and keeps only running sums, from which the spread of
 * the amplitudes and the shared and separate parts of the baseline noise can be worked out at any
 * point. Each frame passes once through analyse_frame, which feeds the block sums, the per-step
 * deviations and the baseline squares. step_variance and common_mode then only read those sums and
 * correct them for having been taken about means of the same data.
 */
#include "health/frame_spread.h"

#include <cassert>
#include <cmath>

#include "waveform/step_profiles.h"

namespace ampgain::health {

FrameSpreads::FrameSpreads(int idetConfig) : idetConfig_(idetConfig) {
    blocks_.reserve(kMaxBlocks);
}

void FrameSpreads::analyse_frame(const FrameBuffer& frame, int nSamples) {
    const DetectorConfig& config = detector_config(idetConfig_);
    assert(nSamples > config.minSamples && nSamples <= kMaxSample);
    // A block is opened only when a frame arrives for it, so the last one is never empty, and a
    // merge happens only when all blocks are equally full.
    if (blocks_.empty() || blocks_.back().frames == blockFrames_) {
        if (static_cast<int>(blocks_.size()) == kMaxBlocks) {
            for (int i = 0; i < kMaxBlocks / 2; ++i) {
                FrameBlock& to = blocks_[static_cast<std::size_t>(i)];
                // Merging in place works because i never exceeds 2i: going upwards, a slot is
                // overwritten only after its own contents have been used.
                to = blocks_[static_cast<std::size_t>(2 * i)];
                const FrameBlock& from = blocks_[static_cast<std::size_t>(2 * i + 1)];
                to.frames += from.frames;
                for (int ch = 0; ch < kNChan; ++ch) {
                    for (int s = 0; s < kMaxSteps; ++s) {
                        to.sum[ch][s] += from.sum[ch][s];
                        to.squares[ch][s] += from.squares[ch][s];
                    }
                }
            }
            blocks_.resize(kMaxBlocks / 2);
            blockFrames_ *= 2;
        }
        blocks_.emplace_back();
    }
    FrameBlock& block = blocks_.back();
    ++block.frames;

    double deviation[kBaselineSamples][kNChan];
    for (int ch = 0; ch < kNChan; ++ch) {
        const double baseline = frame_baseline(frame, nSamples, config, ch);
        for (int k = 0; k < kBaselineSamples; ++k) {
            deviation[k][ch] = frame.at(ch, baseline_sample(config, nSamples, k)) - baseline;
        }

        const int peakIdx = first_peak_index(frame, config, ch);
        double amplitude[kMaxSteps];
        double mean = 0.0;
        for (int s = config.firstStep; s < config.nSteps; ++s) {
            amplitude[s] = frame.at(ch, peakIdx + kSpacing * s) - baseline;
            mean += amplitude[s];
        }
        mean /= config.nSteps - config.firstStep;
        for (int s = config.firstStep; s < config.nSteps; ++s) {
            // The shift is fixed by the first frame and shared by all blocks, so merged sums stay
            // consistent; subtracting it keeps the squares small and limits rounding loss.
            if (frames_ == 0) shift_[ch][s] = amplitude[s];
            const double a = amplitude[s] - shift_[ch][s];
            block.sum[ch][s] += a;
            block.squares[ch][s] += a * a;
            deviation_[ch][s].add(amplitude[s] - mean);
        }
    }

    for (int k = 0; k < kBaselineSamples; ++k) {
        double common = 0.0;
        for (int ch = 0; ch < kNChan; ++ch)
            common += deviation[k][ch];
        common /= kNChan;
        commonSquares_ += common * common;
        for (int ch = 0; ch < kNChan; ++ch) {
            const double d = deviation[k][ch] - common;
            incoherentSquares_[ch] += d * d;
        }
    }
    // Counted last, since the test for the first frame above must hold for every channel.
    ++frames_;
}

std::optional<double> FrameSpreads::step_variance(int ch, int s) const {
    const DetectorConfig& config = detector_config(idetConfig_);
    const int n = config.nSteps - config.firstStep;
    // Three steps are the minimum because the factor 1 - 2/n is zero at n = 2.
    if (s < config.firstStep || s >= config.nSteps || n < 3 || frames_ < 2) return std::nullopt;
    // With independent step noises sigma_t, the deviation of step s from the
    // frame's mean over n steps has the variance
    //     V_s = sigma_s^2 (1 - 2/n) + sum_t sigma_t^2 / n^2,
    // so sum_t V_t = (n - 1)/n sum_t sigma_t^2, and sigma_s^2 follows.
    const auto variance = [this, ch](int t) {
        const double sd = deviation_[ch][t].sample_sd().value_or(0.0);
        return sd * sd;
    };
    double total = 0.0;
    for (int t = config.firstStep; t < config.nSteps; ++t)
        total += variance(t);
    const double nn = n;
    total *= nn / (nn - 1.0);
    // With 13 steps of unit variance each V is 12/13 and the scaled total 13, so this gives (12/13
    // - 1/13) / (11/13) = 1.
    return (variance(s) - total / (nn * nn)) / (1.0 - 2.0 / nn);
}

CommonModeNoise FrameSpreads::common_mode() const {
    CommonModeNoise out;
    if (frames_ == 0) return out;
    // Per baseline sample, common part c and channel deviations e about their
    // frame means: the mean over the N channels carries sum e^2 / N^2 of the
    // incoherent noise, each channel minus that mean e^2 (1 - 2/N) + sum e^2 / N^2.
    const double dof = static_cast<double>(frames_) * (kBaselineSamples - 1);
    const double n = kNChan;
    double sum = 0.0;
    for (int ch = 0; ch < kNChan; ++ch)
        sum += incoherentSquares_[ch] / dof;
    // The squares about the channel mean fall short by (n - 1)/n, which this undoes before the
    // leakage terms are subtracted.
    const double all = sum * n / (n - 1.0);
    for (int ch = 0; ch < kNChan; ++ch) {
        const double v = (incoherentSquares_[ch] / dof - all / (n * n)) / (1.0 - 2.0 / n);
        out.incoherentAdc[ch] = v > 0.0 ? std::sqrt(v) : 0.0;
    }
    // The subtraction can go below zero when little is shared; the clamp then reports 0 instead of
    // the square root of a negative number.
    const double common = commonSquares_ / dof - all / (n * n);
    out.commonAdc = common > 0.0 ? std::sqrt(common) : 0.0;
    return out;
}

}  // namespace ampgain::health
