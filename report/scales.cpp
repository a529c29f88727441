/*
 * Holds the arithmetic behind drawing plots and text: axis ticks, the mapping from values to
 * positions, page layout, line breaking, outlier-resistant ranges, text cleaning and curve
 * thinning. The functions keep no state between calls. Axes are made in two steps: nice_ticks or
 * channel_ticks chooses the bounds, step and number style, and format_tick needs that same Ticks
 * to label its values consistently. Text widths come from a `measure` callback, so the wrapping
 * and shortening do not depend on a font or drawing library.
 */
#include "report/scales.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "numeric/median.h"

namespace ampgain::report {
namespace {

// Beyond this the arithmetic of an axis (span, steps) could overflow.
constexpr double kLargest = 1e300;
// Below this a value counts as zero when an empty range is widened.
constexpr double kSmallest = 1e-290;

// NaN is tested first because std::clamp would pass it through.
double sane(double v, double fallback) {
    if (std::isnan(v)) return fallback;
    return std::clamp(v, -kLargest, kLargest);
}

std::string format(const char* fmt, int digits, double v) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, digits, v);
    return text;
}

}  // namespace

// Returns the smallest of 1, 2, 5 or 10 times a power of ten that is not below `rough`: 0.3 has
// the power 0.1 and gives 0.5. `rough` must be positive and finite, or the logarithm gives no
// usable exponent.
double nice_step(double rough) {
    const double exponent = std::floor(std::log10(rough));
    const double power = std::pow(10.0, exponent);
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        // The relative tolerance keeps a rough step that is already nice.
        if (m * power >= rough * (1.0 - 1e-12)) return m * power;
    }
    return 10.0 * power;
}

// The bounds are widened outwards to whole steps. For 0.3 to 9.7 with a target of 5, the rough
// step 1.88 becomes 2 and the ticks run from 0 to 10, six values. `target` is a wish for the
// number of intervals, not a promise.
Ticks nice_ticks(double dataMin, double dataMax, int target, bool includeZero) {
    const bool minOk = std::isfinite(dataMin);
    const bool maxOk = std::isfinite(dataMax);
    // A bound that is not finite takes the value of the other; if neither is finite both become 0,
    // and the widening below makes a range of them.
    double a = sane(minOk ? dataMin : (maxOk ? dataMax : 0.0), 0.0);
    double b = sane(maxOk ? dataMax : a, a);
    if (a > b) std::swap(a, b);
    if (includeZero) {
        a = std::min(a, 0.0);
        b = std::max(b, 0.0);
    }
    // A range this narrow relative to its values cannot be divided into steps. It is widened by 5%
    // on either side of its centre, so 50 to 50 becomes 47.5 to 52.5; around zero, where 5% would
    // be nothing, fixed bounds are used.
    if (!(b - a > 1e-12 * std::max(std::fabs(a), std::fabs(b)))) {
        const double centre = 0.5 * (a + b);
        if (std::fabs(centre) < kSmallest) {
            a = includeZero ? 0.0 : -1.0;
            b = 1.0;
        } else {
            const double pad = 0.05 * std::fabs(centre);
            a = centre - pad;
            b = centre + pad;
            if (includeZero) {
                a = std::min(a, 0.0);
                b = std::max(b, 0.0);
            }
        }
    }

    Ticks t;
    t.step = nice_step((b - a) / std::max(target, 1));
    // A bound within a hair of a tick is taken to lie on it.
    const double first = std::floor(a / t.step + 1e-9);
    const double last = std::ceil(b / t.step - 1e-9);
    const int n = static_cast<int>(last - first);
    for (int i = 0; i <= n; ++i) {
        // Multiplying from the first tick avoids the rounding error that repeated addition would
        // build up.
        double v = (first + i) * t.step;
        if (std::fabs(v) < 1e-9 * t.step) v = 0.0;
        t.values.push_back(v);
    }
    t.lo = t.values.front();
    t.hi = t.values.back();
    const double biggest = std::max(std::fabs(t.lo), std::fabs(t.hi));
    t.scientific = biggest >= 1e6 || biggest < 1e-3;
    // Enough decimals to show the step: 0.5 has a logarithm of about -0.3, whose floor is -1,
    // giving one decimal; a step of 2 gives none. The small offset keeps an exact power such as
    // 0.01 from slipping to the next lower integer.
    t.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(t.step) + 1e-9)));
    return t;
}

