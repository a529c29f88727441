/*
 * Draws a filled and framed box with the verdict in large type, the failing rules below it and the
 * limits in grey at the bottom. The list of lines is settled first, because the box's height
 * follows from it and the box has to be painted before the text. The cairo state is saved and
 * restored around the drawing, so the caller's colour and line width survive.
 */
#include "report/verdict_panel.h"

#include <algorithm>
#include <string>

#include "base/console.h"
#include "report/drawing.h"

namespace ampgain::report {
namespace {

constexpr int kMaxFailingLines = 4;

void font(cairo_t* cr, double size, bool bold) {
    set_font(cr, size, bold);
}

double width_of(cairo_t* cr, const std::string& s) {
    return text_width(cr, s);
}

void show(cairo_t* cr, double x, double y, const std::string& s) {
    text(cr, x, y, s);
}

// `s` cut with an ellipsis to `width`; the cut is found by bisection.
std::string fitted(cairo_t* cr, const std::string& s, double width) {
    if (width_of(cr, s) <= width) return s;
    // The text is known to be too wide at `hi`, and `lo` holds the longest cut found to fit. A cut
    // can fall inside a multi-byte character, so valid_utf8() is applied to each piece before it
    // is measured or returned.
    std::size_t lo = 0;
    std::size_t hi = s.size();
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        (width_of(cr, valid_utf8(s.substr(0, mid)) + "…") <= width ? lo : hi) = mid;
    }
    return valid_utf8(s.substr(0, lo)) + "…";
}

}  // namespace

double draw_verdict_panel(cairo_t* cr, const VerdictSummary& v, const Rect& area) {
    if (!v.judged) return 0.0;
    const double pad = 6.0;
    const double lineHeight = 9.0;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> all;
        for (const std::string& f : v.failing)
            all.push_back(valid_utf8(f));
        if (all.size() > static_cast<std::size_t>(kMaxFailingLines)) {
            // The last line is given up for the count. With 6 failures, 3 are shown and the fourth
            // line says "and 3 more": 6 - 4 + 1 = 3.
            const std::size_t more = all.size() - kMaxFailingLines + 1;
            all.resize(kMaxFailingLines - 1);
            all.push_back(format_message("and %zu more (see the JSON record)", more));
        }
        return all;
    }();
    // The extra line is the limits text. Four rule lines give 12 + 30 + 9 * 5 = 87.
    const double height = 2 * pad + 30.0 + lineHeight * static_cast<double>(lines.size() + 1);

    cairo_save(cr);
    if (v.pass) {
        cairo_set_source_rgb(cr, 0.90, 0.97, 0.90);
    } else {
        cairo_set_source_rgb(cr, 1.0, 0.92, 0.92);
    }
    cairo_rectangle(cr, area.x, area.y, area.w, height);
    fill(cr);
    if (v.pass) {
        cairo_set_source_rgb(cr, 0.10, 0.50, 0.15);
    } else {
        cairo_set_source_rgb(cr, 0.80, 0.08, 0.08);
    }
    cairo_set_line_width(cr, 1.2);
    cairo_rectangle(cr, area.x, area.y, area.w, height);
    stroke(cr);

    font(cr, 26.0, true);
    show(cr, area.x + pad, area.y + pad + 24.0, v.verdict);
    font(cr, 7.0, false);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    const double textWidth = area.w - 2 * pad;
    double y = area.y + pad + 30.0 + 7.0;
    for (const std::string& l : lines) {
        show(cr, area.x + pad, y, fitted(cr, l, textWidth));
        y += lineHeight;
    }
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    font(cr, 6.0, false);
    show(cr, area.x + pad, y, fitted(cr, valid_utf8(v.limits), textWidth));
    cairo_restore(cr);
    // Adds a gap of 6 below the box, so a box 87 high returns 93.
    return height + 6.0;
}

}  // namespace ampgain::report
