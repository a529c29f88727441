// Pages 2 and 3: the gain curve of every channel with its fit, and under it
// a strip of the pulls of the measured points, on one scale for the page.
#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "gain/gain_curves.h"
#include "report/report_pages.h"
#include "report/report_pages_parts.h"

namespace ampgain::report {
namespace {

// The charge axis is the same for all 32 panels; the amplitude axis is each
// channel's own, so that a low or saturating channel still shows its shape.
Ticks charge_ticks(const ChipReport& r) {
    // The configured steps come first, so the axis spans the full scan even if the last steps are
    // missing. Measured charges can then only widen it; a charge that is not finite is passed
    // over, as an infinite one would leave no usable axis.
    const DetectorConfig& config = detector_config(r.idetConfig);
    double xMax = 0.0;
    for (int s = 0; s < config.nSteps; ++s)
        xMax = std::max(xMax, step_charge(config, s));
    for (const ChannelReport& c : r.channels) {
        for (const GraphPoint& p : c.points) {
            if (std::isfinite(p.x)) xMax = std::max(xMax, p.x);
        }
    }
    return nice_ticks(0.0, xMax, 4, true);
}

// Index `i` counts the same step in the channel's graph points and in its health points. A step
// past the end of the health list counts as not measured.
bool measured(const ChipReport& r, const ChannelReport& c, std::size_t i) {
    const auto& points = r.health.channels[c.channel].points;
    return i < points.size() && points[i].measured;
}

Ticks amplitude_ticks(const ChipReport& r, const ChannelReport& c) {
    // Both limits start at zero, so zero stays on the axis. Points count with their error bars,
    // and a point with a value or error that is not finite is left out of the range.
    double yMin = 0.0;
    double yMax = 0.0;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        const GraphPoint& p = c.points[i];
        if (!measured(r, c, i) || !std::isfinite(p.y) || !std::isfinite(p.ey)) continue;
        yMin = std::min(yMin, p.y - p.ey);
        yMax = std::max(yMax, p.y + p.ey);
    }
    // Saturated steps are not part of the fit but are drawn as squares, so the axis has to reach
    // up to them.
    for (const SaturatedStep& s : c.saturated) {
        if (std::isfinite(s.amplitude)) yMax = std::max(yMax, s.amplitude);
    }
    // A dip below zero of less than 2 % of the maximum is ignored, so that noise near zero does
    // not cost the panel a negative tick. With a maximum of 500 mV, -8 starts the axis at 0, while
    // -12 keeps its negative part.
    if (yMin > -0.02 * yMax) yMin = 0.0;
    return nice_ticks(yMin, yMax, 4, true);
}

// One symmetric pull axis for the page's panels, wide enough for the bulk of
// their pulls; a pull beyond it is an arrow.
Ticks pull_ticks(const ChipReport& r, int first) {
    // Magnitudes are collected, not signed pulls, because the axis is mirrored about zero. The 16
    // channels of the page are pooled: `first` 16 reads channels 16 to 31.
    std::vector<double> magnitudes;
    for (int ch = first; ch < first + kChannelsPerPage; ++ch) {
        for (const health::CurvePoint& p : r.health.channels[ch].points) {
            if (p.pull) magnitudes.push_back(std::fabs(*p.pull));
        }
    }
    const ValueRange range = robust_range(magnitudes, 6.0, 0.05);
    // The floor of 0.1 keeps the axis from collapsing when the pulls are missing or tiny: an upper
    // range of 0.03 still gives an axis from at least -0.1 to 0.1.
    const double half = std::max(range.hi, 0.1);
    return nice_ticks(-half, half, 3, true);
}

void panel_heading(cairo_t* cr, const ChannelReport& c, const Rect& cell) {
    const bool flagged = c.flags != 0;
    // The background goes down before the text, which it would otherwise cover.
    if (flagged) {
        set_color(cr, kFlagBackground);
        cairo_rectangle(cr, cell.x, cell.y, cell.w, 11.0);
        fill(cr);
    }
    set_color(cr, flagged ? kRed : kText);
    set_font(cr, 7.5, true);
    text(cr, cell.x + 2.0, cell.y + 8.5, format_message("ch %d", c.channel));
    set_font(cr, 7.5);
    std::string value;
    if (c.status == ChannelStatus::Fitted) {
        value = format_message("gain %.2f ± %.2f mV/fC", c.fit.p1, c.fit.e1);
    } else if (c.status == ChannelStatus::NoData) {
        value = "no data";
    } else {
        // The reason for this is written inside the plot by panel_notes, where there is more room.
        value = "gain not determined";
    }
    text(cr, cell.right() - 2.0, cell.y + 8.5, fit_text(cr, value, cell.w - 34.0), Align::Right);
}

void draw_points(cairo_t* cr, const ChipReport& r, const ChannelReport& c, const Axes& a) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    if (c.status == ChannelStatus::Fitted) {
        // The fit line covers just the part of the fit range that lies on the axis; it is not
        // extended to points the fit did not use.
        const double x0 = std::max<double>(config.fitMin, a.x.lo);
        const double x1 = std::min<double>(config.fitMax, a.x.hi);
        set_color(cr, kBlue);
        line(cr, a.sx(x0), a.sy(c.fit.p0 + c.fit.p1 * x0), a.sx(x1), a.sy(c.fit.p0 + c.fit.p1 * x1),
             0.8);
    }
    // In the fit range: black bars and discs; outside: grey bars and rings.
    // A bar within its disc is hidden by it and not drawn.
    const double radius = 1.4;
    // Index 0 holds bars outside the fit range and index 1 those inside, so the bool `inFit`
    // serves as the index. Shapes are gathered first and drawn in a few calls per panel, which
    // also fixes what lies on top.
    Segments bars[2];
    Discs inside;
    Outlines outside;
    const auto bar = [&](bool inFit, double x, double y, double x0, double y0, double x1,
                         double y1) {
        // Bars outside the fit range are kept whatever their length: their marker is an open ring,
        // which hides nothing.
        if (!inFit || !inside_disc(x, y, radius, x0, y0, x1, y1, 0.5))
            bars[inFit].add(x0, y0, x1, y1);
    };
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        if (!measured(r, c, i)) continue;
        const GraphPoint& p = c.points[i];
        // Both ends of the fit range belong to it. The pull strip takes the same decision from the
        // health points' `inFitRange`.
        const bool inFit = p.x >= config.fitMin && p.x <= config.fitMax;
        const double x = a.sx(p.x);
        const double y = a.sy(p.y);
        // An error that is zero, negative or not finite gives no bar, but the marker is still
        // drawn.
        if (p.ey > 0.0 && std::isfinite(p.ey))
            bar(inFit, x, y, x, a.sy(p.y - p.ey), x, a.sy(p.y + p.ey));
        if (p.ex > 0.0 && std::isfinite(p.ex))
            bar(inFit, x, y, a.sx(p.x - p.ex), y, a.sx(p.x + p.ex), y);
        if (inFit) {
            inside.add(x, y);
        } else {
            outside.add(x, y);
        }
    }
    // Grey goes first so that the fitted points lie over their neighbours, and within a colour the
    // bars go before the markers. The red squares of saturated steps come last, on top of
    // everything.
    set_color(cr, kGrey);
    bars[0].stroke(cr, 0.5);
    outside.rings(cr, radius);
    set_color(cr, kBlack);
    bars[1].stroke(cr, 0.5);
    inside.fill(cr, radius);
    Outlines saturated;
    for (const SaturatedStep& s : c.saturated)
        saturated.add(a.sx(s.charge), a.sy(s.amplitude));
    set_color(cr, kRed);
    saturated.squares(cr, 1.8);
}

