// Drawing primitives and axes for the report's pages, on Cairo: colours,
// fonts, text that fits its room, lines and markers, framed axes with ticks,
// and values beyond an axis drawn as arrows at its edge.
#pragma once

#include <cairo.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "report/scales.h"

namespace ampgain::report {

class PdfGraphics;

struct Color {
    double r, g, b;
};

inline constexpr Color kBlack{0.0, 0.0, 0.0};
inline constexpr Color kText{0.1, 0.1, 0.1};
inline constexpr Color kGrey{0.5, 0.5, 0.5};
inline constexpr Color kLightGrey{0.75, 0.75, 0.75};
inline constexpr Color kGridLine{0.88, 0.88, 0.88};
inline constexpr Color kRed{0.80, 0.08, 0.08};
inline constexpr Color kBlue{0.10, 0.30, 0.75};
inline constexpr Color kGreen{0.10, 0.55, 0.25};
inline constexpr Color kBand{0.86, 0.92, 1.0};
inline constexpr Color kWindow{1.0, 0.96, 0.85};
inline constexpr Color kFlagBackground{1.0, 0.93, 0.93};

enum class Align { Left, Centre, Right };

void set_color(cairo_t* cr, Color c);

// From now on the lines, marks and fills drawn on `cr` go to `g` (nullptr:
// back to Cairo); text stays Cairo's, shown in runs of one font and colour
// when `g` is replaced. `g` must outlive its use.
void draw_graphics_to(cairo_t* cr, PdfGraphics* g);
// Paint the current path with the context's colour, line width, dash, cap
// and clip, where draw_graphics_to sends it; the path is then cleared.
void stroke(cairo_t* cr);
void fill(cairo_t* cr);
// The faces by name through fontconfig from now on, as images need (their
// text is placed by fontconfig's hinting); call before anything is drawn.
// Otherwise the PDF's faces come from their files.
void choose_faces_by_name();
// The font faces the report keeps: let go of ours (before Cairo's caches are
// reset), then of the font library (after).
void release_font_faces();
void release_font_library();
void set_font(cairo_t* cr, double size, bool bold = false);

double text_width(cairo_t* cr, std::string_view s);
// The glyphs of `s` from (x, y) on its baseline, placed as Cairo places the
// glyphs of a text it shows; empty where that cannot be told.
std::vector<cairo_glyph_t> text_glyphs(cairo_t* cr, double x, double y, std::string_view s);
// Draws `s` with its baseline at y.
void text(cairo_t* cr, double x, double y, std::string_view s, Align align = Align::Left);
// `s` cut short with an ellipsis so that it is no wider than `width`; time
// O(n log n) in its length.
std::string fit_text(cairo_t* cr, std::string_view s, double width);

void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width);
void polyline(cairo_t* cr, const std::vector<Point>& points, double width);
void dot(cairo_t* cr, double x, double y, double r, bool filled);
void square(cairo_t* cr, double x, double y, double half);
void cross(cairo_t* cr, double x, double y, double half);
// A small filled triangle at (x, y) pointing up or down.
void arrow(cairo_t* cr, double x, double y, bool up, double half);

// Whether a stroke of `width` (butt ends) from (x0, y0) to (x1, y1) lies
// wholly inside the disc of radius r at (cx, cy), so that a filled disc drawn
// over it hides it: an error bar shorter than its marker is not drawn.
bool inside_disc(double cx, double cy, double r, double x0, double y0, double x1, double y1,
                 double width);

// Marks of one colour and line width gathered and drawn with one operation:
// a PDF page pays for every operation (its state, its numbers), and a page of
// many small strokes costs far more than the same marks in one path.
struct Segments {
    std::vector<std::array<double, 4>> s;
    void add(double x0, double y0, double x1, double y1) { s.push_back({x0, y0, x1, y1}); }
    void stroke(cairo_t* cr, double width) const;
};

// Filled discs of one radius, filled as one path.
struct Discs {
    std::vector<std::array<double, 2>> p;
    void add(double x, double y) { p.push_back({x, y}); }
    void fill(cairo_t* cr, double r) const;
};

// Open markers of one size: circles (`ring`) or squares, stroked as one path.
struct Outlines {
    std::vector<std::array<double, 2>> p;
    void add(double x, double y) { p.push_back({x, y}); }
    void rings(cairo_t* cr, double r) const;
    void squares(cairo_t* cr, double half) const;
};

// Lines, marks and fills only inside `r` (and any clip already set) until
// unclip; no text is drawn there.
void clip_to(cairo_t* cr, const Rect& r);
void unclip(cairo_t* cr);

struct Axes {
    Rect plot;
    Ticks x;
    Ticks y;
    Scale sx;
    Scale sy;
};

Axes make_axes(const Rect& plot, Ticks x, Ticks y);

struct AxisStyle {
    double tickFont = 6.0;
    double titleFont = 7.0;
    std::string xTitle;
    std::string yTitle;
    bool xGrid = true;
    bool xLabels = true;
};

// Grid lines, frame, ticks, tick labels and axis titles.
void draw_axes(cairo_t* cr, const Axes& a, const AxisStyle& style);

// A second value axis on the right edge of `plot`, with its own ticks and
// scale (`sy` maps its values onto the page), in colour `c`.
void draw_right_axis(cairo_t* cr, const Rect& plot, const Ticks& ticks, const Scale& sy,
                     const std::string& title, Color c, double tickFont = 6.0);

// A value of a point at page x on scale `sy` of `plot`: inside, nothing is
// drawn and false returned; beyond, an arrow at the edge it passed with the
// value printed beside it by `format` (a printf format of one double).
bool draw_off_scale(cairo_t* cr, const Rect& plot, const Scale& sy, double x, double v,
                    const char* format, bool labelLeft = false);

// Ticks for the bulk of `values` (robust_range), widened to include every
// finite value of `always` (a band, a threshold); about `target` ticks.
Ticks robust_ticks(const std::vector<double>& values, int target, bool includeZero,
                   double minSpread = 0.0, const std::vector<double>& always = {});

}  // namespace ampgain::report
