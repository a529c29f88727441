#include "report/report_pages.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "gain/gain_curves.h"
#include "report/scales.h"
#include "report/verdict_panel.h"
#include "run/console.h"

namespace ampgain::report {
namespace {

struct Color {
    double r, g, b;
};

constexpr Color kBlack{0.0, 0.0, 0.0};
constexpr Color kText{0.1, 0.1, 0.1};
constexpr Color kGrey{0.5, 0.5, 0.5};
constexpr Color kGridLine{0.88, 0.88, 0.88};
constexpr Color kRed{0.80, 0.08, 0.08};
constexpr Color kBlue{0.10, 0.30, 0.75};
constexpr Color kBand{0.86, 0.92, 1.0};
constexpr Color kFlagBackground{1.0, 0.93, 0.93};

constexpr double kMargin = 30.0;
constexpr const char* kFont = "DejaVu Sans";

enum class Align { Left, Centre, Right };

void set_color(cairo_t* cr, Color c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void set_font(cairo_t* cr, double size, bool bold = false) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

double text_width(cairo_t* cr, std::string_view s) {
    const std::string safe = valid_utf8(s);
    cairo_text_extents_t e;
    cairo_text_extents(cr, safe.c_str(), &e);
    return e.x_advance;
}

// Draws `s` with its baseline at y.
void text(cairo_t* cr, double x, double y, std::string_view s, Align align = Align::Left) {
    const std::string safe = valid_utf8(s);
    const double w = text_width(cr, safe);
    const double left = align == Align::Left ? x : align == Align::Centre ? x - w / 2 : x - w;
    cairo_move_to(cr, left, y);
    cairo_show_text(cr, safe.c_str());
    cairo_new_path(cr);
}

// `s` cut short with an ellipsis so that it is no wider than `width`.
std::string fit_text(cairo_t* cr, const std::string& s, double width) {
    std::string safe = valid_utf8(s);
    if (text_width(cr, safe) <= width) return safe;
    while (!safe.empty()) {
        // Drops the last character: its continuation bytes, then its first byte.
        while (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0xC0) == 0x80) {
            safe.pop_back();
        }
        if (!safe.empty()) safe.pop_back();
        if (text_width(cr, safe + "…") <= width) break;
    }
    return safe + "…";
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

struct Axes {
    Rect plot;
    Ticks x;
    Ticks y;
    Scale sx;
    Scale sy;
};

Axes make_axes(const Rect& plot, Ticks x, Ticks y) {
    Axes a{plot, std::move(x), std::move(y), {}, {}};
    a.sx = {a.x.lo, a.x.hi, plot.x, plot.right()};
    a.sy = {a.y.lo, a.y.hi, plot.bottom(), plot.y};
    return a;
}

struct AxisStyle {
    double tickFont = 6.0;
    double titleFont = 7.0;
    std::string xTitle;
    std::string yTitle;
    bool xGrid = true;
};

// Grid lines, frame, ticks, tick labels and axis titles.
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
        text(cr, x, p.bottom() + style.tickFont + 1.5, format_tick(v, a.x), Align::Centre);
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

void clip_to(cairo_t* cr, const Rect& r) {
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
}

std::string chip_title(const ChipReport& r) {
    return "korvo" + r.info.chip + "   " + r.info.tag;
}

void draw_footer(cairo_t* cr, const ChipReport& r, int page, const std::string& note) {
    set_font(cr, 6.5);
    set_color(cr, kGrey);
    const double y = kPageHeight - 14.0;
    text(cr, kMargin, y, note);
    text(cr, kPageWidth - kMargin, y,
         format_message("ampgain-report %s   page %d of %d", r.info.version.c_str(), page + 1,
                        kPageCount),
         Align::Right);
}

void gain_value_range(const ChipReport& r, bool gain, double& lo, double& hi) {
    lo = INFINITY;
    hi = -INFINITY;
    for (const ChannelReport& c : r.channels) {
        if (c.status != ChannelStatus::Fitted) continue;
        const double v = gain ? c.fit.p1 : c.fit.p0;
        double e = gain ? c.fit.e1 : c.fit.e0;
        if (!std::isfinite(e)) e = 0.0;
        lo = std::min(lo, v - e);
        hi = std::max(hi, v + e);
    }
}

// One of the two summary graphs: a fit parameter of every channel against
// the channel number.
void draw_parameter_graph(cairo_t* cr, const ChipReport& r, const Rect& block, bool gain) {
    set_color(cr, kText);
    set_font(cr, 9.0, true);
    text(cr, block.x, block.y + 9.0,
         gain ? "Fit Par 1: gain by channel" : "Fit Par 0: intercept by channel");

    double lo = 0.0;
    double hi = 0.0;
    gain_value_range(r, gain, lo, hi);
    const ChipStats& st = r.stats;
    if (gain && st.nCompared > 0) {
        lo = std::min(lo, st.medianGain - st.allowedDeviation);
        hi = std::max(hi, st.medianGain + st.allowedDeviation);
    }
    if (st.nFitted == 0) {
        lo = 0.0;
        hi = gain ? 10.0 : 1.0;
    }
    const Rect plot = inset(block, 40.0, 16.0, 6.0, 26.0);
    const Axes a = make_axes(plot, channel_ticks(kNChan), nice_ticks(lo, hi, 6, !gain));

    if (gain && st.nCompared > 0) {
        clip_to(cr, plot);
        set_color(cr, kBand);
        const double y0 = a.sy(st.medianGain + st.allowedDeviation);
        const double y1 = a.sy(st.medianGain - st.allowedDeviation);
        cairo_rectangle(cr, plot.x, y0, plot.w, y1 - y0);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    draw_axes(cr, a, {6.0, 7.5, "channel", gain ? "gain (mV/fC)" : "intercept (mV)", false});

    clip_to(cr, plot);
    if (gain && st.nCompared > 0) {
        set_color(cr, kBlue);
        const double dashes[] = {4.0, 2.0};
        cairo_set_dash(cr, dashes, 2, 0.0);
        line(cr, plot.x, a.sy(st.medianGain), plot.right(), a.sy(st.medianGain), 0.8);
        cairo_set_dash(cr, nullptr, 0, 0.0);
    }
    if (!gain && a.y.lo < 0.0 && a.y.hi > 0.0) {
        set_color(cr, kGrey);
        line(cr, plot.x, a.sy(0.0), plot.right(), a.sy(0.0), 0.6);
    }
    for (const ChannelReport& c : r.channels) {
        const double x = a.sx(c.channel);
        if (c.status != ChannelStatus::Fitted) {
            set_color(cr, kGrey);
            cross(cr, x, plot.bottom() - 5.0, 2.2);
            continue;
        }
        set_color(cr, c.flags != 0 ? kRed : kBlack);
        const double v = gain ? c.fit.p1 : c.fit.p0;
        const double e = gain ? c.fit.e1 : c.fit.e0;
        if (std::isfinite(e) && e > 0.0) {
            line(cr, x, a.sy(v - e), x, a.sy(v + e), 0.7);
            line(cr, x - 1.5, a.sy(v - e), x + 1.5, a.sy(v - e), 0.7);
            line(cr, x - 1.5, a.sy(v + e), x + 1.5, a.sy(v + e), 0.7);
        }
        dot(cr, x, a.sy(v), 2.0, true);
    }
    cairo_restore(cr);

    set_font(cr, 6.5);
    set_color(cr, kGrey);
    std::string legend = "error bars ±1σ, red: needs a look, ×: no gain";
    if (gain && st.nCompared > 0) {
        legend += format_message("; dashed: median %.2f, band: not flagged (±%.2f)", st.medianGain,
                                 st.allowedDeviation);
    }
    text(cr, plot.right(), block.y + 9.0, legend, Align::Right);
    if (st.nFitted == 0) {
        set_font(cr, 10.0);
        text(cr, plot.x + plot.w / 2, plot.y + plot.h / 2, "no channel has a gain", Align::Centre);
    }
}

void draw_summary_table(cairo_t* cr, const ChipReport& r, const Rect& area) {
    const ChipStats& st = r.stats;
    const DetectorConfig& config = detector_config(r.idetConfig);
    double y = area.y + 10.0;
    set_color(cr, kText);
    set_font(cr, 10.0, true);
    text(cr, area.x, y, "Chip summary");
    y += 15.0;

    auto row = [&](const std::string& key, const std::string& value) {
        set_font(cr, 7.5);
        set_color(cr, kText);
        text(cr, area.x, y, key);
        text(cr, area.x + 112.0, y, fit_text(cr, value, area.w - 112.0));
        y += 11.0;
    };
    const double relSigma =
        st.medianGain != 0.0 ? 100.0 * st.robustSigma / std::fabs(st.medianGain) : 0.0;
    row("channels with a gain", format_message("%d of %d", st.nFitted, kNChan));
    row("compared (with a pulse)", format_message("%d", st.nCompared));
    if (st.nCompared > 0) {
        row("median gain", format_message("%.2f mV/fC", st.medianGain));
        row("robust σ (1.4826 MAD)",
            format_message("%.3f mV/fC (%.1f %%)", st.robustSigma, relSigma));
        row("gain range", format_message("%.2f to %.2f mV/fC", st.minGain, st.maxGain));
        row("flagged beyond", format_message("median ± %.2f mV/fC", st.allowedDeviation));
        row("median intercept", format_message("%.2f mV", st.medianIntercept));
    }
    row("frames analysed", format_message("%lld", static_cast<long long>(r.read.frames)));
    row("fit range",
        format_message("%d to %d fC (%s)", config.fitMin, config.fitMax, config.label));

    y += 8.0;
    set_font(cr, 10.0, true);
    set_color(cr, r.flagged.empty() ? kText : kRed);
    text(cr, area.x, y, format_message("Channels that need a look: %zu", r.flagged.size()));
    y += 13.0;
    set_font(cr, 7.0, true);
    set_color(cr, kText);
    text(cr, area.x + 12.0, y, "ch", Align::Right);
    text(cr, area.x + 50.0, y, "gain", Align::Right);
    text(cr, area.x + 60.0, y, "why");
    line(cr, area.x, y + 2.5, area.right(), y + 2.5, 0.4);
    y += 10.5;
    if (r.flagged.empty()) {
        set_font(cr, 7.5);
        text(cr, area.x + 60.0, y, "none");
        return;
    }
    const double lineHeight = 8.6;
    const double whyWidth = area.w - 60.0;
    set_font(cr, 7.0);
    const auto measure = [cr](std::string_view t) { return text_width(cr, t); };
    const int n = static_cast<int>(r.flagged.size());
    for (int i = 0; i < n; ++i) {
        const ChannelReport& c = r.channels[r.flagged[i]];
        std::string why;
        for (const std::string& reason : flag_reasons(c, r)) {
            if (!why.empty()) why += "; ";
            why += reason;
        }
        const auto lines = wrap_text(why, whyWidth, measure);
        const double height =
            lineHeight * static_cast<double>(std::max<std::size_t>(1, lines.size()));
        // Keep one line for the channels that do not fit.
        const bool last = i + 1 == n;
        if (y + height - lineHeight > area.bottom() - (last ? 0.0 : lineHeight)) {
            std::string rest;
            for (int k = i; k < n; ++k) {
                if (!rest.empty()) rest += ", ";
                rest += std::to_string(r.flagged[k]);
            }
            set_color(cr, kText);
            text(cr, area.x, y,
                 fit_text(
                     cr,
                     format_message("and %d more: %s (see the JSON record)", n - i, rest.c_str()),
                     area.w));
            return;
        }
        if (i % 2 == 1) {
            set_color(cr, kFlagBackground);
            cairo_rectangle(cr, area.x, y - 6.4, area.w, height);
            cairo_fill(cr);
        }
        set_color(cr, kText);
        text(cr, area.x + 12.0, y, std::to_string(c.channel), Align::Right);
        text(cr, area.x + 50.0, y,
             c.status == ChannelStatus::Fitted ? format_message("%.2f", c.fit.p1) : "—",
             Align::Right);
        for (const std::string& l : lines) {
            text(cr, area.x + 60.0, y, fit_text(cr, l, whyWidth));
            y += lineHeight;
        }
        if (lines.empty()) y += lineHeight;
    }
}

void draw_rules(cairo_t* cr, const ChipReport& r, const Rect& area) {
    set_color(cr, kText);
    set_font(cr, 7.0, true);
    const std::string lead = "A channel is listed as needing a look for: ";
    std::string paragraph = lead;
    const std::vector<std::string> rules = flag_rule_texts(r.rules);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        paragraph += format_message("(%zu) ", i + 1) + rules[i] + " ";
    }
    set_font(cr, 7.0);
    const auto lines =
        wrap_text(paragraph, area.w, [cr](std::string_view s) { return text_width(cr, s); });
    double y = area.y + 7.0;
    for (const std::string& l : lines) {
        text(cr, area.x, y, l);
        y += 9.0;
    }
}

// A page's title in bold at the left margin, then `rest` in the same size
// about a character after it, shortened to fit the page.
void draw_page_title(cairo_t* cr, double size, double y, const char* title,
                     const std::string& rest) {
    set_color(cr, kText);
    set_font(cr, size, true);
    text(cr, kMargin, y, title);
    const double gap = size - 1.0;
    const double restX = kMargin + text_width(cr, title) + gap;
    set_font(cr, size);
    text(cr, restX, y, fit_text(cr, rest, kPageWidth - kMargin - restX));
}

void draw_summary_page(cairo_t* cr, const ChipReport& r) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    draw_page_title(cr, 15.0, 44.0, "Amplitude vs Sig - Chip", chip_title(r));
    set_font(cr, 7.5);
    text(cr, kMargin, 58.0,
         fit_text(cr,
                  format_message("configuration %s (idetConfig %d)   ADC file %s", config.label,
                                 r.idetConfig, r.info.adcFile.c_str()),
                  kPageWidth - 2 * kMargin));
    const std::string stop = read_stop_text(r.read);
    if (!stop.empty()) {
        set_color(cr, kRed);
        set_font(cr, 8.0, true);
        text(cr, kMargin, 70.0,
             fit_text(cr, "incomplete: " + stop + "; the report shows what was read",
                      kPageWidth - 2 * kMargin));
    }

    const double top = 78.0;
    const double rulesTop = 528.0;
    const Rect left{kMargin, top, 500.0, rulesTop - top};
    draw_parameter_graph(cr, r, {left.x, left.y, left.w, 236.0}, true);
    draw_parameter_graph(cr, r, {left.x, left.y + 240.0, left.w, left.h - 240.0}, false);
    const double rightX = left.right() + 20.0;
    const double rightW = kPageWidth - kMargin - rightX;
    const double verdictH = draw_verdict_panel(cr, r.verdict, {rightX, top, rightW, 0.0});
    draw_summary_table(cr, r, {rightX, top + verdictH, rightW, rulesTop - top - verdictH - 8.0});
    draw_rules(cr, r, {kMargin, rulesTop, kPageWidth - 2 * kMargin, 50.0});
    draw_footer(cr, r, 0, "gain log of this run: " + r.info.gainLog);
}

// The charge axis is the same for all 32 panels; the amplitude axis is each
// channel's own, so that a low or saturating channel still shows its shape.
Ticks charge_ticks(const ChipReport& r) {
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

Ticks amplitude_ticks(const ChannelReport& c) {
    double yMin = 0.0;
    double yMax = 0.0;
    for (const GraphPoint& p : c.points) {
        if (!std::isfinite(p.y) || !std::isfinite(p.ey)) continue;
        yMin = std::min(yMin, p.y - p.ey);
        yMax = std::max(yMax, p.y + p.ey);
    }
    for (const SaturatedStep& s : c.saturated) {
        if (std::isfinite(s.amplitude)) yMax = std::max(yMax, s.amplitude);
    }
    // The error bar of the origin alone does not earn the axis a negative part.
    if (yMin > -0.02 * yMax) yMin = 0.0;
    return nice_ticks(yMin, yMax, 4, true);
}

void draw_curve_panel(cairo_t* cr, const ChipReport& r, const ChannelReport& c, const Ticks& charge,
                      const Rect& cell) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    const bool flagged = c.flags != 0;
    if (flagged) {
        set_color(cr, kFlagBackground);
        cairo_rectangle(cr, cell.x, cell.y, cell.w, 11.0);
        cairo_fill(cr);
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
        value = "gain not determined";
    }
    text(cr, cell.right() - 2.0, cell.y + 8.5, fit_text(cr, value, cell.w - 34.0), Align::Right);

    const Rect plot = inset(cell, 30.0, 13.0, 3.0, 20.0);
    const Axes a = make_axes(plot, charge, amplitude_ticks(c));
    draw_axes(cr, a, {5.5, 6.0, "charge (fC)", "amplitude (mV)"});

    clip_to(cr, plot);
    if (c.status == ChannelStatus::Fitted) {
        const double x0 = std::max<double>(config.fitMin, a.x.lo);
        const double x1 = std::min<double>(config.fitMax, a.x.hi);
        set_color(cr, kBlue);
        line(cr, a.sx(x0), a.sy(c.fit.p0 + c.fit.p1 * x0), a.sx(x1), a.sy(c.fit.p0 + c.fit.p1 * x1),
             0.8);
    }
    for (const GraphPoint& p : c.points) {
        const bool inFit = p.x >= config.fitMin && p.x <= config.fitMax;
        set_color(cr, inFit ? kBlack : kGrey);
        const double x = a.sx(p.x);
        const double y = a.sy(p.y);
        if (p.ey > 0.0 && std::isfinite(p.ey)) {
            line(cr, x, a.sy(p.y - p.ey), x, a.sy(p.y + p.ey), 0.5);
        }
        if (p.ex > 0.0 && std::isfinite(p.ex)) {
            line(cr, a.sx(p.x - p.ex), y, a.sx(p.x + p.ex), y, 0.5);
        }
        dot(cr, x, y, 1.4, inFit);
    }
    set_color(cr, kRed);
    for (const SaturatedStep& s : c.saturated)
        square(cr, a.sx(s.charge), a.sy(s.amplitude), 1.8);
    cairo_restore(cr);

    set_font(cr, 5.5);
    if (c.status == ChannelStatus::Fitted) {
        set_color(cr, (c.flags & kFlagChi2) != 0 ? kRed : kGrey);
        text(cr, plot.x + 3.0, plot.y + 7.0,
             c.fit.ndf > 0 ? format_message("χ²/ndf %.2f", c.chi2PerNdf) : "ndf 0");
    } else if (c.status != ChannelStatus::NoData) {
        set_color(cr, kRed);
        text(cr, plot.x + 3.0, plot.y + 7.0, fit_text(cr, c.gainNotDetermined, plot.w - 6.0));
    }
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

void draw_legend(cairo_t* cr, double x, double y, const DetectorConfig& config) {
    set_font(cr, 7.0);
    set_color(cr, kBlack);
    dot(cr, x + 3.0, y - 2.5, 1.6, true);
    text(cr, x + 8.0, y, "step in the fit range");
    x += 10.0 + text_width(cr, "step in the fit range") + 12.0;
    set_color(cr, kGrey);
    dot(cr, x + 3.0, y - 2.5, 1.6, false);
    set_color(cr, kBlack);
    text(cr, x + 8.0, y, "outside the fit range");
    x += 10.0 + text_width(cr, "outside the fit range") + 12.0;
    set_color(cr, kRed);
    square(cr, x + 3.0, y - 2.5, 1.8);
    set_color(cr, kBlack);
    text(cr, x + 8.0, y, "saturated step, left out");
    x += 10.0 + text_width(cr, "saturated step, left out") + 12.0;
    set_color(cr, kBlue);
    line(cr, x, y - 2.5, x + 12.0, y - 2.5, 0.8);
    set_color(cr, kBlack);
    const std::string fit = format_message("fit over %d to %d fC", config.fitMin, config.fitMax);
    text(cr, x + 16.0, y, fit);
    x += 16.0 + text_width(cr, fit) + 12.0;
    text(cr, x, y, "error bars ±1σ; red title: needs a look (see page 1)");
}

void draw_curves_page(cairo_t* cr, const ChipReport& r, int page) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    const int first = (page - 1) * kChannelsPerPage;
    draw_page_title(cr, 13.0, 40.0, "Amplitude vs Sig",
                    chip_title(r) + format_message("   channels %d to %d", first,
                                                   first + kChannelsPerPage - 1));
    draw_legend(cr, kMargin, 55.0, config);

    const Ticks charge = charge_ticks(r);
    const Rect grid{kMargin, 64.0, kPageWidth - 2 * kMargin, kPageHeight - 64.0 - 26.0};
    for (int i = 0; i < kChannelsPerPage; ++i) {
        draw_curve_panel(cr, r, r.channels[first + i], charge, grid_cell(grid, 4, 4, i, 9.0));
    }
    draw_footer(cr, r, page,
                "amplitude: mean pulse height above the baseline; charge: injected step "
                "amplitude × " +
                    format_message("%g fC/mV", config.chargeScale) +
                    "; the charge axis is common, each panel has its own amplitude axis");
}

struct Buffer {
    std::string* out;
};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<Buffer*>(closure)->out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

void white_page(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

void draw_page(cairo_t* cr, const ChipReport& report, int page) {
    cairo_save(cr);
    white_page(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    if (page == 0) {
        draw_summary_page(cr, report);
    } else {
        draw_curves_page(cr, report, page);
    }
    cairo_restore(cr);
}

std::string render_pdf(const ChipReport& report, std::string& pdf) {
    pdf.clear();
    Buffer buffer{&pdf};
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append, &buffer, kPageWidth, kPageHeight);
    const std::string title =
        valid_utf8("Gain calibration korvo" + report.info.chip + " " + report.info.tag);
    const std::string creator = "ampgain-report " + report.info.version;
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, creator.c_str());
    if (!report.info.adcTime.empty()) {
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE,
                                       report.info.adcTime.c_str());
    }
    cairo_t* cr = cairo_create(surface);
    for (int page = 0; page < kPageCount; ++page) {
        draw_page(cr, report, page);
        cairo_show_page(cr);
    }
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t finished = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (drawn != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(drawn);
    if (finished != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(finished);
    return "";
}

std::string render_png(const ChipReport& report, int page, double dpi, std::string& png) {
    png.clear();
    const double scale = dpi / 72.0;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(std::ceil(kPageWidth * scale)),
        static_cast<int>(std::ceil(kPageHeight * scale)));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    draw_page(cr, report, page);
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    Buffer buffer{&png};
    const cairo_status_t written = drawn == CAIRO_STATUS_SUCCESS
                                       ? cairo_surface_write_to_png_stream(surface, append, &buffer)
                                       : drawn;
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(written);
    return "";
}

void release_drawing_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace ampgain::report
