// Page 4: the pulse shape of every channel, four panels of eight channels
// overlaid, with the samples the analysis reads marked.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/console.h"
#include "report/report_pages.h"
#include "report/report_pages_parts.h"
#include "waveform/step_profiles.h"

namespace ampgain::report {
namespace {

constexpr int kPerPanel = 8;
// One colour per channel of a panel, picked by the position in the panel, so channels 0, 8, 16 and
// 24 share the first colour.
constexpr std::array<Color, kPerPanel> kPalette = {{{0.12, 0.35, 0.70},
                                                    {0.85, 0.37, 0.01},
                                                    {0.17, 0.55, 0.17},
                                                    {0.80, 0.10, 0.15},
                                                    {0.50, 0.30, 0.65},
                                                    {0.55, 0.34, 0.29},
                                                    {0.85, 0.35, 0.65},
                                                    {0.35, 0.35, 0.35}}};

void shade(cairo_t* cr, const Axes& a, double lo, double hi, Color c) {
    set_color(cr, c);
    // The band is cut to the plot by hand. A window wholly outside it leaves x1 at or below x0,
    // and nothing is drawn.
    const double x0 = std::max(a.sx(lo), a.plot.x);
    const double x1 = std::min(a.sx(hi), a.plot.right());
    if (x1 > x0) {
        cairo_rectangle(cr, x0, a.plot.y, x1 - x0, a.plot.h);
        fill(cr);
    }
}

// Baseline window, peak-search window and the sample of every step (from the
// chip's median peak), under the curves.
void mark_samples(cairo_t* cr, const ChipReport& r, const Axes& a) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    // A window counted from the frame's end is shown for the shortest frame
    // analysed, where it may lie beyond the samples drawn.
    const int b0 = baseline_sample(config, r.shortestFrame, 0);
    const int b1 = baseline_sample(config, r.shortestFrame, kBaselineSamples - 1);
    // Which end of the window is lower depends on whether the samples are counted from the start
    // or the end of the frame, hence the min and max. Half a sample is added on both sides so that
    // the outer samples are covered in full: samples 10 to 19 are shaded from 9.5 to 19.5.
    shade(cr, a, std::min(b0, b1) - 0.5, std::max(b0, b1) + 0.5, kWindow);
    shade(cr, a, config.firstPeak - config.peakWindow - 0.5,
          config.firstPeak + config.peakWindow + 0.5, kBand);
    // Without a median peak the configured first peak places the marks, so the steps are shown
    // even for a chip with no pulse found.
    const double peak = r.health.medianPeakTime.value_or(config.firstPeak);
    const double dashes[] = {1.5, 1.5};
    cairo_set_dash(cr, dashes, 2, 0.0);
    Segments unmeasured, measured;
    // Steps lie `kSpacing` samples apart, counted from the peak of step 0. The ones before
    // `firstStep` get a mark too, in the grid's colour, as they are in the frame but not analysed.
    for (int s = 0; s < config.nSteps; ++s) {
        const double x = a.sx(peak + kSpacing * s);
        (s < config.firstStep ? unmeasured : measured).add(x, a.plot.y, x, a.plot.bottom());
    }
    set_color(cr, kGridLine);
    unmeasured.stroke(cr, 0.5);
    set_color(cr, kLightGrey);
    measured.stroke(cr, 0.5);
    // Dashes stay set on the context, so without this reset the axes and curves drawn next would
    // be dotted as well.
    cairo_set_dash(cr, nullptr, 0, 0.0);
}

void draw_shape_panel(cairo_t* cr, const ChipReport& r, int first, const Rect& cell) {
    set_color(cr, kText);
    set_font(cr, 8.0, true);
    text(cr, cell.x, cell.y + 8.0,
         format_message("channels %d to %d", first, first + kPerPanel - 1));
    const std::size_t length = r.pulseShape[first].size();
    const Rect plot = inset(cell, 34.0, 22.0, 4.0, 20.0);
    std::vector<double> values;
    for (int ch = first; ch < first + kPerPanel; ++ch) {
        for (const double v : r.pulseShape[ch])
            values.push_back(v);
    }
    // The range holds at least 0 to 1, which gives an axis to a panel that is flat or has no data.
    // Values from -3 to 250 set it to -3 and 250.
    double lo = 0.0;
    double hi = 1.0;
    if (!values.empty()) {
        lo = std::min(0.0, *std::min_element(values.begin(), values.end()));
        hi = std::max(1.0, *std::max_element(values.begin(), values.end()));
    }
    // The axis ends at the last sample's index: 1000 samples run from 0 to 999. The length is
    // unsigned, so a length of 0 must not reach the subtraction.
    const double xMax = length > 0 ? static_cast<double>(length - 1) : 1.0;
    const Axes a = make_axes(plot, nice_ticks(0.0, xMax, 8, true), nice_ticks(lo, hi, 5, true));
    clip_to(cr, plot);
    // Bands and step marks are drawn before the axes and curves, since the filled bands would
    // cover them.
    mark_samples(cr, r, a);
    unclip(cr);
    draw_axes(cr, a, {5.5, 6.5, "sample in the frame", "mean − baseline (ADC counts)"});
    clip_to(cr, plot);
    for (int k = 0; k < kPerPanel; ++k) {
        const std::vector<double>& shape = r.pulseShape[first + k];
        if (shape.empty()) continue;
        set_color(cr, kPalette[k]);
        std::vector<Point> curve;
        for (std::size_t i = 0; i < shape.size(); ++i)
            curve.push_back({a.sx(static_cast<double>(i)), a.sy(shape[i])});
        // A tenth of a point off the samples cannot be seen in a line 0.6 wide.
        polyline(cr, simplify_polyline(curve, 0.1), 0.6);
    }
    unclip(cr);
    // The channels' colours, in a row above the plot.
    set_font(cr, 6.0);
    // The key runs along one line: 8 points of colour, a gap of 2, the label, then 4 points to the
    // next channel. Labels differ in width, so x moves on by the measured width.
    double x = plot.x;
    for (int k = 0; k < kPerPanel; ++k) {
        const int ch = first + k;
        set_color(cr, kPalette[k]);
        line(cr, x, cell.y + 15.5, x + 8.0, cell.y + 15.5, 1.2);
        // A flag turns the label red and not the curve, whose colour is needed to tell the
        // channels apart.
        const bool flagged = r.channels[ch].flags != 0;
        set_color(cr, flagged ? kRed : kText);
        const std::string label = format_message("ch %d", ch);
        text(cr, x + 10.0, cell.y + 17.5, label);
        x += 14.0 + text_width(cr, label);
    }
    // This looks at all eight channels together; a single empty one is just missing from the
    // overlay.
    if (values.empty()) {
        set_color(cr, kGrey);
        set_font(cr, 9.0);
        text(cr, plot.x + plot.w / 2, plot.y + plot.h / 2, "no frame analysed", Align::Centre);
    }
}

}  // namespace

