// ampgain-error-check: how honest the statistical errors are. For each of a
// fixed set of generated chips (gain, noise, nonlinearity, frames, common
// mode) it calibrates many seeds and prints, per setting, the scatter of the
// gains over the seeds divided by the mean of each kind of error, the width
// of the gain pulls (linear chips, where the planted gain is the truth), the
// median chi-square per degree of freedom and the width of the point pulls,
// and the common-mode and incoherent noise found. Honest errors give 1.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "driver/calibration.h"
#include "health/channel_health.h"
#include "health/frame_spread.h"
#include "numeric/median.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

struct Setting {
    const char* name;
    int config;           // index in the configuration table
    double gain;          // mV/fC
    double noise;         // ADC counts
    double nonlinearity;  // per fC: a pulse of charge Q is gain Q (1 + c Q)
    int frames;
    double commonMode;  // ADC counts
};

constexpr Setting kSettings[] = {
    {"TPC, linear", kTpc, 10.0, 1.3, 0.0, 50, 0.0},
    {"TPC", kTpc, 10.0, 1.3, 0.0015, 50, 0.0},
    {"TPC", kTpc, 5.0, 3.0, 0.005, 50, 0.0},
    {"Oxel", kOxel, 3.0, 1.3, 0.0015, 50, 0.0},
    {"TPC, linear, quiet", kTpc, 20.0, 0.5, 0.0, 50, 0.0},
    {"TPC, 200 frames", kTpc, 10.0, 1.3, -0.003, 200, 0.0},
    {"TPC, linear, common mode", kTpc, 10.0, 1.3, 0.0, 50, 1.0},
};

struct Sums {
    double n = 0, s = 0, q = 0;
    void add(double x) {
        ++n;
        s += x;
        q += x * x;
    }
    double mean() const { return s / n; }
    double variance() const { return (q - s * s / n) / (n - 1.0); }
    double rms() const { return std::sqrt(q / n); }
};

// Per seed, each channel's gain and statistical error (none where not fitted).
using PerSeed = std::vector<std::array<std::optional<double>, kNChan>>;

// The scatter of each channel's gain over the seeds picked, pooled over the
// channels, divided by the mean statistical error.
double scatter_over_error(const PerSeed& gains, const PerSeed& errors,
                          const std::vector<std::size_t>& seeds) {
    double variance = 0.0, error = 0.0, errorCount = 0.0;
    int channels = 0;
    for (int ch = 0; ch < kNChan; ++ch) {
        Sums g;
        for (const std::size_t i : seeds) {
            if (!gains[i][ch] || !std::isfinite(*gains[i][ch])) continue;
            g.add(*gains[i][ch]);
            error += errors[i][ch].value_or(0.0);
            errorCount += 1.0;
        }
        if (g.n < 2) continue;
        variance += g.variance();
        ++channels;
    }
    return std::sqrt(variance / channels) / (error / errorCount);
}

// The standard deviation of scatter_over_error over resamplings of the seeds
// (with replacement): how well the seeds fix the figure itself.
double resampled_sd(const PerSeed& gains, const PerSeed& errors) {
    std::uint64_t state = 1;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    Sums ratio;
    std::vector<std::size_t> pick(gains.size());
    for (int b = 0; b < 200; ++b) {
        for (std::size_t& i : pick)
            i = static_cast<std::size_t>(next() % gains.size());
        ratio.add(scatter_over_error(gains, errors, pick));
    }
    return std::sqrt(ratio.variance());
}

struct Row {
    double scatterOverQuoted = 0, scatterOverAmplitudeOnly = 0, scatterOverStatistical = 0;
    double scatterOverStatisticalSd = 0;
    std::optional<double> gainPullWidth, medianChi2PerNdf, pointPullWidth;
    std::optional<double> commonMode, incoherent;
};

