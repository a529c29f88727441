// Channel health beside the gain, from the same run: pedestal, noise and
// equivalent noise charge, pedestal drift, residuals of the gain fit and the
// integral nonlinearity, pulse timing, and the gain error that the amplitudes
// alone would give. Derived from a calibration; nothing is read again.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "base/constants.h"
#include "driver/calibration.h"

namespace ampgain::health {

inline constexpr double kElectronsPerFc = 6241.509;

// A channel is noisy when its noise is above kNoisyFactor x the chip median
// and above kNoisyMinAdc ADC counts.
inline constexpr double kNoisyFactor = 1.5;
inline constexpr double kNoisyMinAdc = 0.5;
// Pulse timing is off when the mean step-0 peak index lies more than this many
// samples from the chip median.
inline constexpr double kTimingOffSamples = 2.0;
// A channel is nonlinear when its INL is above this, in %.
inline constexpr double kNonlinearInlPercent = 1.0;

// One point of a gain curve, in the curve's order (the origin first).
struct CurvePoint {
    std::optional<int> step;  // none for the origin
    bool measured = false;    // false for the origin and steps below firstStep
    bool inFitRange = false;
    std::optional<double> residualMv;  // y - (p0 + p1 x): measured points of fitted channels
    std::optional<double> pull;        // residual / effective-variance error
};

struct ChannelHealth {
    bool hasData = false;  // at least one frame analysed
    double pedestalAdc = 0.0;
    double pedestalMv = 0.0;
    std::optional<double> noiseAdc;
    std::optional<double> noiseMv;
    std::optional<double> pedestalDriftAdc;  // sample deviation of frame baselines, 2+ frames
    std::optional<double> encElectrons;      // channels with a positive gain, or no noise
    std::optional<double> inlPercent;        // fitted channels
    std::optional<double> peakTimeMean;      // sample index of the step-0 peak
    std::optional<double> peakTimeRms;
    std::optional<double> gainErrorAmplitudeOnly;  // mV/fC, the fit without charge errors
    std::vector<CurvePoint> points;
    bool noisy = false;
    bool timingOff = false;
    bool nonlinear = false;
};

struct ChipHealth {
    std::array<ChannelHealth, kNChan> channels;
    // Medians over the channels with data (pedestal, noise) or over the
    // channels compared (timing, ENC); none when there are no such channels.
    std::optional<double> medianPedestalAdc;
    std::optional<double> medianNoiseAdc;
    std::optional<double> medianNoiseMv;
    std::optional<double> medianEncElectrons;
    std::optional<double> medianPeakTime;
};

// `compared` marks the channels that are fitted and show a pulse: only they
// enter the timing and ENC medians and can be flagged as mistimed or
// nonlinear. Noise is judged on every channel with data.
ChipHealth assess_health(const Calibration& cal, const std::array<bool, kNChan>& compared);

}  // namespace ampgain::health