void panel_notes(cairo_t* cr, const ChannelReport& c, const Rect& plot) {
    set_font(cr, 5.5);
    if (c.status == ChannelStatus::Fitted) {
        set_color(cr, (c.flags & kFlagChi2) != 0 ? kRed : kGrey);
        // The test for `ndf` comes first: a line through two points has no degree of freedom left,
        // so there is no ratio to show and nothing is wrong with the errors.
        text(cr, plot.x + 3.0, plot.y + 7.0,
             c.fit.ndf == 0 ? "ndf 0"
             : c.chi2PerNdf ? format_message("χ²/ndf %.2f", *c.chi2PerNdf)
                            : "χ²/ndf nan");  // the errors not known
    } else if (c.status != ChannelStatus::NoData) {
        set_color(cr, kRed);
        text(cr, plot.x + 3.0, plot.y + 7.0, fit_text(cr, c.gainNotDetermined, plot.w - 6.0));
    }
    // When all steps are saturated, the note at the top already gives the reason, so the list of
    // steps is left out. Otherwise the step numbers are joined as in "saturated: 9,10".
    if (!c.saturated.empty() && c.status != ChannelStatus::AllSaturated) {
        set_color(cr, kRed);
        std::string steps;
        for (const SaturatedStep& s : c.saturated) {
            if (!steps.empty()) steps += ",";
            steps += std::to_string(s.step);
        }
        text(cr, plot.right() - 3.0, plot.bottom() - 3.0, "saturated: " + steps, Align::Right);
    }
    if (c.status == ChannelStatus::NoData) {
        set_color(cr, kGrey);
        set_font(cr, 8.0);
        text(cr, plot.x + plot.w / 2, plot.y + plot.h / 2, "no data", Align::Centre);
    }
}

