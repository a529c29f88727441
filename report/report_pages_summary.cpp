// Page 1: the chip summary. Gain, intercept, pedestal and noise per channel,
// the chip's figures, the channels that need a look and the rules that flag them.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/console.h"
#include "report/report_pages.h"
#include "report/report_pages_parts.h"
#include "report/verdict_panel.h"

namespace ampgain::report {
namespace {

// A value per channel, with its error bar, as one plot draws it.
struct Series {
    // An empty value means that the channel has nothing to show: draw_series skips it and
    // no_data_crosses marks it. An error left at zero means a marker without a bar.
    std::array<std::optional<double>, kNChan> value;
    std::array<double, kNChan> error{};
};

// The result is for finding an axis range: gaps are dropped, so a position in it is no longer a
// channel number.
std::vector<double> values_of(const Series& s) {
    std::vector<double> v;
    for (const auto& x : s.value) {
        if (x) v.push_back(*x);
    }
    return v;
}

// Markers with error bars on scale sy; a value beyond the axis as an arrow at
// its edge with the value. Filled markers of channels with any of `redFlags` in red.
void draw_series(cairo_t* cr, const Axes& a, const Scale& sy, const Series& s, const ChipReport& r,
                 Color c, bool filled, const char* format, unsigned redFlags) {
    constexpr double kBar = 0.7;
    constexpr double kDisc = 2.0;
    // The open markers (a second axis) label their arrows on the other side.
    const bool labelLeft = !filled;
    // Per colour (the series' own, red): bars, then markers.
    Segments bars[2];
    // As in `bars`, index 0 is the series' own colour and index 1 red, so the bool `red` picks the
    // group. Of discs and outlines, one call fills just the kind that `filled` asks for.
    Discs discs[2];
    Outlines outlines[2];
    for (int ch = 0; ch < kNChan; ++ch) {
        if (!s.value[ch]) continue;
        const double x = a.sx(ch);
        const double v = *s.value[ch];
        // `redFlags` is a mask: ~0u turns a marker red for any flag, 0u for none. Open markers
        // keep their colour, since it ties them to their axis.
        const bool red = (r.channels[ch].flags & redFlags) != 0 && filled;
        // draw_off_scale draws its arrow straight away in the current colour, while the markers
        // are coloured later in groups.
        set_color(cr, red ? kRed : c);
        if (draw_off_scale(cr, a.plot, sy, x, v, format, labelLeft)) continue;
        const double e = s.error[ch];
        if (std::isfinite(e) && e > 0.0) {
            // No clip is set here, so the ends of the bar are held to the plot by hand; a large
            // error then stops at the frame. Page y grows downwards, so y0, the lower value, is
            // the lower end on the page.
            const double y0 = std::clamp(sy(v - e), a.plot.y, a.plot.bottom());
            const double y1 = std::clamp(sy(v + e), a.plot.y, a.plot.bottom());
            // A bar within its disc is hidden by it.
            if (!filled || !inside_disc(x, sy(v), kDisc, x, y0, x, y1, kBar))
                bars[red].add(x, y0, x, y1);
        }
        if (filled) {
            discs[red].add(x, sy(v));
        } else {
            outlines[red].add(x, sy(v));
        }
    }
    // Red comes second, so a flagged channel is not hidden behind a neighbour's marker.
    for (const int red : {0, 1}) {
        set_color(cr, red ? kRed : c);
        bars[red].stroke(cr, kBar);
        discs[red].fill(cr, kDisc);
        outlines[red].squares(cr, 1.8);
    }
}

void no_data_crosses(cairo_t* cr, const Axes& a, const Series& s) {
    Segments crosses;
    const double half = 2.2;
    for (int ch = 0; ch < kNChan; ++ch) {
        if (s.value[ch]) continue;
        const double x = a.sx(ch);
        // The cross sits 5 points above the bottom edge whatever the scale is, so it marks the
        // channel and cannot be read as a value.
        const double y = a.plot.bottom() - 5.0;
        crosses.add(x - half, y - half, x + half, y + half);
        crosses.add(x - half, y + half, x + half, y - half);
    }
    set_color(cr, kGrey);
    crosses.stroke(cr, 0.7);
}

void horizontal(cairo_t* cr, const Axes& a, double v, Color c, bool dashed) {
    // The clip keeps a value outside the axis from drawing a line across the titles or a
    // neighbouring plot.
    clip_to(cr, a.plot);
    set_color(cr, c);
    if (dashed) {
        const double dashes[] = {4.0, 2.0};
        cairo_set_dash(cr, dashes, 2, 0.0);
    }
    line(cr, a.plot.x, a.sy(v), a.plot.right(), a.sy(v), 0.8);
    // The dash pattern would otherwise carry over to the error bars and markers that follow.
    cairo_set_dash(cr, nullptr, 0, 0.0);
    unclip(cr);
}

// Every channel on the axis, every fourth one labelled.
Ticks channel_axis() {
    Ticks t = channel_ticks(kNChan);
    // Just the labelled values are thinned out, to 0, 4, 8 and so on up to 28; the limits of the
    // axis stay as they are.
    std::erase_if(t.values, [](double v) { return static_cast<int>(v) % 4 != 0; });
    return t;
}

// Title, ROOT's name in small type and a legend line above a plot.
Rect plot_block(cairo_t* cr, const Rect& block, const char* title, const char* rootName,
                const std::string& legend, double right = 6.0) {
    set_color(cr, kText);
    set_font(cr, 9.0, true);
    text(cr, block.x, block.y + 9.0, title);
    if (rootName != nullptr) {
        // The title's width has to be taken before the font changes to the small one, as
        // text_width measures in the current font.
        const double x = block.x + text_width(cr, title) + 6.0;
        set_font(cr, 6.0);
        set_color(cr, kGrey);
        text(cr, x, block.y + 9.0, std::string("ROOT: ") + rootName);
    }
    set_font(cr, 5.8);
    set_color(cr, kGrey);
    text(cr, block.x, block.y + 17.5, fit_text(cr, legend, block.w));
    // What is left inside is the plot frame, with room for the heading above and the axis labels
    // around it. `right` is wider for the noise plot, which has a second axis there.
    return inset(block, 36.0, 22.0, right, 22.0);
}

// Draws the gain or, with `gain` false, the intercept. Both come from the same fits and skip the
// same channels, so a cross stands at the same channel in both plots. The median, band and dashed
// line belong to the gain.
void draw_gain_plot(cairo_t* cr, const ChipReport& r, const Rect& block, bool gain) {
    const ChipStats& st = r.stats;
    Series s;
    for (const ChannelReport& c : r.channels) {
        // A channel without a pulse has no gain to show: the peak search picked up noise.
        if (c.status != ChannelStatus::Fitted || (c.flags & kFlagNoPulse) != 0) continue;
        s.value[c.channel] = gain ? c.fit.p1 : c.fit.p0;
        s.error[c.channel] = gain ? c.fit.e1 : c.fit.e0;
    }
    std::string legend = "bars ±1σ, red: needs a look, ×: no gain or no pulse";
    // Median and allowed deviation mean something only if at least one channel was compared, so
    // the legend, band and median line depend on the same test.
    if (gain && st.nCompared > 0) {
        legend += format_message("; dashed: median %.2f, band: not flagged (±%.2f)", st.medianGain,
                                 st.allowedDeviation);
    }
    const Rect plot = plot_block(cr, block, gain ? "Gain per channel" : "Intercept per channel",
                                 gain ? "Fit Par 1" : "Fit Par 0", legend);
    std::vector<double> v = values_of(s);
    std::vector<double> always;
    if (gain && st.nCompared > 0) {
        // These two values are handed to the axis along with the data so that the whole band is in
        // view: a median of 10 with ±1 asks for 9 and 11 even if the gains lie closer together.
        always = {st.medianGain - st.allowedDeviation, st.medianGain + st.allowedDeviation};
    }
    if (v.empty()) v = {0.0, gain ? 10.0 : 1.0};
    const Axes a = make_axes(plot, channel_axis(), robust_ticks(v, 5, !gain, 0.0, always));
    if (gain && st.nCompared > 0) {
        clip_to(cr, plot);
        set_color(cr, kBand);
        // Page y grows downwards, so the upper limit of the band gives the smaller y and the
        // height y1 - y0 is positive. The band goes under the axes, the median line and the
        // markers.
        const double y0 = a.sy(st.medianGain + st.allowedDeviation);
        const double y1 = a.sy(st.medianGain - st.allowedDeviation);
        cairo_rectangle(cr, plot.x, y0, plot.w, y1 - y0);
        fill(cr);
        unclip(cr);
    }
    draw_axes(cr, a, {5.5, 7.0, "channel", gain ? "gain (mV/fC)" : "intercept (mV)", false});
    if (gain && st.nCompared > 0) horizontal(cr, a, st.medianGain, kBlue, true);
    // The zero line is left out when zero is at or beyond the edge of the axis, where it would lie
    // on the frame or outside it.
    if (!gain && a.y.lo < 0.0 && a.y.hi > 0.0) horizontal(cr, a, 0.0, kGrey, false);
    draw_series(cr, a, a.sy, s, r, kBlack, true, "%.3g", ~0u);
    no_data_crosses(cr, a, s);
    // The test is for fits, not for points drawn: if channels were fitted but none shows a pulse,
    // the crosses stand without this text.
    if (st.nFitted == 0) {
        set_font(cr, 10.0);
        set_color(cr, kGrey);
        text(cr, plot.x + plot.w / 2, plot.y + plot.h / 2, "no channel has a gain", Align::Centre);
    }
}

void draw_pedestal_plot(cairo_t* cr, const ChipReport& r, const Rect& block) {
    Series s;
    for (int ch = 0; ch < kNChan; ++ch) {
        const health::ChannelHealth& h = r.health.channels[ch];
        if (!h.hasData) continue;
        s.value[ch] = h.pedestalAdc;
        // A missing drift becomes 0, which draw_series shows as a marker without a bar.
        s.error[ch] = h.pedestalDriftAdc.value_or(0.0);
    }
    const Rect plot = plot_block(cr, block, "Pedestal per channel", "hBase",
                                 "mean of the baseline samples; bars: drift of the frame "
                                 "baselines (RMS)");
    std::vector<double> v = values_of(s);
    if (v.empty()) v = {0.0, 100.0};
    const Axes a = make_axes(plot, channel_axis(), robust_ticks(v, 5, false, 1.0));
    draw_axes(cr, a, {5.5, 7.0, "channel", "pedestal (ADC counts)", false});
    // The mask 0u keeps these markers black: a flagged channel is not necessarily flagged for its
    // pedestal.
    draw_series(cr, a, a.sy, s, r, kBlack, true, "%.4g", 0u);
    no_data_crosses(cr, a, s);
}

void draw_noise_plot(cairo_t* cr, const ChipReport& r, const Rect& block) {
    const health::ChipHealth& hs = r.health;
    Series noise;
    Series incoherent;
    Series enc;
    for (int ch = 0; ch < kNChan; ++ch) {
        const health::ChannelHealth& h = hs.channels[ch];
        noise.value[ch] = h.noiseAdc;
        incoherent.value[ch] = h.noiseIncoherentAdc;
        // ENC only where the gain is a gain: fitted channels that show a pulse.
        if (h.encElectrons && (r.channels[ch].flags & (kFlagNoPulse | kFlagNoGain)) == 0) {
            enc.value[ch] = h.encElectrons;
        }
    }
    std::string legend = "● noise, grey ● incoherent (left), □ ENC (right)";
    if (hs.medianNoiseAdc) {
        legend += format_message(
            "; dashed: noisy above %.2f ADC",
            std::max(health::kNoisyFactor * *hs.medianNoiseAdc, health::kNoisyMinAdc));
    }
    const Rect plot =
        plot_block(cr, block, "Noise per channel", nullptr, legend + "; red: noisy", 40.0);
    // The total noise alone sets the left axis. An incoherent value that falls outside it is drawn
    // as an arrow at the edge.
    std::vector<double> v = values_of(noise);
    if (v.empty()) v = {0.0, 2.0};
    std::vector<double> always;
    if (hs.medianNoiseAdc) {
        // The limit is the larger of a multiple of the median and a fixed minimum, so that a very
        // quiet chip does not have ordinary channels called noisy. Legend, axis and dashed line
        // use the same expression and must change together; putting it in `always` keeps the line
        // in view.
        always.push_back(std::max(health::kNoisyFactor * *hs.medianNoiseAdc, health::kNoisyMinAdc));
    }
    const Axes a = make_axes(plot, channel_axis(), robust_ticks(v, 5, true, 0.1, always));
    draw_axes(cr, a, {5.5, 7.0, "channel", "noise (ADC counts RMS)", false});
    if (hs.medianNoiseAdc) {
        horizontal(cr, a, std::max(health::kNoisyFactor * *hs.medianNoiseAdc, health::kNoisyMinAdc),
                   kRed, true);
    }
    const std::vector<double> e = values_of(enc);
    if (!e.empty()) {
        const Ticks et = robust_ticks(e, 5, true, 1.0);
        // The second scale maps its own limits to the same plot height, with the low end at the
        // bottom. The channel positions still come from `a`, so both kinds of marker share a
        // column.
        const Scale sy{et.lo, et.hi, plot.bottom(), plot.y};
        draw_right_axis(cr, plot, et, sy, "ENC (electrons)", kGreen);
        draw_series(cr, a, sy, enc, r, kGreen, false, "%.0f", 0u);
    }
    // Grey goes before black, so where the two nearly agree the total noise is the one seen.
    draw_series(cr, a, a.sy, incoherent, r, kGrey, true, "%.3g", 0u);
    draw_series(cr, a, a.sy, noise, r, kBlack, true, "%.3g", kFlagNoisy);
    // The crosses follow the total noise alone. A channel without an ENC gets no cross, as it can
    // still have a noise.
    no_data_crosses(cr, a, noise);
}

struct TableRows {
    cairo_t* cr;
    // A reference, so the rectangle must outlive the table; chip_figures builds the table from its
    // own parameter and drops it on return.
    const Rect& area;
    double y;

