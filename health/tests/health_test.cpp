// Channel health on generated runs: what the generator sets per channel comes
// back within its statistical error, and exactly the channels set apart are
// flagged.
#include "health/channel_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "driver/calibration.h"
#include "health/frame_spread.h"
#include "health/pulse_shape.h"
#include "numeric/median.h"
#include "tools/adc_gen.h"

namespace ampgain::health {
namespace {

struct HealthRun {
    std::unique_ptr<Calibration> cal = std::make_unique<Calibration>();
    std::unique_ptr<PulseShapes> shapes;
    std::unique_ptr<FrameSpreads> spreads;
    ChipHealth health;
};

// Every fitted channel is compared, as the report does for pulsed channels.
HealthRun calibrate_run(const GenOptions& opt, bool withSpreads = true) {
    HealthRun r;
    const int idet = opt.config;
    r.shapes = std::make_unique<PulseShapes>(idet);
    r.spreads = std::make_unique<FrameSpreads>(idet);
    BothSinks observers(*r.shapes, *r.spreads);
    const std::string bytes = generate_run_string(opt);
    MemorySource src(bytes);
    AdcReader reader;
    calibrate(src, idet, reader, *r.cal, &observers);
    std::array<bool, kNChan> compared{};
    for (int ch = 0; ch < kNChan; ++ch)
        compared[ch] = r.cal->fits.channel[ch].status == ChannelStatus::Fitted &&
                       r.cal->fits.channel[ch].fit.p1 > 1.0;
    r.health = assess_health(*r.cal, compared, withSpreads ? r.spreads.get() : nullptr);
    return r;
}

// The slope error of an unweighted straight line through the steps in the fit
// range, each with amplitude error sigma (mV) from `frames` frames.
double line_slope_error(const DetectorConfig& cfg, double sigma, int frames) {
    double n = 0, sx = 0, sxx = 0;
    for (int s = cfg.firstStep; s < cfg.nSteps; ++s) {
        const double q = step_charge(cfg, s);
        if (q < cfg.fitMin || q > cfg.fitMax) continue;
        n += 1;
        sx += q;
        sxx += q * q;
    }
    return sigma / std::sqrt(frames * (sxx - sx * sx / n));
}

// The INL that a straight line through the noise-free curve leaves, by an
// unweighted least-squares line over the steps in the fit range.
double expected_inl(const GenOptions& opt, int ch) {
    const DetectorConfig& cfg = detector_config(opt.config);
    std::vector<double> x;
    std::vector<double> y;
    for (int s = cfg.firstStep; s < cfg.nSteps; ++s) {
        const double q = cfg.mVSteps[s] * cfg.chargeScale;
        if (q < cfg.fitMin || q > cfg.fitMax) continue;
        x.push_back(q);
        y.push_back(gen_pulse_mv(opt, ch, q));
    }
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double a = (sy - b * sx) / n;
    double worst = 0;
    double largest = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, std::fabs(y[i] - a - b * x[i]));
        largest = std::max(largest, y[i]);
    }
    return 100.0 * worst / largest;
}