void draw_pull_strip(cairo_t* cr, const ChipReport& r, const ChannelReport& c, const Axes& curve,
                     const Ticks& pulls, const Rect& strip) {
    // The strip takes over the charge axis of the curve, so each pull stands directly below its
    // point.
    const Axes a = make_axes(strip, curve.x, pulls);
    // Just three labels fit in the low strip. The limits are unchanged, so the labelled axes and
    // `a` place values alike.
    Ticks labelled = pulls;
    labelled.values = {pulls.lo, 0.0, pulls.hi};
    draw_axes(cr, make_axes(strip, curve.x, labelled), {5.0, 5.5, "charge (fC)", "pull"});
    set_color(cr, kGrey);
    line(cr, strip.x, a.sy(0.0), strip.right(), a.sy(0.0), 0.4);
    const auto& points = r.health.channels[c.channel].points;
    // In the fit range black stems and discs, outside grey stems and rings.
    Segments stems[2];
    Discs inside;
    Outlines outside;
    for (std::size_t i = 0; i < c.points.size() && i < points.size(); ++i) {
        if (!points[i].pull) continue;
        const double x = a.sx(c.points[i].x);
        const bool inFit = points[i].inFitRange;
        // An off-scale arrow is drawn at once, unlike the stems and markers, so its colour must be
        // set before the call. Such a pull then gets no stem or marker.
        set_color(cr, inFit ? kBlack : kGrey);
        if (draw_off_scale(cr, strip, a.sy, x, *points[i].pull, "%.2g")) continue;
        const double y = a.sy(*points[i].pull);
        // A stem is dropped when the disc covers it. At 4 points per unit of pull, a pull of 0.1
        // is a stem of 0.4 points, inside the disc of radius 1.1.
        if (!inFit || !inside_disc(x, y, 1.1, x, a.sy(0.0), x, y, 0.6))
            stems[inFit].add(x, a.sy(0.0), x, y);
        if (inFit) {
            inside.add(x, y);
        } else {
            outside.add(x, y);
        }
    }
    set_color(cr, kGrey);
    stems[0].stroke(cr, 0.6);
    outside.rings(cr, 1.1);
    set_color(cr, kBlack);
    stems[1].stroke(cr, 0.6);
    inside.fill(cr, 1.1);
}

void draw_curve_panel(cairo_t* cr, const ChipReport& r, const ChannelReport& c, const Ticks& charge,
                      const Ticks& pulls, const Rect& cell) {
    panel_heading(cr, c, cell);
    const Rect body = inset(cell, 30.0, 13.0, 3.0, 19.0);
    // The strip is 24 points high unless that is more than 30 % of the body: a body of 88 points
    // gets 24, one of 60 gets 18.
    const double stripHeight = std::min(24.0, body.h * 0.3);
    // The strip's height is taken off even if no strip is drawn, so that the plots of all panels
    // have the same size.
    const Rect plot{body.x, body.y, body.w, body.h - stripHeight - 2.0};
    const Rect strip{body.x, plot.bottom() + 2.0, body.w, stripHeight};
    const Axes a = make_axes(plot, charge, amplitude_ticks(r, c));
    // Without a strip (no fit) the curve's own axis is labelled.
    const bool stripDrawn = c.status == ChannelStatus::Fitted;
    AxisStyle style{5.5, 6.0, stripDrawn ? "" : "charge (fC)", "amplitude (mV)"};
    style.xLabels = !stripDrawn;
    draw_axes(cr, a, style);
    // The fit line and long error bars can leave the amplitude range, and the clip cuts them at
    // the frame. The notes and the strip follow after it is lifted.
    clip_to(cr, plot);
    draw_points(cr, r, c, a);
    unclip(cr);
    panel_notes(cr, c, plot);
    if (stripDrawn) draw_pull_strip(cr, r, c, a, pulls, strip);
}

