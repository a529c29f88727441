// Every fixed value of the calibration that all detector configurations
// share (their own values: base/detector.h).
#pragma once

#include <cstdint>

namespace ampgain {

// Channels of the chip: fields per input line and per-channel arrays.
inline constexpr int kNChan = 32;
// Line buffer size, terminating NUL included: a line this long stops the reading.
inline constexpr int kMaxLineLength = 100000;
// First sample of the baseline window, counted from the frame's start or end
// (the configuration's BaselineFrom).
inline constexpr int kFirstPed = 3;
// Last sample of the baseline window, included.
inline constexpr int kLastPed = 12;
// Samples between consecutive test pulses.
inline constexpr int kSpacing = 14;
// Samples per channel a frame holds at most.
inline constexpr int kMaxSample = 300;
// A data line after more than this many consecutive zero lines starts a new frame.
inline constexpr int kMinZeroSamples = 12;
// A line with more than this many low values is a zero line.
inline constexpr int kMinZerosLine = 8;
// ADC saturation: a step whose mean raw peak reaches this is left out of the gain curve.
inline constexpr int kMaxPeakVal = 1000;
// Charge error in fC of every gain-curve point.
inline constexpr double kPrecisionfC = 0.1;
// mV per ADC count, for amplitudes and their errors.
inline constexpr double kScaleFactorADC = 2.15;

// A value at or below this counts as low when a line is classified.
inline constexpr std::int32_t kLowValue = 39;
// A channel's gain curve gets points only if its hPeaks holds more entries than this.
inline constexpr double kMinPeakEntries = 1.0;
// Offset, after step 0's peak, of the extra sample that follows the last step.
inline constexpr int kExtraOffset = 7;

// Samples of the baseline window.
inline constexpr int kBaselineSamples = kLastPed - kFirstPed + 1;

}  // namespace ampgain