TEST(ChannelHealth, RecoveredAsSetAndOnlyTheSetChannelsFlagged) {
    struct Set {
        int channel;
        double noise = -1.0;  // ADC counts; negative: the common 1.5
        double pedestal = -1.0;
        int timing = 0;
        double nonlinearity = 0.0;
    };
    const Set table[] = {
        {3, 6.0},                   // noisy: 4 x the others
        {5, -1.0, 400.0},           // a pedestal apart, not a fault
        {9, -1.0, -1.0, 4},         // pulses 4 samples late
        {12, -1.0, -1.0, 0, 0.2},   // nonlinear
        {20, 0.6},                  // quieter than the others: not a fault
        {27, -1.0, 45.0, -3, 0.0},  // early, on a pedestal near the low-value limit
        {14, -1.0, -1.0, 2},        // exactly 2 samples late: on the limit, not flagged
        {17, -1.0, -1.0, -2},       // exactly 2 samples early: not flagged
    };
    for (const bool oxel : {false, true}) {
        SCOPED_TRACE(oxel ? "Oxel" : "TPC");
        GenOptions opt;
        opt.config = oxel ? kOxel : kTpc;
        opt.frames = 200;
        opt.seed = 11;
        for (const Set& s : table) {
            opt.channelNoise[s.channel] = s.noise;
            if (s.pedestal >= 0) opt.baselines[s.channel] = s.pedestal;
            opt.timingOffset[s.channel] = s.timing;
            opt.nonlinearity[s.channel] = s.nonlinearity;
        }
        const HealthRun r = calibrate_run(opt);
        const DetectorConfig& cfg = detector_config(oxel ? kOxel : kTpc);
        const double samples = 200.0 * kBaselineSamples;
        for (int ch = 0; ch < kNChan; ++ch) {
            SCOPED_TRACE(ch);
            const ChannelHealth& h = r.health.channels[ch];
            ASSERT_TRUE(h.hasData);
            // Rounding to whole counts adds 1/12 to the variance.
            const double sigma = gen_channel_noise(opt, ch);
            const double noise = std::sqrt(sigma * sigma + 1.0 / 12.0);
            EXPECT_NEAR(*h.noiseAdc, noise, 5 * noise / std::sqrt(2 * 0.9 * samples));
            EXPECT_DOUBLE_EQ(*h.noiseMv, *h.noiseAdc * 2.15);
            EXPECT_DOUBLE_EQ(h.pedestalMv, h.pedestalAdc * 2.15);
            EXPECT_NEAR(h.pedestalAdc, opt.baselines[ch], 5 * noise / std::sqrt(samples) + 0.01);
            EXPECT_DOUBLE_EQ(*h.peakTimeMean, cfg.firstPeak + opt.timingOffset[ch]);
            EXPECT_EQ(*h.peakTimeRms, 0.0);
            const double gain = r.cal->fits.channel[ch].fit.p1;
            EXPECT_NEAR(*h.encElectrons, *h.noiseMv / gain * 6241.509, 1e-9 * *h.encElectrons);
            // Noise moves each point by about its amplitude error; allow 4 of them.
            const double inl = expected_inl(opt, ch);
            const double pointError = 2.15 * noise * std::sqrt(1.1 / 200.0);
            const double largest = gen_pulse_mv(opt, ch, step_charge(cfg, cfg.firstStep));
            EXPECT_NEAR(*h.inlPercent, inl, 100.0 * 4.0 * pointError / largest + 0.1 * inl + 0.05);
            EXPECT_EQ(h.noisy, ch == 3);
            EXPECT_EQ(h.timingOff, ch == 9 || ch == 27);
            EXPECT_EQ(h.nonlinear, ch == 12);
        }
        EXPECT_NEAR(*r.health.medianNoiseAdc, std::sqrt(1.5 * 1.5 + 1.0 / 12.0), 0.05);
        EXPECT_EQ(*r.health.medianPeakTime, cfg.firstPeak);
    }
}

