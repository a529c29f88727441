/*
 * Turns the step profiles into the points fit_gains later fits, taking amplitudes from hPeaks and
 * saturation from hMax. Each channel is reset before its data test, so a reused GainCurves keeps
 * nothing from an earlier run.
 */
#include "gain/gain_curves.h"

namespace ampgain {

void build_gain_curves(const StepProfiles& profiles, const DetectorConfig& config,
                       GainCurves& curves) {
    for (int ch = 0; ch < kNChan; ++ch) {
        curves.nPoints[ch] = 0;
        curves.saturatedSteps[ch] = 0;
        GraphErrors& g = curves.gainGraph[ch];
        g = GraphErrors(config.nSteps + 2);
        g.set_marker_style(20);
        g.set_title("Max - Baseline");
        const Profile& peaks = profiles.hPeaks[ch];
        const Profile& max = profiles.hMax[ch];
        if (!(peaks.entries() > kMinPeakEntries)) continue;

        int& n = curves.nPoints[ch];
        g.set_point(n, 0.0, 0.0);
        g.set_point_error(n, 0.1, 0.1);
        ++n;
        for (int s = config.nSteps - 1; s >= 0; --s) {
            // Written as a negation so that a NaN mean counts as saturated. An empty bin reads 0,
            // passes, and gives a point at zero amplitude.
            if (!(max.bin_content(s + 1) < static_cast<double>(kMaxPeakVal))) {
                curves.saturatedSteps[ch] |= 1u << s;
                continue;
            }
            const double x = step_charge(config, s);
            const double y = peaks.bin_content(s + 1) * kScaleFactorADC;
            const double ey = (0.1 + peaks.bin_error(s + 1)) * kScaleFactorADC;
            g.set_point(n, x, y);
            g.set_point_error(n, kPrecisionfC, ey);
            ++n;
        }
    }
}

}  // namespace ampgain
