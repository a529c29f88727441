/*
 * Checks axis ticks, tick labels, data-to-page mapping, page layout, text fitting and polyline
 * thinning for plots. The broad axis tests hand the result of nice_ticks to expect_usable, which
 * judges the spacing with is_nice and sends each tick through format_tick, so bounds, step and
 * labels are tested as one. Other axis tests pin exact numbers for chosen ranges. The text tests
 * supply their own width functions, so results depend on no font, and CountingMeasure also records
 * the work done, which makes cost testable without a clock. The tests share no state and can run
 * in any order.
 */
#include "report/scales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace ampgain::report {
namespace {

// Divides out the power of ten and compares what is left: 0.05 has exponent -2 and mantissa 5. The
// mantissa should lie in [1, 10), but 10 is accepted too because rounding in log10 or pow can land
// just below a power of ten. The step must be positive; zero gives NaN here and so false.
bool is_nice(double step) {
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (std::fabs(mantissa - m) < 1e-9 * m) return true;
    }
    return false;
}

// What every axis must satisfy, whatever the data.
void expect_usable(const Ticks& t, double dataMin, double dataMax) {
    // Must be fatal, since front() and back() below are undefined on an empty vector. It leaves
    // only this helper; the calling test goes on.
    ASSERT_GE(t.values.size(), 2u);
    EXPECT_TRUE(std::isfinite(t.lo) && std::isfinite(t.hi));
    EXPECT_LT(t.lo, t.hi);
    EXPECT_TRUE(is_nice(t.step)) << t.step;
    // Exact equality: the axis has to begin and end on a tick, not merely near one.
    EXPECT_EQ(t.values.front(), t.lo);
    EXPECT_EQ(t.values.back(), t.hi);
    // A bound within a hair of a tick counts as lying on it.
    if (std::isfinite(dataMin)) {
        EXPECT_LE(t.lo, dataMin + 1e-9 * t.step);
    }
    if (std::isfinite(dataMax)) {
        EXPECT_GE(t.hi, dataMax - 1e-9 * t.step);
    }
    EXPECT_LE(t.values.size(), 12u);
    std::set<std::string> labels;
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        if (i > 0) {
            EXPECT_NEAR(t.values[i] - t.values[i - 1], t.step, 1e-9 * t.step);
        }
        const std::string label = format_tick(t.values[i], t);
        // Negative zero also compares equal to 0.0, so this catches a tick that would print as
        // "-0".
        if (t.values[i] == 0.0) {
            EXPECT_EQ(label.find('-'), std::string::npos) << label;
        }
        labels.insert(label);
    }
    // The set drops duplicates, so a smaller size means two ticks were printed alike, as happens
    // with too few decimals for the step.
    EXPECT_EQ(labels.size(), t.values.size()) << "labels must tell the ticks apart";
}

TEST(NiceStep, RoundsUpToOneTwoOrFiveTimesAPowerOfTen) {
    const struct {
        double rough, step;
    } cases[] = {{0.7, 1.0},  {1.0, 1.0},   {1.01, 2.0},  {2.0, 2.0},   {2.5, 5.0},   {5.0, 5.0},
                 {7.0, 10.0}, {13.9, 20.0}, {0.03, 0.05}, {4e-7, 5e-7}, {3e12, 5e12}, {0.2, 0.2}};
    for (const auto& c : cases) {
        // The tolerance is relative, so 4e-7 is held to the same precision as 3e12.
        EXPECT_NEAR(nice_step(c.rough), c.step, 1e-12 * c.step) << c.rough;
    }
}

TEST(NiceTicks, TypicalGainsGetFewTicksOnRoundValues) {
    // The expected step agrees with 1.54 / 8 = 0.1925 rounded up to 0.2; the upper bound 9.54 then
    // moves out to the next multiple, 9.6.
    const Ticks t = nice_ticks(8.0, 9.54, 8);
    expect_usable(t, 8.0, 9.54);
    EXPECT_DOUBLE_EQ(t.step, 0.2);
    EXPECT_DOUBLE_EQ(t.lo, 8.0);
    EXPECT_NEAR(t.hi, 9.6, 1e-12);
    EXPECT_EQ(format_tick(t.values[1], t), "8.2");
}