    void row(const std::string& key, const std::string& value, Color color = kText) {
        set_font(cr, 7.5);
        set_color(cr, color);
        text(cr, area.x, y, key);
        text(cr, area.x + 112.0, y, fit_text(cr, value, area.w - 112.0));
        // Each row moves y on by itself, so a figure that is not known leaves no gap in the table.
        y += 10.5;
    }
};

// Writes the rows that have a value and returns the y at which the next one would go, from which
// the page places the list of flagged channels.
double chip_figures(cairo_t* cr, const ChipReport& r, const Rect& area) {
    const ChipStats& st = r.stats;
    const health::ChipHealth& hs = r.health;
    const DetectorConfig& config = detector_config(r.idetConfig);
    set_color(cr, kText);
    set_font(cr, 10.0, true);
    text(cr, area.x, area.y + 10.0, "Chip summary");
    TableRows t{cr, area, area.y + 24.0};
    // The scatter as a percentage of the median: 0.2 at a median of 10 is 2 %. A median of zero
    // would divide by zero and gives 0; the absolute value keeps the percentage positive for a
    // negative median.
    const double relSigma =
        st.medianGain != 0.0 ? 100.0 * st.robustSigma / std::fabs(st.medianGain) : 0.0;
    t.row("channels with a gain", format_message("%d of %d", st.nFitted, kNChan));
    t.row("compared (with a pulse)", format_message("%d", st.nCompared));
    // With no channel compared, the medians and limits have no input, so their rows are left out
    // instead of showing zeros.
    if (st.nCompared > 0) {
        t.row("median gain", format_message("%.2f mV/fC", st.medianGain));
        t.row("robust σ (1.4826 MAD)",
              format_message("%.3f mV/fC (%.1f %%)", st.robustSigma, relSigma));
        t.row("gain range", format_message("%.2f to %.2f mV/fC", st.minGain, st.maxGain));
        t.row("flagged beyond", format_message("median ± %.2f mV/fC", st.allowedDeviation));
        t.row("median intercept", format_message("%.2f mV", st.medianIntercept));
    }
    // The figures from here on are optional and tested one by one, as one can be known without the
    // other. A factor turns ADC counts into mV.
    if (hs.medianPedestalAdc) {
        t.row("median pedestal", format_message("%.1f ADC counts (%.1f mV)", *hs.medianPedestalAdc,
                                                *hs.medianPedestalAdc * kScaleFactorADC));
    }
    if (hs.medianNoiseAdc) {
        t.row("median noise", format_message("%.2f ADC counts (%.2f mV)", *hs.medianNoiseAdc,
                                             hs.medianNoiseMv.value_or(0.0)));
    }
    if (hs.medianEncElectrons) {
        t.row("median ENC", format_message("%.0f electrons", *hs.medianEncElectrons));
    }
    if (hs.commonModeNoiseAdc) {
        t.row("common-mode noise",
              format_message("%.2f ADC (%.2f mV)%s", *hs.commonModeNoiseAdc,
                             hs.commonModeNoiseMv.value_or(0.0), hs.commonModeHigh ? ", high" : ""),
              hs.commonModeHigh ? kRed : kText);
    }
    if (hs.medianNoiseIncoherentAdc) {
        t.row("median incoherent noise",
              format_message("%.2f ADC (%.2f mV)", *hs.medianNoiseIncoherentAdc,
                             *hs.medianNoiseIncoherentAdc * kScaleFactorADC));
    }
    if (st.medianGainErrorStatistical) {
        t.row("median stat. gain error",
              format_message("%.4f mV/fC", *st.medianGainErrorStatistical));
    }
    t.row("frames analysed", format_message("%lld", static_cast<long long>(r.read.frames)));
    t.row("fit range",
          format_message("%d to %d fC (%s)", config.fitMin, config.fitMax, config.label));
    return t.y;
}

std::string flag_text(const ChannelReport& c, const ChipReport& r) {
    std::string why;
    // A channel can be flagged for several reasons; they are joined with "; " into one text, which
    // the table then wraps.
    for (const std::string& reason : flag_reasons(c, r)) {
        if (!why.empty()) why += "; ";
        why += reason;
    }
    return why;
}

void flagged_channels(cairo_t* cr, const ChipReport& r, const Rect& area) {
    // y is the baseline of the text line to be written, not its top, which matters for the fit
    // test and the row background below.
    double y = area.y;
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
    // The font must be set before wrap_text runs, since `measure` works with the font current on
    // `cr`. Wrapping in another size would break the lines at the wrong places.
    set_font(cr, 7.0);
    const auto measure = [cr](std::string_view t) { return text_width(cr, t); };
    const int n = static_cast<int>(r.flagged.size());
    for (int i = 0; i < n; ++i) {
        const ChannelReport& c = r.channels[r.flagged[i]];
        const auto lines = wrap_text(flag_text(c, r), whyWidth, measure);
        // A channel without a reason text still fills one line, for its number and gain.
        const double height =
            lineHeight * static_cast<double>(std::max<std::size_t>(1, lines.size()));
        // Keep one line for the channels that do not fit.
        const bool last = i + 1 == n;
        // The left side is the baseline of the row's last line. With the bottom at 500, y at 480
        // and three lines of 8.6, it is 497.2: too low for a row with others after it, whose limit
        // is 491.4, but fine for the last row, whose limit is 500. The line held back is where the
        // remaining channels are named.
        if (y + height - lineHeight > area.bottom() - (last ? 0.0 : lineHeight)) {
            std::string rest;
            // The list starts with the channel that did not fit, so no flagged channel goes
            // unmentioned unless fit_text has to shorten the line.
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
            // The band starts 6.4 points above the baseline to take in the first line's letters,
            // and is as high as all the lines of the row. It shades every second row and must be
            // filled before the row's text.
            cairo_rectangle(cr, area.x, y - 6.4, area.w, height);
            fill(cr);
        }
        set_color(cr, kText);
        text(cr, area.x + 12.0, y, std::to_string(c.channel), Align::Right);
        // A dash stands for a channel without a fit, whose fit parameters are not a gain.
        text(cr, area.x + 50.0, y,
             c.status == ChannelStatus::Fitted ? format_message("%.2f", c.fit.p1) : "—",
             Align::Right);
        for (const std::string& l : lines) {
            text(cr, area.x + 60.0, y, fit_text(cr, l, whyWidth));
            y += lineHeight;
        }
        // The loop above moves y on once per line; with no lines it did not run, and the next row
        // would be written over this one.
        if (lines.empty()) y += lineHeight;
    }
}

void draw_rules(cairo_t* cr, const ChipReport& r, const Rect& area) {
    set_color(cr, kText);
    std::string paragraph = "A channel is listed as needing a look for: ";
    const std::vector<std::string> rules = flag_rule_texts(r.rules);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The rules are numbered from 1 and run together into one paragraph. They are made from
        // the report's own settings in `r.rules`, so the text follows the limits in use.
        paragraph += format_message("(%zu) ", i + 1) + rules[i] + " ";
    }
    paragraph += "Red in the chip summary: " + common_mode_rule_text();
    // Set before wrapping, because the line breaks depend on the width of the text in this font.
    set_font(cr, 6.5);
    const auto lines =
        wrap_text(paragraph, area.w, [cr](std::string_view s) { return text_width(cr, s); });
    double y = area.y + 7.0;
    for (const std::string& l : lines) {
        text(cr, area.x, y, l);
        y += 8.0;
    }
}

std::string run_line(const ChipReport& r) {
    std::string line = "run of " + (r.info.adcTime.empty() ? "unknown time" : r.info.adcTime);
    line += format_message("   %llu bytes", static_cast<unsigned long long>(r.info.adcSize));
    // The hash is left out when there is none, while an unknown time is named as such.
    if (!r.info.adcHash.empty()) line += "   XXH3-128 " + r.info.adcHash;
    return line;
}

std::string gain_log_note(const ChipReport& r) {
    if (r.info.gainLogExists) return "gain log of this run: " + r.info.gainLog;
    return "no gain log beside the run yet: ampgain.exe writes it to " + r.info.gainLog;
}

}  // namespace

