#include "numeric/line_fit.h"

#include <cmath>

namespace ampgain {
namespace {

bool selected(const GraphPoint& p, double xMin, double xMax) {
    return p.x >= xMin && p.x <= xMax && !(p.ex <= 0.0 && p.ey <= 0.0);
}

double variance(const GraphPoint& p, double p1) {
    return p.ey * p.ey + (p.ex * p1) * (p.ex * p1);
}

// For a fixed slope the chi-square is quadratic in the intercept; this is its
// minimising intercept. Returns false when no point has a positive variance.
bool best_intercept(std::span<const GraphPoint> pts, double xMin, double xMax, double p1,
                    double& p0) {
    double sw = 0.0;
    double swr = 0.0;
    for (const GraphPoint& p : pts) {
        if (!selected(p, xMin, xMax)) continue;
        const double v = variance(p, p1);
        if (v <= 0.0) continue;
        sw += 1.0 / v;
        swr += (p.y - p1 * p.x) / v;
    }
    if (!(sw > 0.0)) return false;
    p0 = swr / sw;
    return true;
}

struct Derivatives {
    double chi2 = 0.0;
    double g1 = 0.0;  // d chi2 / d p1
    double h00 = 0.0;
    double h01 = 0.0;
    double h11 = 0.0;
};

Derivatives derivatives(std::span<const GraphPoint> pts, double xMin, double xMax, double p0,
                        double p1) {
    Derivatives d;
    for (const GraphPoint& p : pts) {
        if (!selected(p, xMin, xMax)) continue;
        const double v = variance(p, p1);
        if (v <= 0.0) continue;
        const double r = p.y - p0 - p1 * p.x;
        const double dv = 2.0 * p.ex * p.ex * p1;
        const double ddv = 2.0 * p.ex * p.ex;
        const double v2 = v * v;
        d.chi2 += r * r / v;
        d.g1 += -2.0 * r * p.x / v - r * r * dv / v2;
        d.h00 += 2.0 / v;
        d.h01 += 2.0 * p.x / v + 2.0 * r * dv / v2;
        d.h11 += 2.0 * p.x * p.x / v + 4.0 * p.x * r * dv / v2 - r * r * ddv / v2 +
                 2.0 * r * r * dv * dv / (v2 * v);
    }
    return d;
}

// Chi-square minimised over the intercept, as a function of the slope.
double profile_chi2(std::span<const GraphPoint> pts, double xMin, double xMax, double p1) {
    double p0 = 0.0;
    if (!best_intercept(pts, xMin, xMax, p1, p0)) return HUGE_VAL;
    return derivatives(pts, xMin, xMax, p0, p1).chi2;
}

}  // namespace

LineFit fit_line(std::span<const GraphPoint> points, double xMin, double xMax) {
    LineFit fit;
    for (const GraphPoint& p : points) fit.nUsed += selected(p, xMin, xMax);
    if (fit.nUsed < 2) return fit;

    // Newton's method on the profiled chi-square, from the usual start slope.
    // Its derivative is d chi2/d p1 at the best intercept, and its curvature
    // the Schur complement h11 - h01^2 / h00.
    double p1 = 20.0;
    double p0 = 0.0;
    if (!best_intercept(points, xMin, xMax, p1, p0)) return fit;
    double f = profile_chi2(points, xMin, xMax, p1);
    for (int iter = 0; iter < 500; ++iter) {
        const Derivatives d = derivatives(points, xMin, xMax, p0, p1);
        const double curvature = d.h11 - d.h01 * d.h01 / d.h00;
        const double scale = std::fmax(1.0, std::fabs(p1));
        double step;
        if (curvature > 0.0) {
            step = -d.g1 / curvature;
        } else {
            step = d.g1 > 0.0 ? -0.1 * scale : 0.1 * scale;
        }
        if (!std::isfinite(step)) return fit;
        if (step == 0.0) break;
        const bool small = std::fabs(step) < 1e-7 * scale && curvature > 0.0;
        if (!small) {
            int tries = 0;
            double fNew = profile_chi2(points, xMin, xMax, p1 + step);
            while (!(fNew <= f * (1.0 + 1e-12)) && tries < 80) {
                step *= 0.5;
                fNew = profile_chi2(points, xMin, xMax, p1 + step);
                ++tries;
            }
            if (!(fNew <= f * (1.0 + 1e-12))) break;
            f = fNew;
        }
        p1 += step;
        if (!best_intercept(points, xMin, xMax, p1, p0)) return fit;
        if (small) {
            f = profile_chi2(points, xMin, xMax, p1);
            if (std::fabs(step) <= 1e-13 * scale) break;
        }
    }

    const Derivatives d = derivatives(points, xMin, xMax, p0, p1);
    const double det = d.h00 * d.h11 - d.h01 * d.h01;
    if (!(det > 0.0) || !std::isfinite(det)) return fit;
    fit.p0 = p0;
    fit.p1 = p1;
    fit.e0 = std::sqrt(2.0 * d.h11 / det);
    fit.e1 = std::sqrt(2.0 * d.h00 / det);
    fit.chi2 = d.chi2;
    fit.ndf = fit.nUsed > 2 ? fit.nUsed - 2 : 0;
    fit.ok = std::isfinite(fit.p0) && std::isfinite(fit.p1) && std::isfinite(fit.e0) &&
             std::isfinite(fit.e1);
    return fit;
}

}  // namespace ampgain