TEST(ChannelHealth, ResidualsPullsAndTheAmplitudeOnlyGainError) {
    GenOptions opt;
    opt.frames = 100;
    const HealthRun r = calibrate_run(opt);
    double pull2 = 0.0;
    int pulls = 0;
    std::vector<double> chi2;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelHealth& h = r.health.channels[ch];
        const auto graph = r.cal->curves.gainGraph[ch].points();
        const LineFit& fit = r.cal->fits.channel[ch].fit;
        ASSERT_EQ(h.points.size(), 14u);  // the origin and 13 steps
        EXPECT_FALSE(h.points[0].measured);
        EXPECT_FALSE(h.points[0].residualMv.has_value());
        EXPECT_EQ(*h.points[1].step, 12);
        EXPECT_EQ(*h.points[13].step, 0);
        for (std::size_t i = 1; i < h.points.size(); ++i) {
            const GraphPoint& g = graph[i];
            EXPECT_DOUBLE_EQ(*h.points[i].residualMv, g.y - (fit.p0 + fit.p1 * g.x));
            pull2 += *h.points[i].pull * *h.points[i].pull;
            ++pulls;
        }
        // Without x errors the fit is weighted least squares, whose slope
        // error is 1 / sqrt(sum w (x - mean_w x)^2), w = 1 / ey^2.
        double sw = 0, swx = 0, swxx = 0;
        for (const GraphPoint& g : graph.subspan(1, 13)) {
            const double w = 1.0 / (g.ey * g.ey);
            sw += w;
            swx += w * g.x;
            swxx += w * g.x * g.x;
        }
        const double amplitudeOnly = 1.0 / std::sqrt(swxx - swx * swx / sw);
        EXPECT_NEAR(*h.gainErrorAmplitudeOnly, amplitudeOnly, 1e-4 * amplitudeOnly) << ch;
        EXPECT_LT(*h.gainErrorAmplitudeOnly, fit.e1);
        chi2.push_back(*h.chi2Statistical / fit.ndf);
    }
    // On the scale of the statistical errors a straight response gives pulls
    // of unit width (416 of them: +-7 %) and a chi-square per degree of
    // freedom near 1 (the median of chi2(11) / 11 is 0.94).
    EXPECT_NEAR(pull2 / pulls, 1.0, 0.2);
    EXPECT_NEAR(*median(chi2), 0.94, 0.15);
}

TEST(ChannelHealth, StatisticalErrorsOfAStraightResponse) {
    GenOptions opt;
    opt.frames = 100;
    opt.gains.fill(10.0);
    opt.noise = 1.3;
    const DetectorConfig& cfg = detector_config(kTpc);
    // The step's own noise: the baseline's noise shifts all steps of a frame
    // alike and leaves the slope alone. Rounding to counts adds 1/12.
    const double sigma = kScaleFactorADC * std::sqrt(1.3 * 1.3 + 1.0 / 12.0);
    const double slope = line_slope_error(cfg, sigma, opt.frames);
    const HealthRun r = calibrate_run(opt);
    std::vector<double> ratios;
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelHealth& h = r.health.channels[ch];
        ASSERT_TRUE(h.gainErrorStatistical) << ch;
        ratios.push_back(*h.gainErrorStatistical / slope);
        for (const CurvePoint& p : h.points) {
            EXPECT_EQ(p.amplitudeErrorStatistical.has_value(), p.measured);
            if (p.measured) {
                EXPECT_NEAR(*p.amplitudeErrorStatistical, sigma / 10.0, 0.1 * sigma / 10.0);
            }
        }
        EXPECT_LT(*h.gainErrorStatistical, r.cal->fits.channel[ch].fit.e1);
    }
    // A jackknife over 100 frames: each error within about +-10 %, their median closer.
    EXPECT_NEAR(*median(ratios), 1.0, 0.06);
    EXPECT_GT(*std::min_element(ratios.begin(), ratios.end()), 0.7);
    EXPECT_LT(*std::max_element(ratios.begin(), ratios.end()), 1.3);

    // Without the frames nothing of it is known.
    const HealthRun bare = calibrate_run(opt, false);
    for (const ChannelHealth& h : bare.health.channels) {
        EXPECT_FALSE(h.gainErrorStatistical || h.chi2Statistical || h.noiseIncoherentAdc);
        for (const CurvePoint& p : h.points)
            EXPECT_FALSE(p.pull || p.amplitudeErrorStatistical);
    }
    EXPECT_FALSE(bare.health.commonModeNoiseAdc);
}