// Half a channel of margin on both sides keeps the outer channels off the frame: 4 channels span
// -0.5 to 3.5.
Ticks channel_ticks(int nChannels) {
    Ticks t;
    t.lo = -0.5;
    t.hi = nChannels - 0.5;
    t.step = 1.0;
    t.decimals = 0;
    for (int ch = 0; ch < nChannels; ++ch)
        t.values.push_back(ch);
    return t;
}

std::string format_tick(double v, const Ticks& ticks) {
    if (std::fabs(v) < 1e-9 * ticks.step) v = 0.0;
    if (ticks.scientific) {
        if (v == 0.0) return "0";
        const double biggest = std::max(std::fabs(ticks.lo), std::fabs(ticks.hi));
        // Significant digits needed to tell neighbouring ticks apart: with a largest bound of 2e6
        // and a step of 5e5 the exponents 6 and 5 give 2 digits, so 1500000 prints as 1.5e+06.
        const int digits = static_cast<int>(std::floor(std::log10(biggest)) -
                                            std::floor(std::log10(ticks.step) + 1e-9)) +
                           1;
        return format("%.*g", std::clamp(digits, 1, 15), v);
    }
    std::string text = format("%.*f", ticks.decimals, v);
    // A small negative value can round to "-0.0"; the sign is dropped when no other digit than 0
    // is left.
    if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
    return text;
}

// A range of zero width maps to the middle instead of dividing by zero. p1 may be below p0, as for
// an upward axis in downward coordinates, and values outside v0 to v1 are extrapolated, not
// clamped.
double Scale::operator()(double v) const {
    if (v1 == v0) return 0.5 * (p0 + p1);
    return p0 + (v - v0) * ((p1 - p0) / (v1 - v0));
}

Rect inset(const Rect& r, double left, double top, double right, double bottom) {
    return {r.x + left, r.y + top, std::max(0.0, r.w - left - right),
            std::max(0.0, r.h - top - bottom)};
}

// Cells are numbered row by row from 0. With width 100, 3 columns and a gap of 5, a cell is 30
// wide, and index 4 is column 1 of row 1, starting 35 from the left edge. `cols` and `rows` must
// be positive.
Rect grid_cell(const Rect& area, int cols, int rows, int index, double gap) {
    const double w = (area.w - gap * (cols - 1)) / cols;
    const double h = (area.h - gap * (rows - 1)) / rows;
    const int col = index % cols;
    const int row = index / cols;
    return {area.x + col * (w + gap), area.y + row * (h + gap), w, h};
}