TEST(NiceTicks, AwkwardRangesStillGiveAUsableAxis) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows strain the arithmetic itself. From -1e308 to 1e308 the span of 2e308 exceeds the
    // largest double, so a plain subtraction gives infinity. Near 1e15 neighbouring doubles are
    // 0.125 apart, so a step of 0.2 could not be evenly spaced.
    const struct {
        const char* what;
        double lo, hi;
        bool includeZero;
    } cases[] = {
        {"all gains equal", 9.02, 9.02, false},
        {"all values zero", 0.0, 0.0, false},
        {"negative intercept", -3.27, 1.5, true},
        {"only negative values", -12.0, -11.2, false},
        {"a single channel with data", 8.61, 8.63, false},
        {"bounds given backwards", 5.0, 1.0, false},
        {"huge values", 2e12, 7e12, false},
        {"tiny values", 1e-9, 3e-9, false},
        {"equal tiny values", 3e-12, 3e-12, false},
        {"almost equal huge values", 1e15, 1e15 + 1.0, false},
        {"amplitudes from zero", 0.0, 647.3, true},
        {"infinite upper bound", 1.0, inf, false},
        {"no finite bound", nan, inf, false},
        {"whole double range", -1e308, 1e308, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ticks t = nice_ticks(c.lo, c.hi, 5, c.includeZero);
        // Puts backward bounds in order, and gives up on both if either is not finite: (1, inf)
        // demands no coverage even of 1.
        const double lo = std::isfinite(c.lo) && std::isfinite(c.hi) ? std::min(c.lo, c.hi) : NAN;
        const double hi = std::isfinite(c.lo) && std::isfinite(c.hi) ? std::max(c.lo, c.hi) : NAN;
        // NaN fails the comparison and stays NaN. Bounds beyond 1e300 also become NaN, so the
        // whole-range row must give a finite, well-labelled axis but need not reach 1e308.
        expect_usable(t, std::fabs(lo) <= 1e300 ? lo : NAN, std::fabs(hi) <= 1e300 ? hi : NAN);
        if (c.includeZero) {
            EXPECT_LE(t.lo, 0.0);
            EXPECT_GE(t.hi, 0.0);
        }
    }
}

TEST(NiceTicks, EqualValuesAreCentredInAnAxisOfAFewPercent) {
    const Ticks t = nice_ticks(9.02, 9.02);
    EXPECT_LT(t.lo, 9.02);
    EXPECT_GT(t.hi, 9.02);
    EXPECT_LT(t.hi - t.lo, 2.0);
    EXPECT_GT(t.hi - t.lo, 0.1);
}

TEST(NiceTicks, NegativeInterceptPutsATickOnZero) {
    const Ticks t = nice_ticks(-3.27, 1.5, 5, true);
    EXPECT_DOUBLE_EQ(t.step, 1.0);
    EXPECT_DOUBLE_EQ(t.lo, -4.0);
    EXPECT_DOUBLE_EQ(t.hi, 2.0);
    bool zero = false;
    // Compares exactly, so a tick left at something like 1e-17 by accumulated rounding does not
    // count as zero.
    for (const double v : t.values)
        zero = zero || v == 0.0;
    EXPECT_TRUE(zero);
    EXPECT_EQ(format_tick(-4.0, t), "-4");
    EXPECT_EQ(format_tick(0.0, t), "0");
}

TEST(FormatTick, LabelsFollowTheStep) {
    // Decimals come from the axis, not from the value: one decimal could not show 0.05.
    EXPECT_EQ(format_tick(0.05, nice_ticks(0.0, 0.2)), "0.05");
    EXPECT_EQ(format_tick(600.0, nice_ticks(0.0, 647.3, 4, true)), "600");
    // A value that is zero but for rounding prints without a sign.
    const Ticks t = nice_ticks(-0.3, 0.3);
    EXPECT_EQ(format_tick(-1e-17, t), "0.0");
    const Ticks huge = nice_ticks(2e12, 7e12);
    EXPECT_TRUE(huge.scientific);
    EXPECT_EQ(format_tick(5e12, huge), "5e+12");
    const Ticks tiny = nice_ticks(1e-9, 3e-9);
    EXPECT_TRUE(tiny.scientific);
    EXPECT_EQ(format_tick(1.5e-9, tiny), "1.5e-09");
}

TEST(ChannelTicks, OneTickPerChannelWithHalfAChannelAtEachEnd) {
    // The bounds lie half a channel outside the outer ticks, so expect_usable, which wants ticks
    // on the bounds, does not fit this axis.
    const Ticks t = channel_ticks(32);
    ASSERT_EQ(t.values.size(), 32u);
    EXPECT_EQ(t.values.front(), 0.0);
    EXPECT_EQ(t.values.back(), 31.0);
    EXPECT_EQ(t.lo, -0.5);
    EXPECT_EQ(t.hi, 31.5);
    EXPECT_EQ(format_tick(31.0, t), "31");
}

