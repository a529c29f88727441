// Detector configurations and every fixed value of the calibration.
#pragma once

#include <cstdint>
#include <span>

namespace ampgain {

// Channels of the chip: fields per input line and per-channel arrays.
inline constexpr int kNChan = 32;
// Line buffer size, terminating NUL included: a line this long stops the reading.
inline constexpr int kMaxLineLength = 100000;
// First sample of the baseline window, from the frame's start ("TPC") or end ("Oxel").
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
// Half-width of the first pulse's peak search in "TPC".
inline constexpr int kLimit = 5;
// Charge error in fC of every gain-curve point.
inline constexpr double kPrecisionfC = 0.1;
// Injected charge in fC per mV of pulse amplitude, "TPC".
inline constexpr double kScaleFactor = 0.38676;
// Injected charge in fC per mV of pulse amplitude, "Oxel".
inline constexpr double kScaleFactorOxel = 0.25784;
// mV per ADC count, for amplitudes and their errors.
inline constexpr double kScaleFactorADC = 2.15;
// Test-pulse steps per frame, "TPC".
inline constexpr int kNSteps = 13;
// Test-pulse steps per frame, "Oxel".
inline constexpr int kNStepsOxel = 12;

// Injected pulse amplitude of each step in mV, largest first, "TPC".
inline constexpr double kmVSteps[kNSteps] = {
    179.9316, 170.0439, 157.5928, 150.0244, 140.0146, 130.0049, 119.9951,
    109.9854, 90.08789, 69.94629, 50.04883, 30.0293,  9.887695,
};
// The same for "Oxel".
inline constexpr double kmVStepsOxel[kNStepsOxel] = {
    629.5776, 595.0928, 560.3027, 524.5972, 490.1123, 455.0171,
    419.9219, 384.8267, 315.5518, 244.751,  175.1709, 105.5908,
};

// A value at or below this counts as low when a line is classified.
inline constexpr std::int32_t kLowValue = 39;
// A channel's gain curve gets points only if its hPeaks holds more entries than this.
inline constexpr double kMinPeakEntries = 1.0;
// Offset, after step 0's peak, of the extra sample that follows the last step.
inline constexpr int kExtraOffset = 7;

struct DetectorConfig {
    const char* label;  // printed in the configuration console line
    int firstPeak;      // nominal sample of the first pulse's peak
    int minSamples;     // a frame is analysed only with more samples than this
    int peakWindow;     // half-width of the peak search around firstPeak
    int nSteps;         // test-pulse steps per frame
    int firstStep;      // steps below this are not filled into the profiles
    int fitMin;         // fit range in fC, both ends included
    int fitMax;
    std::span<const double> mVSteps;  // injected amplitude of each step, mV
    double chargeScale;               // fC per mV of pulse amplitude
};

// The values of idetConfig.
inline constexpr int kTpc = 0;
inline constexpr int kOxel = 1;

// The two configurations, indexed by idetConfig.
inline constexpr DetectorConfig kDetectorConfigs[2] = {
    {"TPC", 39, 225, kLimit, kNSteps, 0, 1, 99, kmVSteps, kScaleFactor},
    {"Oxel", 25, 200, 10, kNStepsOxel, 2, 1, 150, kmVStepsOxel, kScaleFactorOxel},
};

// Index of the configuration a tag selects: "Oxel" when the tag contains "4mV"
// (case-sensitive, anywhere), "TPC" otherwise.
int choose_config(const char* tag);

inline const DetectorConfig& detector_config(int idetConfig) {
    return kDetectorConfigs[idetConfig == kOxel ? kOxel : kTpc];
}

}  // namespace ampgain
