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
        const double sigma = std::sqrt(g.ey * g.ey + fit.p1 * g.ex * fit.p1 * g.ex);
        p.residualMv = finite(r);
        if (sigma > 0.0) p.pull = finite(r / sigma);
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

}  // namespace

ChipHealth assess_health(const Calibration& cal, const std::array<bool, kNChan>& compared) {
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