TEST(Scale, MapsEndsAndRunsBackwardsForPageY) {
    // Data 0 to 100 maps to page 500 down to 100, so 25 lands at 500 - 0.25 * 400 = 400.
    const Scale sy{0.0, 100.0, 500.0, 100.0};
    EXPECT_DOUBLE_EQ(sy(0.0), 500.0);
    EXPECT_DOUBLE_EQ(sy(100.0), 100.0);
    EXPECT_DOUBLE_EQ(sy(25.0), 400.0);
    // An empty data range would divide by zero; the middle of the page range is expected instead.
    const Scale flat{3.0, 3.0, 10.0, 20.0};
    EXPECT_DOUBLE_EQ(flat(3.0), 15.0);
}

TEST(Layout, GridCellsTileTheAreaRowByRow) {
    const Rect area{30.0, 64.0, 781.89, 505.28};
    const double gap = 9.0;
    for (int i = 0; i < 16; ++i) {
        const Rect c = grid_cell(area, 4, 4, i, gap);
        EXPECT_GE(c.x, area.x - 1e-9);
        EXPECT_LE(c.right(), area.right() + 1e-9);
        EXPECT_GE(c.y, area.y - 1e-9);
        EXPECT_LE(c.bottom(), area.bottom() + 1e-9);
        // Cells are numbered along the row, so i + 1 is the right neighbour except in the last
        // column, and i + 4 is the cell below except in the last row.
        if (i % 4 != 3) {
            EXPECT_NEAR(grid_cell(area, 4, 4, i + 1, gap).x - c.right(), gap, 1e-9);
        }
        if (i < 12) {
            EXPECT_NEAR(grid_cell(area, 4, 4, i + 4, gap).y - c.bottom(), gap, 1e-9);
        }
    }
    // With the gaps checked above, reaching the far corner shows that no space is left over.
    EXPECT_NEAR(grid_cell(area, 4, 4, 15, gap).right(), area.right(), 1e-9);
    EXPECT_NEAR(grid_cell(area, 4, 4, 15, gap).bottom(), area.bottom(), 1e-9);
    // Margins of 8 + 8 exceed the side of 10; the size must stop at 0 rather than become -6.
    const Rect shrunk = inset({0, 0, 10, 10}, 8, 8, 8, 8);
    EXPECT_EQ(shrunk.w, 0.0);
    EXPECT_EQ(shrunk.h, 0.0);
}

TEST(Layout, WrapTextKeepsLinesWithinTheWidth) {
    const auto width = [](std::string_view s) { return static_cast<double>(s.size()); };
    const auto lines =
        wrap_text("a channel  needs a look when unbelievably-long-word x", 12, width);
    // "needs a look" is exactly 12 wide and still fits. The 22-character word is not split but
    // overflows on its own line, and the double space leaves no blank at a line start.
    const std::vector<std::string> expected = {"a channel", "needs a look", "when",
                                               "unbelievably-long-word", "x"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(wrap_text("", 10, width).empty());
}

// Widths in characters (code points), as a monospace font would have them;
// counts what is measured.
struct CountingMeasure {
    long calls = 0;
    long bytes = 0;
    double operator()(std::string_view s) {
        ++calls;
        bytes += static_cast<long>(s.size());
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "χ²" adds 4 to bytes
        // but only 2 to the width.
        double chars = 0;
        for (const char c : s)
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return chars;
    }
};

TEST(Text, FitToWidthCutsAtACharacterAndEndsWithAnEllipsis) {
    struct Case {
        std::string text;
        double width;
        std::string fitted;
    };
    // The ellipsis takes part of the width: at 10, nine characters remain before it.
    const Case cases[] = {
        {"korvo100000", 20, "korvo100000"},  // fits: unchanged
        {"korvo100000", 11, "korvo100000"},  // exactly
        {"korvo100000", 10, "korvo1000…"},
        {"χ²χ²χ²", 4, "χ²χ…"},  // never half a character
        {"abc", 1, "…"},
        {"abc", 0.5, "…"},  // nothing fits: the ellipsis alone
    };
    for (const Case& c : cases) {
        CountingMeasure m;
        EXPECT_EQ(fit_to_width(c.text, c.width, std::ref(m)), c.fitted) << c.text << " " << c.width;
    }
}

// A chip identifier of 131,000 characters took minutes when every shorter
// prefix was measured in turn: the work must grow as n log n, not n^2.
TEST(Text, FitToWidthMeasuresLogarithmicallyManyPrefixes) {
    for (const std::size_t n : {1000u, 131000u}) {
        const std::string text(n, 'x');
        CountingMeasure m;
        // std::ref makes the calls count in m itself; counts kept in a copy would leave m at zero
        // and the limits below would pass without testing anything.
        const std::string fitted = fit_to_width(text, 100, std::ref(m));
        EXPECT_EQ(fitted, std::string(99, 'x') + "…");
        const double log2n = std::log2(static_cast<double>(n));
        // For 131000 characters log2 is just under 17, so at most 16 + 3 = 19 measurements are
        // allowed.
        EXPECT_LE(m.calls, static_cast<long>(log2n) + 3) << n;
        EXPECT_LE(m.bytes, static_cast<long>((log2n + 3) * static_cast<double>(n))) << n;
    }
}

TEST(RobustRange, FarValuesFallOutsideAndTheBulkKeepsItsScale) {
    std::vector<double> noise(31, 1.5);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] += 0.01 * static_cast<double>(i % 5);
    noise.push_back(600.0);  // one channel far out
    const ValueRange r = robust_range(noise);
    // Both bounds are values from the data, 1.5 and 1.54, not computed limits around it.
    EXPECT_EQ(r.lo, 1.5);
    EXPECT_DOUBLE_EQ(r.hi, 1.54);
    // Equal values with a minimum spread keep a value a little off.
    const ValueRange flat = robust_range({2.0, 2.0, 2.0, 2.3}, 6.0, 0.1);
    // Three of the four values are equal, so the spread of the bulk can be zero, and without a
    // minimum 2.3 could be cut off.
    EXPECT_EQ(flat.hi, 2.3);
    // With nothing finite the range is 0 to 0, which nice_ticks accepts, as the "all values zero"
    // row above shows.
    const ValueRange none = robust_range({NAN, INFINITY});
    EXPECT_EQ(none.lo, 0.0);
    EXPECT_EQ(none.hi, 0.0);
}