// Where the response bends, the fit's weights (from each run's own amplitude
// errors) move the gain from run to run beyond what the amplitudes alone do;
// the jackknife remakes the weights with every replicate and so includes it.
TEST(ChannelHealth, StatisticalErrorOfABentResponseIncludesItsWeights) {
    GenOptions opt;
    opt.frames = 50;
    opt.gains.fill(5.0);
    opt.noise = 3.0;
    const DetectorConfig& cfg = detector_config(kTpc);
    opt.nonlinearity.fill(0.005 * step_charge(cfg, 0));
    const double sigma = kScaleFactorADC * std::sqrt(9.0 + 1.0 / 12.0);
    const double fixedWeights = line_slope_error(cfg, sigma, opt.frames);
    const HealthRun r = calibrate_run(opt);
    std::vector<double> ratios;
    for (const ChannelHealth& h : r.health.channels)
        ratios.push_back(*h.gainErrorStatistical / fixedWeights);
    EXPECT_GT(*median(ratios), 1.3);
}

TEST(ChannelHealth, CommonModeNoiseRecoveredAndTakenOffTheChannels) {
    GenOptions opt;
    opt.frames = 100;
    opt.channelNoise[3] = 4.0;
    const HealthRun quiet = calibrate_run(opt);
    opt.commonMode = 2.0;
    const HealthRun picked = calibrate_run(opt);
    // The mean over 32 channels of 100 x 9 degrees of freedom: +-3 %.
    EXPECT_NEAR(*picked.health.commonModeNoiseAdc, 2.0, 0.1);
    EXPECT_NEAR(*picked.health.commonModeNoiseMv, 2.0 * kScaleFactorADC, 0.1 * kScaleFactorADC);
    EXPECT_TRUE(picked.health.commonModeHigh);
    EXPECT_LT(*quiet.health.commonModeNoiseAdc, 0.15);
    EXPECT_FALSE(quiet.health.commonModeHigh);
    // Each noise from 900 degrees of freedom: +-2.4 %.
    std::vector<double> raised;
    for (int ch = 0; ch < kNChan; ++ch) {
        SCOPED_TRACE(ch);
        const ChannelHealth& a = quiet.health.channels[ch];
        const ChannelHealth& b = picked.health.channels[ch];
        const double own = std::sqrt(std::pow(gen_channel_noise(opt, ch), 2) + 1.0 / 12.0);
        EXPECT_NEAR(*a.noiseIncoherentAdc, own, 0.1 * own);
        EXPECT_NEAR(*b.noiseIncoherentAdc, own, 0.1 * own);
        raised.push_back(*b.noiseIncoherentAdc / *a.noiseIncoherentAdc);
        EXPECT_NEAR(*b.noiseAdc, std::hypot(own, 2.0), 0.1 * std::hypot(own, 2.0));
        EXPECT_DOUBLE_EQ(*b.noiseIncoherentMv, *b.noiseIncoherentAdc * kScaleFactorADC);
        EXPECT_NEAR(*b.noiseIncoherentElectrons,
                    *b.noiseIncoherentMv / picked.cal->fits.channel[ch].fit.p1 * kElectronsPerFc,
                    1e-9 * *b.noiseIncoherentElectrons);
    }
    EXPECT_NEAR(*median(raised), 1.0, 0.02);
}

// A TPC run whose largest step is moved to 120 fC, beyond the fit range (which
// ends at 99 fC), and 40 mV above the fitted line there: the point is kept but
// neither the INL nor the chi-square takes it.
HealthRun run_with_a_point_outside_the_fit_range() {
    GenOptions opt;
    opt.frames = 60;
    opt.nonlinearity.fill(0.02);
    HealthRun r;
    r.spreads = std::make_unique<FrameSpreads>(kTpc);
    const std::string bytes = generate_run_string(opt);
    MemorySource src(bytes);
    AdcReader reader;
    calibrate(src, kTpc, reader, *r.cal, r.spreads.get());
    for (int ch = 0; ch < kNChan; ++ch) {
        const LineFit& fit = r.cal->fits.channel[ch].fit;
        r.cal->curves.gainGraph[ch].set_point(13, 120.0, fit.p0 + fit.p1 * 120.0 + 40.0);
    }
    std::array<bool, kNChan> compared{};
    compared.fill(true);
    r.health = assess_health(*r.cal, compared, r.spreads.get());
    return r;
}