Row measure(const Setting& set, int firstSeed, int seeds) {
    const int idet = set.config;
    const DetectorConfig& cfg = detector_config(idet);
    GenOptions opt;
    opt.config = idet;
    opt.frames = set.frames;
    opt.gains.fill(set.gain);
    opt.noise = set.noise;
    opt.commonMode = set.commonMode;
    opt.nonlinearity.fill(set.nonlinearity * cfg.mVSteps[0] * cfg.chargeScale);
    std::array<Sums, kNChan> gains;
    Sums quoted, amplitudeOnly, statistical, gainPulls, pointPulls, cm, incoherent;
    std::vector<double> chi2;
    PerSeed seedGains, seedErrors;
    for (int seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        seedGains.emplace_back();
        seedErrors.emplace_back();
        opt.seed = static_cast<std::uint64_t>(seed);
        const std::string bytes = generate_run_string(opt);
        MemorySource source(bytes);
        AdcReader reader;
        auto cal = std::make_unique<Calibration>();
        health::FrameSpreads spreads(idet);
        calibrate(source, idet, reader, *cal, &spreads);
        std::array<bool, kNChan> compared{};
        for (int ch = 0; ch < kNChan; ++ch)
            compared[ch] = cal->fits.channel[ch].status == ChannelStatus::Fitted;
        const health::ChipHealth h = health::assess_health(*cal, compared, &spreads);
        if (h.commonModeNoiseAdc) cm.add(*h.commonModeNoiseAdc);
        for (int ch = 0; ch < kNChan; ++ch) {
            const ChannelGain& g = cal->fits.channel[ch];
            const health::ChannelHealth& c = h.channels[ch];
            if (c.noiseIncoherentAdc) incoherent.add(*c.noiseIncoherentAdc);
            if (g.status != ChannelStatus::Fitted || !c.gainErrorStatistical) continue;
            gains[ch].add(g.fit.p1);
            seedGains.back()[ch] = g.fit.p1;
            seedErrors.back()[ch] = *c.gainErrorStatistical;
            quoted.add(g.fit.e1);
            amplitudeOnly.add(c.gainErrorAmplitudeOnly.value_or(NAN));
            statistical.add(*c.gainErrorStatistical);
            if (set.nonlinearity == 0.0)
                gainPulls.add((g.fit.p1 - set.gain) / *c.gainErrorStatistical);
            if (c.chi2Statistical && g.fit.ndf > 0) chi2.push_back(*c.chi2Statistical / g.fit.ndf);
            for (const health::CurvePoint& p : c.points) {
                if (p.pull && p.inFitRange) pointPulls.add(*p.pull);
            }
        }
    }
    // The scatter of each channel's gain over the seeds, pooled over the channels.
    double variance = 0.0;
    int channels = 0;
    for (const Sums& g : gains) {
        if (g.n < 2) continue;
        variance += g.variance();
        ++channels;
    }
    const double scatter = std::sqrt(variance / channels);
    Row r;
    r.scatterOverQuoted = scatter / quoted.mean();
    r.scatterOverAmplitudeOnly = scatter / amplitudeOnly.mean();
    r.scatterOverStatistical = scatter / statistical.mean();
    r.scatterOverStatisticalSd = resampled_sd(seedGains, seedErrors);
    if (gainPulls.n > 1) r.gainPullWidth = std::sqrt(gainPulls.variance());
    r.medianChi2PerNdf = median(chi2);
    if (set.nonlinearity == 0.0 && pointPulls.n > 1) r.pointPullWidth = pointPulls.rms();
    if (cm.n > 0) r.commonMode = cm.mean();
    if (incoherent.n > 0) r.incoherent = incoherent.mean();
    return r;
}

std::string cell(const std::optional<double>& v, const char* format) {
    if (!v || !std::isfinite(*v)) return "—";
    char text[32];
    std::snprintf(text, sizeof text, format, *v);
    return text;
}

}  // namespace
}  // namespace ampgain

namespace {

int run(int argc, char** argv) {
    int seeds = 20;
    int firstSeed = 1;
    CLI::App app{
        "Prints how the gains of generated chips scatter over seeds against their "
        "errors (1 is honest).",
        "ampgain-error-check"};
    app.add_option("--seeds", seeds, "seeds per setting (default 20)")->check(CLI::Range(2, 10000));
    app.add_option("--first-seed", firstSeed, "the first seed (default 1)")
        ->check(CLI::Range(1, 1000000));
    CLI11_PARSE(app, argc, argv);

    using namespace ampgain;
    std::printf(
        "| setting | gain | noise (ADC) | nonlinearity | frames | common mode (ADC) | "
        "scatter / quoted error | scatter / amplitude-only error | scatter / statistical error "
        "| gain pull width | median χ²/ndf | point pull width | common mode found (ADC) | "
        "incoherent noise (ADC) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool inside = true;
    for (const Setting& s : kSettings) {
        const Row r = measure(s, firstSeed, seeds);
        std::printf(
            "| %s | %g | %g | %g/fC | %d | %g | %.2f | %.2f | %.2f ± %.2f | %s | %s | %s | %s | %s "
            "|\n",
            s.name, s.gain, s.noise, s.nonlinearity, s.frames, s.commonMode, r.scatterOverQuoted,
            r.scatterOverAmplitudeOnly, r.scatterOverStatistical, r.scatterOverStatisticalSd,
            cell(r.gainPullWidth, "%.2f").c_str(), cell(r.medianChi2PerNdf, "%.2f").c_str(),
            cell(r.pointPullWidth, "%.2f").c_str(), cell(r.commonMode, "%.3f").c_str(),
            cell(r.incoherent, "%.3f").c_str());
        std::fflush(stdout);
        inside = inside && r.scatterOverStatistical >= 0.85 && r.scatterOverStatistical <= 1.15 &&
                 !(r.gainPullWidth && std::fabs(*r.gainPullWidth - 1.0) > 0.15);
    }
    std::printf(
        "\n%d seeds per setting; the scatter is each channel's standard deviation over the "
        "seeds, pooled over the 32 channels; ± is its standard deviation over resamplings of the "
        "seeds.\nscatter / statistical error in 0.85–1.15 and gain pulls of width 1 ± 0.15 "
        "everywhere: %s\n",
        seeds, inside ? "yes" : "no");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain-error-check", run, argc, argv);
}
