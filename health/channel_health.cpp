#include "health/channel_health.h"

#include <algorithm>
#include <cmath>

#include "gain/gain_curves.h"
#include "numeric/line_fit.h"
#include "numeric/median.h"

namespace ampgain::health {
namespace {

std::optional<double> finite(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// The gain curve's points with their steps: after the origin, the steps from
// the last to the first, the saturated ones left out.
std::vector<CurvePoint> curve_points(const Calibration& cal, int ch, const DetectorConfig& config) {
    std::vector<CurvePoint> points;
    const int n = cal.curves.nPoints[ch];
    if (n == 0) return points;
    points.push_back({});
    for (int s = config.nSteps - 1; s >= 0 && static_cast<int>(points.size()) < n; --s) {
        if ((cal.curves.saturatedSteps[ch] >> s & 1u) != 0) continue;
        CurvePoint p;
        p.step = s;
        p.measured = s >= config.firstStep;
        points.push_back(p);
    }
    const auto graph = cal.curves.gainGraph[ch].points();
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].inFitRange = graph[i].x >= config.fitMin && graph[i].x <= config.fitMax;
    }
    return points;
}

void add_residuals(const Calibration& cal, int ch, ChannelHealth& h) {
    const LineFit& fit = cal.fits.channel[ch].fit;
    const auto graph = cal.curves.gainGraph[ch].points();
    double worst = 0.0;
    double largest = 0.0;
    for (std::size_t i = 0; i < h.points.size(); ++i) {
        CurvePoint& p = h.points[i];
        if (!p.measured) continue;
        const GraphPoint& g = graph[i];
        const double r = g.y - (fit.p0 + fit.p1 * g.x);
        p.residualMv = finite(r);
        if (!p.inFitRange) continue;
        worst = std::max(worst, std::fabs(r));
        largest = std::max(largest, g.y);
    }
    if (largest > 0.0) h.inlPercent = finite(100.0 * worst / largest);

    // The same fit with the charge errors left out.
    std::vector<GraphPoint> amplitudeOnly(graph.begin(), graph.end());
    for (GraphPoint& g : amplitudeOnly)
        g.ex = 0.0;
    const DetectorConfig& config = detector_config(cal.idetConfig);
    const LineFit a = fit_line(amplitudeOnly, static_cast<double>(config.fitMin),
                               static_cast<double>(config.fitMax));
    if (a.ok) h.gainErrorAmplitudeOnly = finite(a.e1);
}

// The amplitudes' statistical error, the chi-square of the residuals over it
// and the pulls. The error is the noise of one step's amplitude, each step's
// own estimate averaged over the steps in the fit (the noise does not depend
// on the pulse, and the average has the degrees of freedom of all of them, so
// that the chi-square follows its distribution even for a short run), over
// the square root of the frames. A pull's denominator is the residual's own
// error: the point's error less (in the fit range) or plus (outside it) the
// variance of the line there.
void add_statistical_residuals(const Calibration& cal, int ch, const FrameSpreads& spreads,
                               ChannelHealth& h) {
    const auto graph = cal.curves.gainGraph[ch].points();
    double variance = 0.0;
    int steps = 0;
    for (const CurvePoint& p : h.points) {
        if (!p.measured || !p.inFitRange) continue;
        const std::optional<double> v = spreads.step_variance(ch, *p.step);
        if (!v) return;
        variance += *v;
        ++steps;
    }
    if (steps == 0) return;
    variance /= steps;
    const double error =
        std::sqrt(std::fmax(variance, 0.0) / static_cast<double>(spreads.frames())) *
        kScaleFactorADC;
    for (CurvePoint& p : h.points) {
        if (p.measured) p.amplitudeErrorStatistical = error;
    }
    if (!(error > 0.0)) return;
    // With one error for all points the line's weights are equal.
    double n = 0.0, sx = 0.0, sxx = 0.0, chi2 = 0.0;
    for (std::size_t i = 0; i < h.points.size(); ++i) {
        const CurvePoint& p = h.points[i];
        if (!p.measured || !p.inFitRange) continue;
        n += 1.0;
        sx += graph[i].x;
        sxx += graph[i].x * graph[i].x;
        chi2 += *p.residualMv * *p.residualMv;
    }
    h.chi2Statistical = finite(chi2 / (error * error));
    const double spread = sxx - sx * sx / n;
    if (!(spread > 0.0)) return;
    for (std::size_t i = 0; i < h.points.size(); ++i) {
        CurvePoint& p = h.points[i];
        if (!p.residualMv) continue;
        const double d = graph[i].x - sx / n;
        const double line = 1.0 / n + d * d / spread;  // in units of error^2
        const double v = p.inFitRange ? 1.0 - line : 1.0 + line;
        if (v > 0.0) p.pull = finite(*p.residualMv / (error * std::sqrt(v)));
    }
}

// The common-mode noise of the chip, each channel's incoherent noise, its
// charge where the gain is positive, and the chip's flag.
void add_common_mode(const FrameSpreads& spreads, const Calibration& cal, ChipHealth& chip) {
    const CommonModeNoise cm = spreads.common_mode();
    chip.commonModeNoiseAdc = cm.commonAdc;
    if (cm.commonAdc) chip.commonModeNoiseMv = *cm.commonAdc * kScaleFactorADC;
    std::vector<double> incoherent;
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelHealth& h = chip.channels[ch];
        if (!h.hasData || !cm.incoherentAdc[ch]) continue;
        h.noiseIncoherentAdc = cm.incoherentAdc[ch];
        h.noiseIncoherentMv = *h.noiseIncoherentAdc * kScaleFactorADC;
        incoherent.push_back(*h.noiseIncoherentAdc);
        const ChannelGain& g = cal.fits.channel[ch];
        if (g.status != ChannelStatus::Fitted) continue;
        if (*h.noiseIncoherentMv == 0.0) {
            h.noiseIncoherentElectrons = 0.0;
        } else if (g.fit.p1 > 0.0) {
            h.noiseIncoherentElectrons = finite(*h.noiseIncoherentMv / g.fit.p1 * kElectronsPerFc);
        }
    }
    chip.medianNoiseIncoherentAdc = median(incoherent);
    chip.commonModeHigh =
        chip.commonModeNoiseAdc && chip.medianNoiseIncoherentAdc &&
        *chip.commonModeNoiseAdc > kCommonModeFraction * *chip.medianNoiseIncoherentAdc;
}

}  // namespace