void draw_summary_page(cairo_t* cr, const ChipReport& r) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    draw_page_title(cr, 15.0, 40.0, "Gain calibration", chip_title(r), "Amplitude vs Sig - Chip");
    set_font(cr, 7.0);
    set_color(cr, kText);
    text(cr, kMargin, 52.0,
         fit_text(cr,
                  format_message("configuration %s (idetConfig %d)   ADC file %s", config.label,
                                 r.idetConfig, r.info.adcFile.c_str()),
                  kPageWidth - 2 * kMargin));
    text(cr, kMargin, 61.0, fit_text(cr, run_line(r), kPageWidth - 2 * kMargin));
    // An empty text means that there is nothing to report about the reading. Otherwise a red line
    // warns that the figures rest on part of the data.
    const std::string stop = read_stop_text(r.read);
    if (!stop.empty()) {
        set_color(cr, kRed);
        set_font(cr, 8.0, true);
        text(cr, kMargin, 71.0,
             fit_text(cr, "incomplete: " + stop + "; the report shows what was read",
                      kPageWidth - 2 * kMargin));
    }

    const double top = 76.0;
    const double rulesTop = 508.0;
    // The left block runs from 30 to 570 points across and is 432 high, down to the rules. It
    // holds the four plots: gain and intercept above, pedestal and noise below.
    const Rect left{kMargin, top, 540.0, rulesTop - top};
    draw_gain_plot(cr, r, grid_cell(left, 2, 2, 0, 8.0), true);
    draw_gain_plot(cr, r, grid_cell(left, 2, 2, 1, 8.0), false);
    draw_pedestal_plot(cr, r, grid_cell(left, 2, 2, 2, 8.0));
    draw_noise_plot(cr, r, grid_cell(left, 2, 2, 3, 8.0));
    const double rightX = left.right() + 16.0;
    // The right column starts 16 points after the plots, at 586, and takes the remaining width up
    // to the margin, about 226 points.
    const double rightW = kPageWidth - kMargin - rightX;
    // The panel is given a height of 0 because it reports the height it used. It has to be drawn
    // first, as the chip figures start below it.
    const double verdictH = draw_verdict_panel(cr, r.verdict, {rightX, top, rightW, 0.0});
    // Whatever the verdict's height, this area ends 6 points above the rules: a panel of 60 leaves
    // a top of 136 and a height of 366, ending at 502.
    const Rect right{rightX, top + verdictH, rightW, rulesTop - top - verdictH - 6.0};
    const double below = chip_figures(cr, r, right);
    // The list gets what the figures left over and ends at the same bottom edge. More rows in the
    // table therefore mean fewer channels listed before the "and more" line.
    flagged_channels(cr, r, {right.x, below + 8.0, right.w, right.bottom() - below - 8.0});
    draw_rules(cr, r, {kMargin, rulesTop, kPageWidth - 2 * kMargin, 64.0});
    draw_footer(cr, r, 0, gain_log_note(r));
}

}  // namespace ampgain::report
