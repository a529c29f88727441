/*
 * Adds one frame's samples to per-step sums, eight channels at a time. Each channel has its own
 * peak row, so values are gathered from different rows, widened to double and added to both
 * profiles.
 */
#include <immintrin.h>

#include "waveform/step_kernel.h"

namespace ampgain {
namespace {

// The aligned loads and stores need c to be a multiple of 4, which the 64-byte alignment of the
// StepSums arrays then satisfies.
inline void add_fill(StepSums& t, int c, __m256d y) {
    _mm256_store_pd(t.n + c, _mm256_add_pd(_mm256_load_pd(t.n + c), _mm256_set1_pd(1.0)));
    _mm256_store_pd(t.s + c, _mm256_add_pd(_mm256_load_pd(t.s + c), y));
    _mm256_store_pd(t.q + c, _mm256_add_pd(_mm256_load_pd(t.q + c), _mm256_mul_pd(y, y)));
}

}  // namespace

void add_steps_avx2(const std::int32_t* samples, const std::int32_t* peakIdx,
                    const double* baseline, int firstStep, int nSteps, StepSums* peaks,
                    StepSums* max) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int h = 0; h < kNChan; h += 8) {
        const __m256i peak = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(peakIdx + h));
        const __m256i channel = _mm256_add_epi32(lane, _mm256_set1_epi32(h));
        for (int s = firstStep; s < nSteps; ++s) {
            const __m256i row = _mm256_add_epi32(peak, _mm256_set1_epi32(kSpacing * s));
            // The shift by 5 is valid only while kNChan is 32: row 10, channel 3 gives 323.
            const __m256i index =
                _mm256_add_epi32(_mm256_slli_epi32(row, 5), channel);  // row * kNChan + ch
            const __m256i v =
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(samples), index, 4);
            const __m256d x[2] = {_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)),
                                  _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))};
            for (int j = 0; j < 2; ++j) {
                // For h = 8 and j = 1, c is 12, covering channels 12 to 15.
                const int c = h + 4 * j;
                add_fill(peaks[s], c, _mm256_sub_pd(x[j], _mm256_loadu_pd(baseline + c)));
                add_fill(max[s], c, x[j]);
            }
        }
    }
}

}  // namespace ampgain