std::optional<double> jackknife_gain_error(const Calibration& cal, int ch,
                                           const FrameSpreads& spreads) {
    const ChannelGain& gain = cal.fits.channel[ch];
    const auto& blocks = spreads.blocks();
    const std::size_t g = blocks.size();
    if (gain.status != ChannelStatus::Fitted || g < 2) return std::nullopt;
    const DetectorConfig& config = detector_config(cal.idetConfig);
    const std::vector<CurvePoint> points = curve_points(cal, ch, config);
    const auto graph = cal.curves.gainGraph[ch].points();
    std::array<double, kMaxSteps> sum{};
    std::array<double, kMaxSteps> squares{};
    for (const FrameBlock& b : blocks) {
        for (int s = 0; s < kMaxSteps; ++s) {
            sum[s] += b.sum[ch][s];
            squares[s] += b.squares[ch][s];
        }
    }
    const double n = static_cast<double>(spreads.frames());
    std::vector<GraphPoint> replicate(graph.begin(), graph.end());
    std::vector<double> theta(g);
    for (std::size_t j = 0; j < g; ++j) {
        const FrameBlock& b = blocks[j];
        const double left = n - static_cast<double>(b.frames);
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!points[i].measured) continue;
            const int s = *points[i].step;
            // As the profile's mean and error of the mean over the frames left.
            const double m = (sum[s] - b.sum[ch][s]) / left;
            const double q = (squares[s] - b.squares[ch][s]) / left;
            const double error = std::sqrt(std::fabs(q - m * m)) / std::sqrt(left);
            replicate[i].y = (spreads.shift(ch, s) + m) * kScaleFactorADC;
            replicate[i].ey = (0.1 + error) * kScaleFactorADC;
        }
        // A replicate leaves out a few frames: its minimum lies beside the gain's.
        const LineFit fit = fit_line_near(replicate, static_cast<double>(config.fitMin),
                                          static_cast<double>(config.fitMax), gain.fit.p1);
        if (!fit.ok) return std::nullopt;
        theta[j] = fit.p1;
    }
    // The delete-a-group jackknife for groups of unequal size m_j (only the
    // last block may be short): h_j = n / m_j, pseudo-values
    // h_j t - (h_j - 1) t_j about t_J = g t - sum (1 - m_j / n) t_j.
    const double t = gain.fit.p1;
    double tJ = static_cast<double>(g) * t;
    for (std::size_t j = 0; j < g; ++j)
        tJ -= (1.0 - static_cast<double>(blocks[j].frames) / n) * theta[j];
    double variance = 0.0;
    for (std::size_t j = 0; j < g; ++j) {
        const double hj = n / static_cast<double>(blocks[j].frames);
        const double pseudo = hj * t - (hj - 1.0) * theta[j];
        variance += (pseudo - tJ) * (pseudo - tJ) / (hj - 1.0);
    }
    return finite(std::sqrt(variance / static_cast<double>(g)));
}

