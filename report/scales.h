// Axis ticks, value-to-page scales and page layout for the calibration report.
// Plain numbers only: nothing here knows how a page is drawn.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ampgain::report {

// Ticks on "nice" values: multiples of a step of 1, 2 or 5 times a power of
// ten. The axis runs from the first tick to the last one.
struct Ticks {
    double lo = 0.0;
    double hi = 1.0;
    double step = 0.2;
    std::vector<double> values;  // lo, lo + step, ..., hi
    int decimals = 1;            // decimals a label needs to tell the ticks apart
    bool scientific = false;     // labels in exponent notation (huge or tiny values)
};

// The smallest step of the form {1, 2, 5} x 10^k that is not below `rough`
// (rough > 0 and finite).
double nice_step(double rough);

// Ticks for an axis that must show [dataMin, dataMax]; about `target` ticks.
// An empty or zero-width range, or a non-finite bound, still gives a usable
// axis around the value (or around 0). With `includeZero` the axis reaches 0.
Ticks nice_ticks(double dataMin, double dataMax, int target = 5, bool includeZero = false);

// The axis of channel numbers: one tick per channel, from -0.5 to 31.5.
Ticks channel_ticks(int nChannels);

// The label of tick value v: fixed with ticks.decimals, or exponent notation
// for huge or tiny values; never "-0".
std::string format_tick(double v, const Ticks& ticks);

// A linear map from a value range onto a page coordinate range; the page range
// may run backwards (y grows downwards on a page).
struct Scale {
    double v0 = 0.0;
    double v1 = 1.0;
    double p0 = 0.0;
    double p1 = 1.0;
    double operator()(double v) const;
};

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
};

// `r` shrunk by the given margins (a margin larger than the rectangle gives width or height 0).
Rect inset(const Rect& r, double left, double top, double right, double bottom);

// Cell `index` (row-major, 0-based) of a cols x rows grid over `area`, with `gap`
// between neighbouring cells.
Rect grid_cell(const Rect& area, int cols, int rows, int index, double gap);

// Splits `text` at spaces into lines no wider than `width` as measured by
// `measure`; a single word wider than `width` gets a line of its own.
std::vector<std::string> wrap_text(std::string_view text, double width,
                                   const std::function<double(std::string_view)>& measure);

// `text` (valid UTF-8) itself if measure(text) <= width, else its longest
// prefix that ends on a character boundary and, followed by "…", is no wider
// than `width`, with the "…". Measures O(log n) prefixes of the n bytes.
std::string fit_to_width(std::string_view text, double width,
                         const std::function<double(std::string_view)>& measure);

// The part of a value axis that keeps the bulk of `values` readable: the
// values within `k` robust sigma of their median (1.4826 x the median absolute
// deviation, at least `minSpread`). Values outside are drawn at the edge.
// Non-finite values are ignored; with no value the range is [0, 0].
struct ValueRange {
    double lo = 0.0;
    double hi = 0.0;
};
ValueRange robust_range(std::vector<double> values, double k = 6.0, double minSpread = 0.0);

// The points of a polyline that keep its shape to within `tolerance` (no
// point left out lies farther than that from the line drawn): the first and
// the last, and between them the farthest from the chord, again on each side
// (Douglas-Peucker). In order; a point that is not finite is kept.
struct Point {
    double x = 0.0;
    double y = 0.0;
};
std::vector<Point> simplify_polyline(const std::vector<Point>& points, double tolerance);

// `text` with every control character and every byte that is not part of valid
// UTF-8 replaced by '?', so that it can be drawn.
std::string valid_utf8(std::string_view text);

}  // namespace ampgain::report
