#include "numeric/line_fit.h"

#include <array>
#include <cassert>
#include <cmath>
#include <optional>

namespace ampgain {
namespace {

constexpr double kStartSlope = 20.0;

bool selected(const GraphPoint& p, double xMin, double xMax) {
    return p.x >= xMin && p.x <= xMax && !(p.ex <= 0.0 && p.ey <= 0.0);
}

double variance(const GraphPoint& p, double p1) {
    return p.ey * p.ey + (p.ex * p1) * (p.ex * p1);
}

// For a fixed slope the chi-square is quadratic in the intercept; this is its
// minimising intercept; none when no point has a positive variance.
std::optional<double> best_intercept(std::span<const GraphPoint> pts, double xMin, double xMax,
                                     double p1) {
    double sw = 0.0;
    double swr = 0.0;
    for (const GraphPoint& p : pts) {
        if (!selected(p, xMin, xMax)) continue;
        const double v = variance(p, p1);
        if (v <= 0.0) continue;
        sw += 1.0 / v;
        swr += (p.y - p1 * p.x) / v;
    }
    if (!(sw > 0.0)) return std::nullopt;
    return swr / sw;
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

// The chi-square alone: the sum derivatives() makes, in the same order.
double chi2(std::span<const GraphPoint> pts, double xMin, double xMax, double p0, double p1) {
    double sum = 0.0;
    for (const GraphPoint& p : pts) {
        if (!selected(p, xMin, xMax)) continue;
        const double v = variance(p, p1);
        if (v <= 0.0) continue;
        const double r = p.y - p0 - p1 * p.x;
        sum += r * r / v;
    }
    return sum;
}

// Chi-square minimised over the intercept, as a function of the slope.
double profile_chi2(std::span<const GraphPoint> pts, double xMin, double xMax, double p1) {
    const std::optional<double> p0 = best_intercept(pts, xMin, xMax, p1);
    if (!p0) return HUGE_VAL;
    return chi2(pts, xMin, xMax, *p0, p1);
}

// The slope of the straight line weighted by the y errors alone: where the
// x errors matter little it lies close to the minimum. None when it has no
// finite value.
std::optional<double> y_weighted_slope(std::span<const GraphPoint> pts, double xMin, double xMax) {
    double sw = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (const GraphPoint& p : pts) {
        if (!selected(p, xMin, xMax) || !(p.ey > 0.0)) continue;
        const double w = 1.0 / (p.ey * p.ey);
        sw += w;
        sx += w * p.x;
        sy += w * p.y;
        sxx += w * p.x * p.x;
        sxy += w * p.x * p.y;
    }
    const double det = sw * sxx - sx * sx;
    if (!(det > 0.0)) return std::nullopt;
    const double p1 = (sw * sxy - sx * sy) / det;
    if (!std::isfinite(p1)) return std::nullopt;
    return p1;
}

// Newton's method on the profiled chi-square from slope p1. Its derivative is
// d chi2/d p1 at the best intercept, its curvature the Schur complement
// h11 - h01^2 / h00. Returns false if it runs away or meets no finite value.
bool descend(std::span<const GraphPoint> points, double xMin, double xMax, double& p1, double& p0,
             double& f) {
    const std::optional<double> intercept = best_intercept(points, xMin, xMax, p1);
    if (!intercept) return false;
    p0 = *intercept;
    f = profile_chi2(points, xMin, xMax, p1);
    const double start = std::fmax(1.0, std::fabs(p1));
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
        if (!std::isfinite(step)) return false;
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
        // Far out the chi-square flattens towards a finite limit: no minimum there.
        if (std::fabs(p1) > 1e8 * start) return false;
        const std::optional<double> moved = best_intercept(points, xMin, xMax, p1);
        if (!moved) return false;
        p0 = *moved;
        if (small) {
            f = profile_chi2(points, xMin, xMax, p1);
            if (std::fabs(step) <= 1e-13 * scale) break;
        }
    }
    return std::isfinite(f);
}

// The slopes at which the profiled chi-square is sampled, in increasing order:
// 0 and +-10^(k/8) from 1e-4 to 1e8.
constexpr int kScanDecades = 12;
constexpr int kScanPerDecade = 8;
constexpr int kScanHalf = kScanDecades * kScanPerDecade + 1;

std::array<double, 2 * kScanHalf + 1> scan_slopes() {
    std::array<double, 2 * kScanHalf + 1> slopes{};
    for (int k = 0; k < kScanHalf; ++k) {
        const double s = std::pow(10.0, -4.0 + static_cast<double>(k) / kScanPerDecade);
        slopes[static_cast<std::size_t>(kScanHalf + 1 + k)] = s;
        slopes[static_cast<std::size_t>(kScanHalf - 1 - k)] = -s;
    }
    return slopes;
}

// Takes the descent from slope q1 when it ends lower than the best so far
// (lower by more than rounding, so that of two descents into one minimum the
// earlier stays).
void try_descent(std::span<const GraphPoint> points, double xMin, double xMax, double q1,
                 bool& found, double& p1, double& p0, double& f) {
    double q0 = 0.0;
    double g = HUGE_VAL;
    if (descend(points, xMin, xMax, q1, q0, g) && (!found || g < f * (1.0 - 1e-9))) {
        p1 = q1;
        p0 = q0;
        f = g;
        found = true;
    }
}

// The fit's parameters, errors and chi-square at the minimum (p0, p1).
LineFit at_minimum(std::span<const GraphPoint> points, double xMin, double xMax, int nUsed,
                   double p0, double p1) {
    LineFit fit;
    fit.nUsed = nUsed;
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

int used_points(std::span<const GraphPoint> points, double xMin, double xMax) {
    int n = 0;
    for (const GraphPoint& p : points)
        n += selected(p, xMin, xMax);
    return n;
}

}  // namespace

LineFit fit_line_near(std::span<const GraphPoint> points, double xMin, double xMax,
                      double nearSlope) {
    assert(xMin <= xMax);
    const int nUsed = used_points(points, xMin, xMax);
    if (nUsed < 2) return fit_line(points, xMin, xMax);
    double p1 = nearSlope;
    double p0 = 0.0;
    double f = HUGE_VAL;
    if (!std::isfinite(nearSlope) || !descend(points, xMin, xMax, p1, p0, f))
        return fit_line(points, xMin, xMax);
    const LineFit fit = at_minimum(points, xMin, xMax, nUsed, p0, p1);
    return fit.ok ? fit : fit_line(points, xMin, xMax);
}

LineFit fit_line(std::span<const GraphPoint> points, double xMin, double xMax) {
    assert(xMin <= xMax);
    LineFit fit;
    fit.nUsed = used_points(points, xMin, xMax);
    if (fit.nUsed < 2) return fit;

    // The fit is the lowest of several descents: from the usual start slope,
    // from the y-weighted slope, and from every dip of the profiled chi-square
    // sampled over slopes of both signs. A curve whose minimum lies at a slope
    // of the other sign, beyond the ridge near zero slope, runs away from a
    // positive start; so may one whose lower minimum has the same sign.
    double p1 = kStartSlope;
    double p0 = 0.0;
    double f = HUGE_VAL;
    bool found = descend(points, xMin, xMax, p1, p0, f);
    if (const std::optional<double> q1 = y_weighted_slope(points, xMin, xMax))
        try_descent(points, xMin, xMax, *q1, found, p1, p0, f);
    static const auto slopes = scan_slopes();
    std::array<double, slopes.size()> sampled{};
    for (std::size_t i = 0; i < slopes.size(); ++i)
        sampled[i] = profile_chi2(points, xMin, xMax, slopes[i]);
    for (std::size_t i = 1; i + 1 < slopes.size(); ++i) {
        if (sampled[i] < sampled[i - 1] && sampled[i] <= sampled[i + 1]) {
            try_descent(points, xMin, xMax, slopes[i], found, p1, p0, f);
        }
    }
    if (!found) return fit;
    // Where the slope is zero (constant amplitudes) the descent stops a rounding
    // residue away from it, of either sign: a chi-square at zero slope no
    // higher, but for rounding, makes the slope zero.
    if (p1 != 0.0)
        if (const std::optional<double> z0 = best_intercept(points, xMin, xMax, 0.0);
            z0 && profile_chi2(points, xMin, xMax, 0.0) <= f + 1e-9 * std::fmax(1.0, f)) {
            p1 = 0.0;
            p0 = *z0;
        }
    return at_minimum(points, xMin, xMax, fit.nUsed, p0, p1);
}

}  // namespace ampgain