ChipHealth assess_health(const Calibration& cal, const std::array<bool, kNChan>& compared,
                         const FrameSpreads* spreads) {
    const DetectorConfig& config = detector_config(cal.idetConfig);
    ChipHealth chip;
    std::vector<double> pedestals;
    std::vector<double> noises;
    std::vector<double> noisesMv;
    std::vector<double> encs;
    std::vector<double> peakTimes;
    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelHealth& h = chip.channels[ch];
        const PooledSpread& base = cal.frameStats.baselineSamples[ch];
        h.points = curve_points(cal, ch, config);
        if (base.samples() == 0) continue;
        h.hasData = true;
        h.pedestalAdc = base.mean();
        h.pedestalMv = h.pedestalAdc * kScaleFactorADC;
        h.noiseAdc = base.rms();
        if (h.noiseAdc) h.noiseMv = *h.noiseAdc * kScaleFactorADC;
        h.pedestalDriftAdc = cal.frameStats.frameBaselines[ch].sample_sd();
        h.peakTimeMean = cal.frameStats.peakIndex[ch].mean();
        h.peakTimeRms = cal.frameStats.peakIndex[ch].rms();
        pedestals.push_back(h.pedestalAdc);
        if (h.noiseAdc) {
            noises.push_back(*h.noiseAdc);
            noisesMv.push_back(*h.noiseMv);
        }

        const ChannelGain& g = cal.fits.channel[ch];
        if (g.status != ChannelStatus::Fitted) continue;
        add_residuals(cal, ch, h);
        if (spreads != nullptr) {
            add_statistical_residuals(cal, ch, *spreads, h);
            h.gainErrorStatistical = jackknife_gain_error(cal, ch, *spreads);
        }
        // A channel without noise has no noise charge, whatever its gain.
        if (h.noiseMv && *h.noiseMv == 0.0) {
            h.encElectrons = 0.0;
        } else if (h.noiseMv && g.fit.p1 > 0.0) {
            h.encElectrons = finite(*h.noiseMv / g.fit.p1 * kElectronsPerFc);
        }
        if (!compared[ch]) continue;
        if (h.encElectrons) encs.push_back(*h.encElectrons);
        peakTimes.push_back(*h.peakTimeMean);
    }
    chip.medianPedestalAdc = median(pedestals);
    chip.medianNoiseAdc = median(noises);
    chip.medianNoiseMv = median(noisesMv);
    chip.medianEncElectrons = median(encs);
    chip.medianPeakTime = median(peakTimes);
    if (spreads != nullptr && spreads->frames() > 0) add_common_mode(*spreads, cal, chip);

    for (int ch = 0; ch < kNChan; ++ch) {
        ChannelHealth& h = chip.channels[ch];
        if (h.noiseAdc && chip.medianNoiseAdc) {
            h.noisy =
                *h.noiseAdc > kNoisyFactor * *chip.medianNoiseAdc && *h.noiseAdc > kNoisyMinAdc;
        }
        if (!compared[ch]) continue;
        if (h.peakTimeMean && chip.medianPeakTime) {
            h.timingOff = std::fabs(*h.peakTimeMean - *chip.medianPeakTime) > kTimingOffSamples;
        }
        h.nonlinear = h.inlPercent && *h.inlPercent > kNonlinearInlPercent;
    }
    return chip;
}

}  // namespace ampgain::health
