// The QA thresholds of the report's flags, and of a verdict whose limits do
// not set them. The shipped limits file (acceptance/limits.toml) writes the
// same values for every configuration; a test reads the file and compares it
// with this table, so that a change of one without the other fails.
#pragma once

namespace ampgain {

struct QaThresholds {
    double minPulseMv;                 // min_pulse_mv: a gain curve below shows no pulse
    double maxChi2PerNdf;              // max_chi2_per_ndf
    double maxMedianDeviationSigmas;   // max_median_deviation_sigmas, in robust sigma...
    double minRobustSigmaPercent;      // min_robust_sigma_percent: ...at least this % of the median
    double maxMedianDeviationPercent;  // max_median_deviation_percent
    double maxNoiseOverMedian;         // max_noise_over_median...
    double noiseOverMedianAboveAdc;    // noise_over_median_above_adc: ...above this noise
    double maxPeakTimeOffsetSamples;   // max_peak_time_offset_samples
    double maxInlPercent;              // max_inl_percent
};

inline constexpr QaThresholds kQaDefaults{
    .minPulseMv = 20.0,
    .maxChi2PerNdf = 4.0,
    .maxMedianDeviationSigmas = 5.0,
    .minRobustSigmaPercent = 1.0,
    .maxMedianDeviationPercent = 20.0,
    .maxNoiseOverMedian = 1.5,
    .noiseOverMedianAboveAdc = 0.5,
    .maxPeakTimeOffsetSamples = 2.0,
    .maxInlPercent = 1.0,
};

}  // namespace ampgain
