// The steps of one frame added for all channels at once with AVX-512 or AVX2,
// for StepAccumulator: each in a file compiled for its instruction set, called
// only when the CPU has it and the rows it reads hold plain values.
#pragma once

#include <cstdint>

#include "base/constants.h"

namespace ampgain {

// Sums of the values filled into one bin of every channel's profile.
struct StepSums {
    alignas(64) double n[kNChan] = {};
    alignas(64) double s[kNChan] = {};
    alignas(64) double q[kNChan] = {};
};

// For s from firstStep to nSteps - 1: x = samples[(peakIdx[ch] + kSpacing * s) *
// kNChan + ch] converted to double; adds x - baseline[ch] to peaks[s] and x to
// max[s], with the operations of one fill each.
void add_steps_avx512(const std::int32_t* samples, const std::int32_t* peakIdx,
                      const double* baseline, int firstStep, int nSteps, StepSums* peaks,
                      StepSums* max);
void add_steps_avx2(const std::int32_t* samples, const std::int32_t* peakIdx,
                    const double* baseline, int firstStep, int nSteps, StepSums* peaks,
                    StepSums* max);

}  // namespace ampgain
