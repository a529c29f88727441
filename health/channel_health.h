// Channel health beside the gain, from the same run: pedestal, noise and
// equivalent noise charge, pedestal drift, residuals of the gain fit and the
// integral nonlinearity, pulse timing, the gain error that the amplitudes
// alone would give and, with the run's frame spreads, the statistical gain
// error, the chi-square and pulls on that scale, the common-mode noise and
// each channel's noise without it. Derived from a calibration; nothing is
// read again.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "base/constants.h"
#include "base/qa_defaults.h"
#include "driver/calibration.h"
#include "health/frame_spread.h"

namespace ampgain::health {

inline constexpr double kElectronsPerFc = 6241.509;

// A channel is noisy when its noise is above kNoisyFactor x the chip median
// and above kNoisyMinAdc ADC counts.
inline constexpr double kNoisyFactor = kQaDefaults.maxNoiseOverMedian;
inline constexpr double kNoisyMinAdc = kQaDefaults.noiseOverMedianAboveAdc;
// Pulse timing is off when the mean step-0 peak index lies more than this many
// samples from the chip median.
inline constexpr double kTimingOffSamples = kQaDefaults.maxPeakTimeOffsetSamples;
// A channel is nonlinear when its INL is above this, in %.
inline constexpr double kNonlinearInlPercent = kQaDefaults.maxInlPercent;
// The chip's common-mode noise is high when it is above this fraction of the
// median incoherent noise (it then adds 12 % or more to every channel's noise).
inline constexpr double kCommonModeFraction = 0.5;

// One point of a gain curve, in the curve's order (the origin first).
struct CurvePoint {
    std::optional<int> step;  // none for the origin
    bool measured = false;    // false for the origin and steps below firstStep
    bool inFitRange = false;
    std::optional<double> residualMv;  // y - (p0 + p1 x): measured points of fitted channels
    // With the frame spreads: the statistical error of the amplitude (mV), and
    // the residual over its own statistical error, sqrt(error^2 -+ the fitted
    // line's variance there), minus inside the fit range, plus outside.
    std::optional<double> amplitudeErrorStatistical;
    std::optional<double> pull;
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
    // With the frame spreads: the gain's error from the run's frames (a
    // jackknife over blocks of frames, mV/fC), the chi-square of the fit's
    // residuals over the amplitudes' statistical errors (its ndf is the
    // fit's), and the noise without the chip's common mode.
    std::optional<double> gainErrorStatistical;
    std::optional<double> chi2Statistical;
    std::optional<double> noiseIncoherentAdc;
    std::optional<double> noiseIncoherentMv;
    std::optional<double> noiseIncoherentElectrons;  // as the ENC, from the incoherent noise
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
    // With the frame spreads: the RMS of the part of the baseline samples'
    // deviations common to all channels, and the median incoherent noise.
    std::optional<double> commonModeNoiseAdc;
    std::optional<double> commonModeNoiseMv;
    std::optional<double> medianNoiseIncoherentAdc;
    bool commonModeHigh = false;
};

// `compared` marks the channels that are fitted and show a pulse: only they
// enter the timing and ENC medians and can be flagged as mistimed or
// nonlinear. Noise is judged on every channel with data. `spreads`, the
// frame spreads of the same run, gives what needs the frames again.
ChipHealth assess_health(const Calibration& cal, const std::array<bool, kNChan>& compared,
                         const FrameSpreads* spreads = nullptr);

// The jackknife over the spreads' blocks of frames of channel ch's gain: the
// gain curve and its fit made again without each block. None for a channel
// that is not fitted, with fewer than two blocks or a replicate without a fit.
std::optional<double> jackknife_gain_error(const Calibration& cal, int ch,
                                           const FrameSpreads& spreads);

}  // namespace ampgain::health