std::vector<std::string> wrap_text(std::string_view text, double width,
                                   const std::function<double(std::string_view)>& measure) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t space = text.find(' ', pos);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        const std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        const std::string candidate =
            line.empty() ? std::string(word) : line + " " + std::string(word);
        // The first word of a line is taken without measuring, so a word wider than `width` gets
        // its own line and the loop still advances. Runs of spaces collapse to one.
        if (line.empty() || measure(candidate) <= width) {
            line = candidate;
        } else {
            lines.push_back(line);
            line = std::string(word);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string fit_to_width(std::string_view text, double width,
                         const std::function<double(std::string_view)>& measure) {
    if (measure(text) <= width) return std::string(text);
    static constexpr std::string_view kEllipsis = "…";
    // Character boundaries, so that a cut never splits a character.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    }
    // The widths of prefixes grow with their length: the longest that fits
    // is found by halving. cuts[0] = 0, the empty prefix, is the fallback.
    std::string candidate;
    // `lo` is a cut that fits, or 0, and `hi` one that does not, or the end. If even the ellipsis
    // alone is too wide, it is still returned.
    std::size_t lo = 0;
    std::size_t hi = cuts.size();
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        candidate.assign(text.substr(0, cuts[mid]));
        candidate += kEllipsis;
        if (measure(candidate) <= width) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    std::string result(text.substr(0, cuts.empty() ? 0 : cuts[lo]));
    result += kEllipsis;
    return result;
}

// Gives the extent of the values within k spreads of the median. For 10, 10, 10, 10, 50 the median
// deviation is 0, so minSpread decides: with minSpread 1 and k 5, the 50 is left out and the range
// is 10 to 10.
ValueRange robust_range(std::vector<double> values, double k, double minSpread) {
    // Must precede the median, since NaN has no place in an ordering.
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return {};
    const double m = *median(values);
    const double spread = std::max(kMadToSigma * *median_absolute_deviation(values, m), minSpread);
    ValueRange r{m, m};
    for (const double v : values) {
        if (std::fabs(v - m) > k * spread) continue;
        r.lo = std::min(r.lo, v);
        r.hi = std::max(r.hi, v);
    }
    return r;
}

// Each byte that starts no valid sequence becomes one '?', and so does each ASCII control
// character, newline and tab included.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        unsigned lowest = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lowest = 0x10000;
        }
        bool ok = len > 0 && i + len <= text.size();
        // Strips the length marker from the lead byte, leaving 5, 4 or 3 bits for lengths 2, 3 and
        // 4. For C3 A9, the 3 shifted by six bits plus 0x29 gives U+00E9.
        unsigned code = len == 1 ? c : c & (0x7Fu >> len);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF.
        ok = ok && code >= lowest && !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
        if (ok && c >= 0x20 && c != 0x7F) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += '?';
            i += ok ? len : 1;
        }
    }
    return out;
}

// Thins a curve in the manner of Douglas and Peucker, with a list of open spans instead of
// recursion. The end points are kept, and kept points stay in their original order.
std::vector<Point> simplify_polyline(const std::vector<Point>& points, double tolerance) {
    const std::size_t n = points.size();
    if (n < 3) return points;
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) keep[i] = 1;
    }
    // Spans between kept points, split at their farthest point while it is too far.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t from = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!keep[i]) continue;
        if (i > from + 1) spans.emplace_back(from, i);
        from = i;
    }
    while (!spans.empty()) {
        const auto [a, b] = spans.back();
        spans.pop_back();
        const Point& p = points[a];
        const Point& q = points[b];
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        const double length = std::hypot(dx, dy);
        // Distances to the chord times its length: no division per point.
        double farthest = -1.0;
        std::size_t at = a;
        for (std::size_t i = a + 1; i < b; ++i) {
            // The cross product is the distance times the chord length: for a chord from (0,0) to
            // (4,0) and a point (2,1) it is 4, which the division after the loop turns into 1.
            // Where the ends coincide there is no chord, so the distance to that shared point is
            // used.
            const double d = length > 0.0
                                 ? std::fabs(dy * (points[i].x - p.x) - dx * (points[i].y - p.y))
                                 : std::hypot(points[i].x - p.x, points[i].y - p.y);
            if (d > farthest) {
                farthest = d;
                at = i;
            }
        }
        if (length > 0.0) farthest /= length;
        if (!(farthest > tolerance)) continue;
        keep[at] = 1;
        // A span without inner points has nothing left to decide and is not queued, so the spans
        // shrink until the list is empty.
        if (at > a + 1) spans.emplace_back(a, at);
        if (b > at + 1) spans.emplace_back(at, b);
    }
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) out.push_back(points[i]);
    }
    return out;
}

}  // namespace ampgain::report