void draw_pulse_page(cairo_t* cr, const ChipReport& r, int page) {
    const DetectorConfig& config = detector_config(r.idetConfig);
    draw_page_title(cr, 13.0, 36.0, "Pulse shape per channel",
                    chip_title(r) + format_message("   mean of %lld frames",
                                                   static_cast<long long>(r.pulseFrames)));
    set_font(cr, 7.0);
    set_color(cr, kText);
    std::string window = baseline_window_text(config);
    // For a window counted from the frame's end the sample numbers depend on the frame's length,
    // so they are given for the shortest frame, the one whose window is also shaded. The last
    // index is printed first so that the range reads upwards. With no frame there is no such
    // range.
    if (config.baseline == BaselineFrom::End && r.shortestFrame > 0) {
        window += format_message(", %d to %d in the shortest (%d samples)",
                                 baseline_sample(config, r.shortestFrame, kBaselineSamples - 1),
                                 baseline_sample(config, r.shortestFrame, 0), r.shortestFrame);
    }
    const double width = kPageWidth - 2 * kMargin;
    text(cr, kMargin, 48.0,
         fit_text(cr,
                  "Each frame minus its baseline, averaged over the frames. Dotted: the sample "
                  "of each step, from the chip's median peak.",
                  width));
    text(cr, kMargin, 57.0,
         fit_text(cr,
                  format_message("Shaded: the peak search (%d to %d) and the baseline window (%s).",
                                 config.firstPeak - config.peakWindow,
                                 config.firstPeak + config.peakWindow, window.c_str()),
                  width));
    const Rect grid{kMargin, 62.0, kPageWidth - 2 * kMargin, kPageHeight - 62.0 - 24.0};
    // The panels start at channels 0, 8, 16 and 24, and fill the two by two grid in that order.
    for (int p = 0; p < kNChan / kPerPanel; ++p) {
        draw_shape_panel(cr, r, p * kPerPanel, grid_cell(grid, 2, 2, p, 12.0));
    }
    draw_footer(cr, r, page,
                "the shape needs every sample of every frame: only ampgain-report computes it");
}

}  // namespace ampgain::report
