/*
 * Adds one frame's samples to per-step sums, sixteen channels per gather. The gathered integers
 * are split into two halves of eight doubles, since a register holds half as many doubles as
 * integers.
 */
#include <immintrin.h>

#include "waveform/step_kernel.h"

namespace ampgain {
namespace {

inline void add_fill(StepSums& t, int c, __m512d y) {
    _mm512_storeu_pd(t.n + c, _mm512_add_pd(_mm512_loadu_pd(t.n + c), _mm512_set1_pd(1.0)));
    _mm512_storeu_pd(t.s + c, _mm512_add_pd(_mm512_loadu_pd(t.s + c), y));
    _mm512_storeu_pd(t.q + c, _mm512_add_pd(_mm512_loadu_pd(t.q + c), _mm512_mul_pd(y, y)));
}

}  // namespace

// The caller must ensure that every row from firstStep to nSteps - 1 lies inside the samples, as
// no index is checked here. An empty step range leaves the sums unchanged.
void add_steps_avx512(const std::int32_t* samples, const std::int32_t* peakIdx,
                      const double* baseline, int firstStep, int nSteps, StepSums* peaks,
                      StepSums* max) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int h = 0; h < kNChan; h += 16) {
        const __m512i peak = _mm512_loadu_si512(peakIdx + h);
        const __m512i channel = _mm512_add_epi32(lane, _mm512_set1_epi32(h));
        for (int s = firstStep; s < nSteps; ++s) {
            const __m512i row = _mm512_add_epi32(peak, _mm512_set1_epi32(kSpacing * s));
            // These are element indices, which the gather scales by 4 bytes: row 12, channel 20
            // gives 404, byte offset 1616.
            const __m512i index =
                _mm512_add_epi32(_mm512_slli_epi32(row, 5), channel);  // row * kNChan + ch
            const __m512i v = _mm512_i32gather_epi32(index, samples, 4);
            const __m512d x[2] = {_mm512_cvtepi32_pd(_mm512_castsi512_si256(v)),
                                  _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1))};
            for (int j = 0; j < 2; ++j) {
                const int c = h + 8 * j;
                // Only the peaks profile has the baseline subtracted; max takes the raw value.
                add_fill(peaks[s], c, _mm512_sub_pd(x[j], _mm512_loadu_pd(baseline + c)));
                add_fill(max[s], c, x[j]);
            }
        }
    }
}

}  // namespace ampgain