TEST(Text, InvalidUtf8AndControlCharactersBecomeQuestionMarks) {
    EXPECT_EQ(valid_utf8("20mV_calib-odd"), "20mV_calib-odd");
    EXPECT_EQ(valid_utf8("χ²/ndf ±1σ"), "χ²/ndf ±1σ");
    // The literal is split because a hex escape would otherwise take the following b as another
    // digit.
    EXPECT_EQ(valid_utf8("a\xff"
                         "b"),
              "a?b");
    EXPECT_EQ(valid_utf8("\xc3"), "?");            // cut short
    EXPECT_EQ(valid_utf8("\xc0\xaf"), "??");       // overlong '/'
    // Each rejected byte gets its own question mark, so three bytes give three.
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "???");  // UTF-16 surrogate
    EXPECT_EQ(valid_utf8("tab\there\n"), "tab?here?");
}

// Only what shows at the tolerance is kept: flat and straight runs become
// their ends, a spike and a bend stay, a point within the tolerance goes.
TEST(SimplifyPolyline, KeepsTheShapeWithinTheTolerance) {
    using P = std::vector<Point>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        P in;
        P out;
    };
    // In "noise beyond", -0.11 exceeds the tolerance and is kept; the point at 0.02 is then about
    // 0.075 from the new line through it and goes. In "back to the start" both ends coincide, so
    // the line between them has no length and distance must still work.
    for (const Case& c : std::vector<Case>{
             {"empty", {}, {}},
             {"two points", {{0, 0}, {1, 5}}, {{0, 0}, {1, 5}}},
             {"straight", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {3, 3}}},
             {"noise within", {{0, 0}, {1, 0.05}, {2, -0.09}, {3, 0}}, {{0, 0}, {3, 0}}},
             {"noise beyond",
              {{0, 0}, {1, 0.02}, {2, -0.11}, {3, 0}},
              {{0, 0}, {2, -0.11}, {3, 0}}},
             {"spike",
              {{0, 0}, {1, 0}, {2, 9}, {3, 0}, {4, 0}},
              {{0, 0}, {1, 0}, {2, 9}, {3, 0}, {4, 0}}},
             {"bend", {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}}, {{0, 0}, {2, 0}, {4, 2}}},
             {"back to the start", {{0, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 1}, {0, 0}}},
         }) {
        SCOPED_TRACE(c.what);
        const P got = simplify_polyline(c.in, 0.1);
        // Fatal, because the loop indexes c.out by the size of got.
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Exact comparison is right here: kept points are input points, not recomputed ones.
            EXPECT_EQ(got[i].x, c.out[i].x) << i;
            EXPECT_EQ(got[i].y, c.out[i].y) << i;
        }
    }
    const P gap = simplify_polyline({{0, 0}, {1, 0}, {2, nan}, {3, 0}, {4, 0}, {5, 0}}, 0.1);
    ASSERT_GE(gap.size(), 3u);
    EXPECT_EQ(std::count_if(gap.begin(), gap.end(), [](const Point& p) { return std::isnan(p.y); }),
              1)
        << "a point that is not finite is kept";
    EXPECT_EQ(gap.front().x, 0.0);
    EXPECT_EQ(gap.back().x, 5.0);
}

}  // namespace
}  // namespace ampgain::report