TEST(ChannelHealth, InlAndChiSquareOnlyOverTheFitRange) {
    const HealthRun r = run_with_a_point_outside_the_fit_range();
    for (int ch = 0; ch < kNChan; ++ch) {
        SCOPED_TRACE(ch);
        const ChannelHealth& h = r.health.channels[ch];
        const auto graph = r.cal->curves.gainGraph[ch].points();
        ASSERT_EQ(*h.points[13].step, 0);
        EXPECT_FALSE(h.points[13].inFitRange);
        EXPECT_NEAR(*h.points[13].residualMv, 40.0, 1e-9);
        double worst = 0.0, largest = 0.0, chi2 = 0.0;
        for (std::size_t i = 1; i < 13; ++i) {
            EXPECT_TRUE(h.points[i].inFitRange);
            worst = std::max(worst, std::fabs(*h.points[i].residualMv));
            largest = std::max(largest, graph[i].y);
            chi2 += std::pow(*h.points[i].residualMv / *h.points[i].amplitudeErrorStatistical, 2);
        }
        ASSERT_LT(worst, 10.0);  // the 40 mV outside would dominate
        EXPECT_NEAR(*h.inlPercent, 100.0 * worst / largest, 1e-9);
        EXPECT_NEAR(*h.chi2Statistical, chi2, 1e-9 * chi2);
    }
}

// A pull is the residual over its own statistical error: the amplitude's
// error sigma with the fitted line's variance sigma^2 h at x (h = 1/n +
// (x - mean)^2 / Sxx over the n points in the fit range) taken off inside the
// fit range, where the line follows the point, and added outside it.
TEST(ChannelHealth, PullsOnTheResidualsOwnStatisticalError) {
    const HealthRun r = run_with_a_point_outside_the_fit_range();
    for (int ch = 0; ch < kNChan; ++ch) {
        SCOPED_TRACE(ch);
        const ChannelHealth& h = r.health.channels[ch];
        const auto graph = r.cal->curves.gainGraph[ch].points();
        double n = 0, sx = 0;
        for (std::size_t i = 1; i < 13; ++i) {
            n += 1;
            sx += graph[i].x;
        }
        const double mean = sx / n;
        double sxx = 0;
        for (std::size_t i = 1; i < 13; ++i)
            sxx += (graph[i].x - mean) * (graph[i].x - mean);
        for (std::size_t i = 1; i < 14; ++i) {
            const CurvePoint& p = h.points[i];
            const double sigma = *p.amplitudeErrorStatistical;
            const double hat = 1.0 / n + std::pow(graph[i].x - mean, 2) / sxx;
            const double own = sigma * std::sqrt(p.inFitRange ? 1.0 - hat : 1.0 + hat);
            EXPECT_NEAR(*p.pull, *p.residualMv / own, 1e-9 * std::fabs(*p.pull)) << i;
        }
    }
}

// Only the compared channels (fitted, with a pulse) enter the timing and ENC
// medians: here 20 channels left out pulse 4 samples late with 4 times the
// noise, and the medians are those of the other 12.
TEST(ChannelHealth, TimingAndEncMediansOverTheComparedChannelsOnly) {
    GenOptions opt;
    opt.frames = 40;
    std::array<bool, kNChan> compared{};
    for (int ch = 0; ch < kNChan; ++ch) {
        compared[ch] = ch < 12;
        if (!compared[ch]) {
            opt.timingOffset[ch] = 4;
            opt.channelNoise[ch] = 6.0;
        }
    }
    Calibration cal;
    const std::string bytes = generate_run_string(opt);
    MemorySource src(bytes);
    AdcReader reader;
    calibrate(src, kTpc, reader, cal);
    const ChipHealth chip = assess_health(cal, compared);
    std::vector<double> encs;
    for (int ch = 0; ch < 12; ++ch)
        encs.push_back(*chip.channels[ch].encElectrons);
    EXPECT_EQ(*chip.medianPeakTime, detector_config(kTpc).firstPeak);
    EXPECT_DOUBLE_EQ(*chip.medianEncElectrons, *median(encs));
    for (int ch = 0; ch < kNChan; ++ch) {
        EXPECT_FALSE(chip.channels[ch].timingOff) << ch;
        EXPECT_TRUE(chip.channels[ch].encElectrons) << ch;
    }
}

