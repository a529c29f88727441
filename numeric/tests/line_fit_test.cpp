#include "numeric/line_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace ampgain {
namespace {

double chi2_at(const std::vector<GraphPoint>& pts, double p0, double p1) {
    double c = 0.0;
    for (const GraphPoint& p : pts) {
        const double v = p.ey * p.ey + p.ex * p.ex * p1 * p1;
        const double r = p.y - p0 - p1 * p.x;
        c += r * r / v;
    }
    return c;
}

// Golden-section search of a unimodal function on [a, b].
template <class F>
double golden_min(F f, double a, double b) {
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - g * (b - a);
    double d = a + g * (b - a);
    for (int i = 0; i < 300 && b - a > 1e-15 * (std::fabs(a) + std::fabs(b)); ++i) {
        if (f(c) < f(d)) {
            b = d;
        } else {
            a = c;
        }
        c = b - g * (b - a);
        d = a + g * (b - a);
    }
    return (a + b) / 2.0;
}

// The minimum found by brute force: nested one-dimensional searches of the
// chi-square as defined, without derivatives.
void scan_minimum(const std::vector<GraphPoint>& pts, double lo, double hi, double& p0,
                  double& p1) {
    auto best_p0 = [&](double s) {
        return golden_min([&](double q) { return chi2_at(pts, q, s); }, -1e3, 1e3);
    };
    p1 = golden_min([&](double s) { return chi2_at(pts, best_p0(s), s); }, lo, hi);
    p0 = best_p0(p1);
}

// The global minimum over slopes in [lo, hi]: the best of a grid, refined by
// the nested searches around it.
void global_minimum(const std::vector<GraphPoint>& pts, double lo, double hi, double& p0,
                    double& p1) {
    auto best_p0 = [&](double s) {
        return golden_min([&](double q) { return chi2_at(pts, q, s); }, -1e3, 1e3);
    };
    const int n = 20000;
    const double step = (hi - lo) / n;
    double best = HUGE_VAL;
    double at = lo;
    for (int i = 0; i <= n; ++i) {
        const double s = lo + i * step;
        const double c = chi2_at(pts, best_p0(s), s);
        if (c < best) {
            best = c;
            at = s;
        }
    }
    scan_minimum(pts, at - step, at + step, p0, p1);
}

std::vector<GraphPoint> mirrored(std::vector<GraphPoint> pts) {
    for (GraphPoint& p : pts)
        p.y = -p.y;
    return pts;
}

std::vector<GraphPoint> curve(std::initializer_list<double> xs, double gain, double offset,
                              std::initializer_list<double> noise,
                              std::initializer_list<double> eys, double ex) {
    std::vector<GraphPoint> pts;
    auto n = noise.begin();
    auto e = eys.begin();
    for (double x : xs)
        pts.push_back({x, offset + gain * x + *n++, ex, *e++});
    return pts;
}

TEST(LineFit, ReachesTheExactMinimumOfTheEffectiveVarianceChiSquare) {
    const std::vector<std::vector<GraphPoint>> cases = {
        curve({3.82, 11.61, 19.36, 27.05, 34.84, 42.54, 46.41, 50.28, 54.15, 58.02, 60.95, 65.77,
               69.59},
              9.3, 0.4, {0.3, -0.5, 0.2, 0.9, -0.8, 0.1, 0.6, -0.2, -0.7, 0.4, 0.3, -1.1, 0.5},
              {0.25, 0.3, 0.3, 0.35, 0.3, 0.4, 0.3, 0.3, 0.45, 0.3, 0.3, 0.5, 0.3}, 0.1),
        curve({27.2, 45.2, 63.1, 81.4, 99.2, 108.3, 117.3, 126.4, 135.3, 144.5}, 5.1, -3.0,
              {2.0, -1.5, 0.7, -0.3, 1.1, -2.2, 0.4, 0.9, -1.0, 0.2},
              {0.5, 0.6, 0.5, 0.7, 0.5, 0.6, 0.9, 0.5, 0.6, 0.5}, 0.1),
        curve({1, 2, 3, 4, 5, 6}, -2.5, 1.0, {0.1, -0.2, 0.15, 0.3, -0.25, 0.05},
              {0.05, 0.1, 0.2, 0.1, 0.05, 0.3}, 0.4),
    };
    for (const auto& pts : cases) {
        const LineFit fit = fit_line(pts, 1.0, 150.0);
        ASSERT_TRUE(fit.ok);
        EXPECT_EQ(fit.nUsed, static_cast<int>(pts.size()));
        EXPECT_EQ(fit.ndf, fit.nUsed - 2);
        double p0 = 0.0;
        double p1 = 0.0;
        scan_minimum(pts, fit.p1 - 5.0, fit.p1 + 5.0, p0, p1);
        EXPECT_NEAR(fit.p1, p1, 1e-9 * std::fabs(p1));
        EXPECT_NEAR(fit.p0, p0, 1e-6 * std::max(1.0, std::fabs(p0)));
        EXPECT_NEAR(fit.chi2, chi2_at(pts, p0, p1), 1e-9 * fit.chi2);

        // Errors against a finite-difference Hessian of the chi-square.
        const double h0 = 1e-4 * std::max(1.0, std::fabs(p0));
        const double h1 = 1e-5 * std::max(1.0, std::fabs(p1));
        auto c = [&](double a, double b) { return chi2_at(pts, a, b); };
        const double c00 = c(p0, p1);
        const double h00 = (c(p0 + h0, p1) - 2 * c00 + c(p0 - h0, p1)) / (h0 * h0);
        const double h11 = (c(p0, p1 + h1) - 2 * c00 + c(p0, p1 - h1)) / (h1 * h1);
        const double h01 = (c(p0 + h0, p1 + h1) - c(p0 + h0, p1 - h1) - c(p0 - h0, p1 + h1) +
                            c(p0 - h0, p1 - h1)) /
                           (4 * h0 * h1);
        const double det = h00 * h11 - h01 * h01;
        EXPECT_NEAR(fit.e1, std::sqrt(2 * h00 / det), 1e-4 * fit.e1);
        EXPECT_NEAR(fit.e0, std::sqrt(2 * h11 / det), 1e-4 * fit.e0);
    }
}

// A resampled curve fitted from the slope of the whole: the same minimum as the
// full search, every parameter and error, from starts on either side of it;
// a start that finds nothing falls back to the full search.
TEST(LineFit, NearAnEarlierSlopeGivesTheFullSearchsMinimum) {
    const std::vector<GraphPoint> pts =
        curve({27.2, 45.2, 63.1, 81.4, 99.2, 108.3, 117.3, 126.4, 135.3, 144.5}, 5.1, -3.0,
              {2.0, -1.5, 0.7, -0.3, 1.1, -2.2, 0.4, 0.9, -1.0, 0.2},
              {0.5, 0.6, 0.5, 0.7, 0.5, 0.6, 0.9, 0.5, 0.6, 0.5}, 0.1);
    const LineFit full = fit_line(pts, 1.0, 150.0);
    ASSERT_TRUE(full.ok);
    for (const double start : {full.p1, 0.97 * full.p1, 1.05 * full.p1, std::nan("")}) {
        const LineFit near = fit_line_near(pts, 1.0, 150.0, start);
        ASSERT_TRUE(near.ok) << start;
        EXPECT_NEAR(near.p1, full.p1, 1e-12 * std::fabs(full.p1)) << start;
        EXPECT_NEAR(near.p0, full.p0, 1e-9 * std::fabs(full.p0)) << start;
        EXPECT_NEAR(near.e1, full.e1, 1e-9 * full.e1) << start;
        EXPECT_NEAR(near.chi2, full.chi2, 1e-9 * full.chi2) << start;
        EXPECT_EQ(near.nUsed, full.nUsed);
        EXPECT_EQ(near.ndf, full.ndf);
    }
    EXPECT_FALSE(fit_line_near(std::vector<GraphPoint>{{1.0, 2.0, 0.1, 0.1}}, 0.0, 5.0, 2.0).ok);
}

// Curves whose chi-square has a minimum that neither the descent from slope
// 20 nor the one from the y-weighted slope reaches: the fit is the lowest
// minimum of all, whatever the sign of its slope.
TEST(LineFit, TakesTheLowestMinimumOfEitherSign) {
    // Its only minimum lies at a negative slope; both starts run away.
    const std::vector<GraphPoint> runaway = {{7.77442, -27.0411, 0.412149, 2.57543},
                                             {9.97018, -32.0784, 2.29153, 4.36817},
                                             {5.86774, -33.0267, 2.42953, 0.135654}};
    // Two minima: a higher one near slope 0.16, a lower one near -0.6.
    const std::vector<GraphPoint> twoMinima = {{35.8392, -27.0842, 2.91373, 1.98937},
                                               {48.132, -25.577, 0.388204, 4.11167},
                                               {16.8085, -9.44441, 1.94763, 0.27911},
                                               {46.423, -19.3891, 1.12795, 1.26497},
                                               {26.4704, -5.30734, 2.88781, 0.126626}};
    const struct {
        const char* what;
        std::vector<GraphPoint> pts;
        double slope;  // near the global minimum
    } cases[] = {
        {"only minimum negative", runaway, -51.75},
        {"lower minimum negative", twoMinima, -0.6},
        {"lower minimum positive", mirrored(twoMinima), 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LineFit fit = fit_line(c.pts, 1.0, 99.0);
        ASSERT_TRUE(fit.ok);
        double p0 = 0.0;
        double p1 = 0.0;
        global_minimum(c.pts, -200.0, 200.0, p0, p1);
        EXPECT_NEAR(p1, c.slope, 0.1 * std::fabs(c.slope));
        // The search without derivatives is less precise where the minimum is
        // shallow; the fit's minimum is at least as low.
        EXPECT_NEAR(fit.p1, p1, 1e-5 * std::fabs(p1));
        EXPECT_LE(fit.chi2, chi2_at(c.pts, p0, p1) * (1.0 + 1e-12));
    }

    // The chi-square falls towards its limit at infinite slope on both sides:
    // no minimum.
    const std::vector<GraphPoint> none = {{108.272662696, -4617090707.93, 0.1, 0.215},
                                          {126.370555432, -864.73, 0.1, 0.215},
                                          {144.468448168, -4617090707.93, 0.1, 0.215}};
    const LineFit fit = fit_line(none, 1.0, 150.0);
    EXPECT_FALSE(fit.ok);
    EXPECT_EQ(fit.nUsed, 3);
}

// Constant amplitudes (an unpulsed channel) have slope 0 exactly: "0.00" in
// the log, never the "-0.00" of a rounding residue.
TEST(LineFit, ConstantAmplitudesGiveSlopeZero) {
    const double xs[] = {3.8242,  11.6141, 19.3569, 27.0524, 34.8424, 42.538, 46.4093,
                         50.2807, 54.152,  58.0234, 60.9506, 65.7662, 69.5903};
    for (const double c : {1.11, 4.81, 12.21, 13.32}) {
        SCOPED_TRACE(c);
        std::vector<GraphPoint> pts = {{0.0, 0.0, 0.1, 0.1}};
        for (const double x : xs)
            pts.push_back({x, c, 0.1, 0.245});
        const LineFit fit = fit_line(pts, 1.0, 99.0);
        ASSERT_TRUE(fit.ok);
        EXPECT_EQ(fit.p1, 0.0);
        EXPECT_FALSE(std::signbit(fit.p1));
        EXPECT_NEAR(fit.p0, c, 1e-12 * c);
        char text[16];
        std::snprintf(text, sizeof text, "%5.2f", fit.p1);
        EXPECT_STREQ(text, " 0.00");
    }
}

TEST(LineFit, TwoPointsGiveTheLineThroughThem) {
    const std::vector<GraphPoint> pts = {{10.0, 95.0, 0.1, 0.4}, {50.0, 480.0, 0.1, 0.9}};
    const LineFit fit = fit_line(pts, 1.0, 99.0);
    ASSERT_TRUE(fit.ok);
    const double slope = (480.0 - 95.0) / 40.0;
    EXPECT_NEAR(fit.p1, slope, 1e-12 * slope);
    EXPECT_NEAR(fit.p0, 95.0 - slope * 10.0, 1e-9);
    EXPECT_NEAR(fit.chi2, 0.0, 1e-18);
    EXPECT_EQ(fit.ndf, 0);
    const double v1 = 0.4 * 0.4 + 0.01 * slope * slope;
    const double v2 = 0.9 * 0.9 + 0.01 * slope * slope;
    EXPECT_NEAR(fit.e1, std::sqrt((v1 + v2) / (40.0 * 40.0)), 1e-12);
}

TEST(LineFit, XErrorsChangeTheSlope) {
    // Two precise points and three imprecise ones that disagree with them: with
    // the x errors the precise points lose their dominance.
    const std::vector<GraphPoint> pts = {{1.0, 10.0, 1.0, 0.1},
                                         {2.0, 20.0, 1.0, 0.1},
                                         {3.0, 36.0, 1.0, 6.0},
                                         {4.0, 48.0, 1.0, 6.0},
                                         {5.0, 62.0, 1.0, 6.0}};
    const LineFit fit = fit_line(pts, 0.0, 10.0);
    ASSERT_TRUE(fit.ok);
    std::vector<GraphPoint> noX = pts;
    for (GraphPoint& p : noX)
        p.ex = 0.0;
    const LineFit plain = fit_line(noX, 0.0, 10.0);
    ASSERT_TRUE(plain.ok);
    EXPECT_NEAR(plain.p1, 10.0, 0.2);  // pinned by the two precise points
    EXPECT_GT(fit.p1, plain.p1 + 1.0);
    double p0 = 0.0;
    double p1 = 0.0;
    scan_minimum(pts, 5.0, 25.0, p0, p1);
    EXPECT_NEAR(fit.p1, p1, 1e-8 * p1);
}

TEST(LineFit, PointSelection) {
    // Ends of the range included; points outside it, and points with both errors
    // zero, left out.
    const std::vector<GraphPoint> pts = {{0.0, 0.0, 0.1, 0.1},    {1.0, 10.0, 0.1, 0.2},
                                         {50.0, 500.0, 0.1, 0.2}, {99.0, 990.0, 0.1, 0.2},
                                         {99.5, 0.0, 0.1, 0.2},   {20.0, 7.0, 0.0, 0.0},
                                         {0.0, 0.0, 0.0, 0.0}};
    const LineFit fit = fit_line(pts, 1.0, 99.0);
    ASSERT_TRUE(fit.ok);
    EXPECT_EQ(fit.nUsed, 3);
    EXPECT_NEAR(fit.p1, 10.0, 1e-9);
    EXPECT_NEAR(fit.p0, 0.0, 1e-7);

    struct Case {
        std::vector<GraphPoint> pts;
        int nUsed;
    };
    const std::vector<Case> tooFew = {
        {{}, 0},
        {{{0.0, 0.0, 0.1, 0.1}, {153.4, 0.0, 0.1, 0.215}}, 0},
        {{{0.0, 0.0, 0.1, 0.1}, {3.8, 30.0, 0.1, 0.3}}, 1},
    };
    for (const Case& c : tooFew) {
        const LineFit f = fit_line(c.pts, 1.0, 150.0);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.nUsed, c.nUsed);
    }
}

}  // namespace
}  // namespace ampgain
