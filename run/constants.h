// Detector configurations and every fixed value of the calibration.
#pragma once

#include <cstdint>
#include <span>

namespace ampgain {

inline constexpr int kNChan = 32;
inline constexpr int kMaxLineLength = 100000;  // line buffer size, terminating NUL included
inline constexpr int kFirstPed = 3;
inline constexpr int kLastPed = 12;
inline constexpr int kSpacing = 14;
inline constexpr int kMaxSample = 300;
inline constexpr int kMinZeroSamples = 12;
inline constexpr int kMinZerosLine = 8;
inline constexpr int kMaxPeakVal = 1000;
inline constexpr int kLimit = 5;
inline constexpr double kPrecisionfC = 0.1;
inline constexpr double kScaleFactor = 0.38676;
inline constexpr double kScaleFactorOxel = 0.25784;
inline constexpr double kScaleFactorADC = 2.15;
inline constexpr int kNSteps = 13;
inline constexpr int kNStepsOxel = 12;

inline constexpr double kmVSteps[kNSteps] = {
    179.9316, 170.0439, 157.5928, 150.0244, 140.0146, 130.0049, 119.9951,
    109.9854, 90.08789, 69.94629, 50.04883, 30.0293,  9.887695,
};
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
inline constexpr double kFitStartSlope = 20.0;
inline constexpr double kFitStartOffset = 0.0;
inline constexpr int kMaxSteps = kNSteps;

struct DetectorConfig {
    const char* label;
    int firstPeak;
    int minSamples;
    int peakWindow;
    int nSteps;
    int firstStep;
    int fitMin;
    int fitMax;
    std::span<const double> mVSteps;
    double chargeScale;
};

inline constexpr int kTpc = 0;
inline constexpr int kOxel = 1;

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