std::string error_line(const ChipReport& r) {
    const ChipStats& st = r.stats;
    if (!st.medianGainError || !st.medianGainErrorAmplitudeOnly) return "";
    const double quoted = *st.medianGainError;
    const double amplitudes = *st.medianGainErrorAmplitudeOnly;
    // Independent errors add in quadrature, so the charge part is what remains: quoted 0.5 and
    // amplitudes 0.3 give sqrt(0.25 - 0.09) = 0.4, and the charge dominates. The two inputs are
    // separate medians, so the difference could fall below zero; it is held at 0 to keep the root
    // defined.
    const double charge = std::sqrt(std::max(0.0, quoted * quoted - amplitudes * amplitudes));
    const char* dominant = charge > amplitudes
                               ? "the charge error of 0.1 fC given to every point dominates"
                               : "the amplitude errors dominate";
    return format_message(
        "Gain error: %s the quoted error (median %.3g mV/fC, as in the gain log); from the "
        "amplitudes alone it would be %.3g mV/fC.",
        dominant, quoted, amplitudes);
}

void draw_legend(cairo_t* cr, double x, double y, const DetectorConfig& config) {
    set_font(cr, 7.0);
    // The lambda moves `x` past its label, so the entries follow one another. It leaves the colour
    // black, which is why each symbol sets its own colour before it is drawn.
    const auto item = [&](const std::string& label) {
        set_color(cr, kBlack);
        text(cr, x, y, label);
        x += text_width(cr, label) + 12.0;
    };
    set_color(cr, kBlack);
    dot(cr, x + 3.0, y - 2.5, 1.6, true);
    x += 8.0;
    item("step in the fit range");
    set_color(cr, kGrey);
    dot(cr, x + 3.0, y - 2.5, 1.6, false);
    x += 8.0;
    item("outside the fit range");
    set_color(cr, kRed);
    square(cr, x + 3.0, y - 2.5, 1.8);
    x += 8.0;
    item("saturated step, left out");
    set_color(cr, kBlue);
    line(cr, x, y - 2.5, x + 12.0, y - 2.5, 0.8);
    x += 16.0;
    item(format_message("fit over %d to %d fC", config.fitMin, config.fitMax));
    item("strip: pull (residual / its error); red title: needs a look");
}

}  // namespace

void draw_curves_page(cairo_t* cr, const ChipReport& r, int page) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    // Page 0 is the summary, so page 1 starts at channel 0 and page 2 at channel 16. Other page
    // numbers would index past the channels.
    const int first = (page - 1) * kChannelsPerPage;
    draw_page_title(
        cr, 13.0, 36.0, "Gain curves",
        chip_title(r) + format_message("   channels %d to %d", first, first + kChannelsPerPage - 1),
        "Amplitude vs Sig");
    draw_legend(cr, kMargin, 48.0, config);
    set_font(cr, 7.0);
    set_color(cr, kText);
    text(cr, kMargin, 58.0, fit_text(cr, error_line(r), kPageWidth - 2 * kMargin));

    // Both axes are worked out once and handed to the 16 panels, which makes the panels comparable
    // by eye.
    const Ticks charge = charge_ticks(r);
    const Ticks pulls = pull_ticks(r, first);
    const Rect grid{kMargin, 64.0, kPageWidth - 2 * kMargin, kPageHeight - 64.0 - 24.0};
    for (int i = 0; i < kChannelsPerPage; ++i) {
        draw_curve_panel(cr, r, r.channels[first + i], charge, pulls,
                         grid_cell(grid, 4, 4, i, 9.0));
    }
    std::string note =
        "amplitude: mean pulse height above the baseline; charge: step amplitude × " +
        format_message("%g fC/mV", config.chargeScale) + "; one charge axis";
    // With a first step of 2 the note reads "steps 0 to 1". With 0 there is nothing to explain.
    if (config.firstStep > 0) {
        note += format_message("; steps 0 to %d are not measured, not drawn", config.firstStep - 1);
    }
    draw_footer(cr, r, page, note);
}

}  // namespace ampgain::report
