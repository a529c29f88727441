#include "report/drawing.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"

namespace ampgain::report {
namespace {

constexpr const char* kFont = "DejaVu Sans";

}  // namespace

void set_color(cairo_t* cr, Color c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void set_font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

namespace {

// Width of text that is already valid UTF-8.
double safe_width(cairo_t* cr, std::string_view safe) {
    const std::string s(safe);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

}  // namespace

double text_width(cairo_t* cr, std::string_view s) {
    return safe_width(cr, valid_utf8(s));
}

void text(cairo_t* cr, double x, double y, std::string_view s, Align align) {
    const std::string safe = valid_utf8(s);
    const double w = safe_width(cr, safe);
    const double left = align == Align::Left ? x : align == Align::Centre ? x - w / 2 : x - w;
    cairo_move_to(cr, left, y);
    cairo_show_text(cr, safe.c_str());
    cairo_new_path(cr);
}

std::string fit_text(cairo_t* cr, std::string_view s, double width) {
    return fit_to_width(valid_utf8(s), width,
                        [cr](std::string_view t) { return safe_width(cr, t); });
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width) {
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

void dot(cairo_t* cr, double x, double y, double r, bool filled) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0.0, 2.0 * M_PI);
    if (filled) {
        cairo_fill(cr);
    } else {
        cairo_set_line_width(cr, 0.6);
        cairo_stroke(cr);
    }
}

void square(cairo_t* cr, double x, double y, double half) {
    cairo_set_line_width(cr, 0.8);
    cairo_rectangle(cr, x - half, y - half, 2 * half, 2 * half);
    cairo_stroke(cr);
}

void cross(cairo_t* cr, double x, double y, double half) {
    line(cr, x - half, y - half, x + half, y + half, 0.7);
    line(cr, x - half, y + half, x + half, y - half, 0.7);
}

void arrow(cairo_t* cr, double x, double y, bool up, double half) {
    const double tip = up ? -half : half;
    cairo_move_to(cr, x, y + tip);
    cairo_line_to(cr, x - half, y - tip);
    cairo_line_to(cr, x + half, y - tip);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void clip_to(cairo_t* cr, const Rect& r) {
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
}

Axes make_axes(const Rect& plot, Ticks x, Ticks y) {
    Axes a{plot, std::move(x), std::move(y), {}, {}};
    a.sx = {a.x.lo, a.x.hi, plot.x, plot.right()};
    a.sy = {a.y.lo, a.y.hi, plot.bottom(), plot.y};
    return a;
}

void draw_axes(cairo_t* cr, const Axes& a, const AxisStyle& style) {
    const Rect& p = a.plot;
    set_color(cr, kGridLine);
    for (const double v : a.y.values)
        line(cr, p.x, a.sy(v), p.right(), a.sy(v), 0.4);
    if (style.xGrid) {
        for (const double v : a.x.values)
            line(cr, a.sx(v), p.y, a.sx(v), p.bottom(), 0.4);
    }
    set_color(cr, kBlack);
    cairo_set_line_width(cr, 0.7);
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_stroke(cr);

    set_font(cr, style.tickFont);
    const double tick = 2.5;
    for (const double v : a.x.values) {
        const double x = a.sx(v);
        line(cr, x, p.bottom(), x, p.bottom() - tick, 0.5);
        if (style.xLabels) {
            text(cr, x, p.bottom() + style.tickFont + 1.5, format_tick(v, a.x), Align::Centre);
        }
    }
    for (const double v : a.y.values) {
        const double y = a.sy(v);
        line(cr, p.x, y, p.x + tick, y, 0.5);
        text(cr, p.x - 2.0, y + style.tickFont * 0.35, format_tick(v, a.y), Align::Right);
    }
    set_font(cr, style.titleFont);
    if (!style.xTitle.empty()) {
        text(cr, p.x + p.w / 2, p.bottom() + style.tickFont + style.titleFont + 4.0, style.xTitle,
             Align::Centre);
    }
    if (!style.yTitle.empty()) {
        double widest = 0.0;
        set_font(cr, style.tickFont);
        for (const double v : a.y.values) {
            widest = std::max(widest, text_width(cr, format_tick(v, a.y)));
        }
        set_font(cr, style.titleFont);
        cairo_save(cr);
        cairo_translate(cr, p.x - widest - 5.0, p.y + p.h / 2);
        cairo_rotate(cr, -M_PI / 2);
        text(cr, 0.0, 0.0, style.yTitle, Align::Centre);
        cairo_restore(cr);
    }
}

void draw_right_axis(cairo_t* cr, const Rect& plot, const Ticks& ticks, const Scale& sy,
                     const std::string& title, Color c, double tickFont) {
    set_color(cr, c);
    set_font(cr, tickFont);
    double widest = 0.0;
    for (const double v : ticks.values) {
        const double y = sy(v);
        line(cr, plot.right(), y, plot.right() - 2.5, y, 0.5);
        const std::string label = format_tick(v, ticks);
        widest = std::max(widest, text_width(cr, label));
        text(cr, plot.right() + 2.0, y + tickFont * 0.35, label);
    }
    set_font(cr, tickFont + 1.0);
    cairo_save(cr);
    cairo_translate(cr, plot.right() + widest + 4.0 + tickFont, plot.y + plot.h / 2);
    cairo_rotate(cr, M_PI / 2);
    text(cr, 0.0, 0.0, title, Align::Centre);
    cairo_restore(cr);
}

bool draw_off_scale(cairo_t* cr, const Rect& plot, const Scale& sy, double x, double v,
                    const char* format, bool labelLeft) {
    const double y = sy(v);
    if (std::isfinite(y) && y >= plot.y - 0.01 && y <= plot.bottom() + 0.01) return false;
    const bool above = !(y > plot.y);  // NaN counts as above
    const double edge = above ? plot.y + 3.0 : plot.bottom() - 3.0;
    arrow(cr, x, edge, above, 2.4);
    set_font(cr, 5.0);
    text(cr, labelLeft ? x - 3.0 : x + 3.0, above ? edge + 6.0 : edge - 2.0,
         format_message(format, v), labelLeft ? Align::Right : Align::Left);
    return true;
}

Ticks robust_ticks(const std::vector<double>& values, int target, bool includeZero,
                   double minSpread, const std::vector<double>& always) {
    ValueRange r = robust_range(values, 6.0, minSpread);
    for (const double v : always) {
        if (!std::isfinite(v)) continue;
        r.lo = std::min(r.lo, v);
        r.hi = std::max(r.hi, v);
    }
    return nice_ticks(r.lo, r.hi, target, includeZero);
}

}  // namespace ampgain::report