TEST(ChannelHealth, OxelStepsBelowTheFirstAreNotMeasured) {
    GenOptions opt;
    opt.config = kOxel;
    opt.frames = 20;
    const HealthRun r = calibrate_run(opt);
    const ChannelHealth& h = r.health.channels[0];
    ASSERT_EQ(h.points.size(), 13u);  // origin, steps 11..0
    for (const CurvePoint& p : h.points) {
        EXPECT_EQ(p.measured, p.step && *p.step >= 2);
        EXPECT_EQ(p.residualMv.has_value(), p.measured);
    }
    EXPECT_FALSE(h.points[12].inFitRange);  // step 0, 162 fC
}

TEST(ChannelHealth, BadInput) {
    GenOptions opt;
    opt.frames = 1;
    opt.gains[4] = 0.0;  // never pulsed
    opt.gains[6] = 0.0;  // never pulsed and constant
    opt.channelNoise[6] = 0.0;
    const HealthRun one = calibrate_run(opt);
    const ChannelHealth& quiet = one.health.channels[6];
    EXPECT_EQ(*quiet.noiseAdc, 0.0);
    EXPECT_EQ(*quiet.encElectrons, 0.0);  // not 0/0
    EXPECT_FALSE(quiet.noisy);
    for (const ChannelHealth& h : one.health.channels)
        EXPECT_FALSE(h.pedestalDriftAdc.has_value());  // one frame: undefined
    const ChannelHealth& unpulsed = one.health.channels[4];
    EXPECT_FALSE(unpulsed.timingOff);  // not compared: its peak is wherever the noise is
    EXPECT_FALSE(unpulsed.nonlinear);

    opt.frames = 0;
    const HealthRun none = calibrate_run(opt);
    for (const ChannelHealth& h : none.health.channels) {
        EXPECT_FALSE(h.hasData);
        EXPECT_FALSE(h.noiseAdc || h.encElectrons || h.peakTimeMean || h.inlPercent);
    }
    EXPECT_FALSE(none.health.medianNoiseAdc.has_value());
}

TEST(PulseShapes, MeanBaselineSubtractedFrameOfEveryChannel) {
    GenOptions opt;
    opt.frames = 40;
    opt.noise = 0.0;
    opt.timingOffset[2] = 3;
    const HealthRun r = calibrate_run(opt);
    const PulseShapes& s = *r.shapes;
    EXPECT_EQ(s.length(), 226);
    EXPECT_EQ(s.frames(), 40);
    EXPECT_EQ(s.shortest_frame(), 240);
    const DetectorConfig& cfg = detector_config(kTpc);
    for (const int ch : {0, 2}) {
        const int peak = cfg.firstPeak + opt.timingOffset[ch];
        const double amplitude =
            std::round(gen_pulse_mv(opt, ch, 69.5903) / 2.15 + opt.baselines[ch]) -
            std::round(opt.baselines[ch]);
        EXPECT_NEAR(s.mean(ch, peak), amplitude, 1.0) << ch;
        EXPECT_EQ(s.mean(ch, 5), 0.0);
        EXPECT_GT(s.mean(ch, peak), s.mean(ch, peak - 1));
        EXPECT_GT(s.mean(ch, peak), s.mean(ch, peak + 1));
    }
}

}  // namespace
}  // namespace ampgain::health
