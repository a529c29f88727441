// Straight-line fit y = p0 + p1 * x to points with x and y errors, by the exact
// minimum of the effective-variance chi-square
//     chi2(p0, p1) = sum (y - p0 - p1 x)^2 / (ey^2 + (ex p1)^2).
// Parameter errors come from the Hessian of chi2 at the minimum (covariance
// 2 H^-1, not scaled by chi2/ndf).
#pragma once

#include <span>

#include "numeric/graph_errors.h"

namespace ampgain {

struct LineFit {
    bool ok = false;  // false: fewer than two points in range, or no finite minimum
    int nUsed = 0;    // points with xMin <= x <= xMax and not both errors <= 0
    double p0 = 0.0;  // intercept
    double p1 = 0.0;  // slope
    double e0 = 0.0;
    double e1 = 0.0;
    double chi2 = 0.0;
    int ndf = 0;  // nUsed - 2 when nUsed > 2, else 0
};

// Fits the points whose x lies in [xMin, xMax], both ends included.
// Precondition: xMin <= xMax.
LineFit fit_line(std::span<const GraphPoint> points, double xMin, double xMax);

// The same fit for points known to lie close to an earlier fit's slope (a
// resampling of the points fit_line was given): one descent from `nearSlope`,
// and fit_line itself when that descent finds no minimum.
// Precondition: xMin <= xMax.
LineFit fit_line_near(std::span<const GraphPoint> points, double xMin, double xMax,
                      double nearSlope);

}  // namespace ampgain
