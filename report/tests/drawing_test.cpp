// Text measured by the report's cached advances against Cairo's own measure.
#include "report/drawing.h"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ampgain::report {
namespace {

cairo_status_t discard(void*, const unsigned char*, unsigned int) {
    return CAIRO_STATUS_SUCCESS;
}

double cairo_width(cairo_t* cr, const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

// The same double as Cairo's, on a PDF page and on an image (whose metrics
// are hinted in device space), in every size, face and turn the pages use;
// and the same glyphs at the same places as Cairo's for a text it shows.
TEST(TextWidth, IsCairosToTheLastBit) {
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(discard, nullptr, 842, 595);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 100);
    const std::string strings[] = {"",
                                   "0",
                                   "ch 17",
                                   "gain 8.00 ± 0.01 mV/fC",
                                   "χ²/ndf 1.37",
                                   "mean − baseline (ADC counts)",
                                   "and 26 more: 6, 7, 8 (see the JSON record)…",
                                   "channel 3: noisy (9.20 ADC RMS, chip median 1.52) — ×"};
    for (cairo_surface_t* surface : {pdf, image}) {
        cairo_t* cr = cairo_create(surface);
        if (surface == image) cairo_scale(cr, 100.0 / 72.0, 100.0 / 72.0);
        for (const double turn : {0.0, -M_PI / 2}) {
            cairo_save(cr);
            cairo_rotate(cr, turn);
            for (const double size : {5.5, 7.0, 13.0}) {
                for (const bool bold : {false, true}) {
                    set_font(cr, size, bold);
                    for (const std::string& s : strings) {
                        SCOPED_TRACE(s);
                        EXPECT_EQ(text_width(cr, s), cairo_width(cr, s))
                            << size << (bold ? " bold" : "") << " turn " << turn;
                        EXPECT_EQ(text_width(cr, s), cairo_width(cr, s)) << "measured again";
                        cairo_glyph_t* glyphs = nullptr;
                        int n = 0;
                        ASSERT_EQ(cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), 12.5,
                                                                   30.25, s.c_str(), -1, &glyphs,
                                                                   &n, nullptr, nullptr, nullptr),
                                  CAIRO_STATUS_SUCCESS);
                        const std::vector<cairo_glyph_t> ours = text_glyphs(cr, 12.5, 30.25, s);
                        ASSERT_EQ(ours.size(), static_cast<std::size_t>(n));
                        for (int i = 0; i < n; ++i) {
                            EXPECT_EQ(ours[i].index, glyphs[i].index) << i;
                            EXPECT_EQ(ours[i].x, glyphs[i].x) << i;
                            EXPECT_EQ(ours[i].y, glyphs[i].y) << i;
                        }
                        cairo_glyph_free(glyphs);
                    }
                }
            }
            cairo_restore(cr);
        }
        cairo_destroy(cr);
    }
    cairo_surface_destroy(image);
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
}

// A bar is left out only when its marker covers all of it, its width too.
TEST(InsideDisc, OnlyABarTheDiscCoversWhole) {
    struct Case {
        double x0, y0, x1, y1, width;
        bool inside;
    };
    // A disc of radius 1 at (10, 10).
    for (const Case& c : std::initializer_list<Case>{
             {10, 9.5, 10, 10.5, 0.5, true},       // short vertical bar
             {9.5, 10, 10.5, 10, 0.5, true},       // short horizontal bar
             {10, 9.0, 10, 11.0, 0.5, false},      // its corners stick out
             {10, 9.0, 10, 10.0, 0.0, true},       // touching the edge, no width
             {10, 8.9, 10, 10.0, 0.0, false},      // one end out
             {10, 10.2, 10, 11.5, 0.5, false},     // the other end out
             {10.9, 9.9, 10.9, 10.1, 0.5, false},  // near the edge, its width out
             {10, 10, 10, 10, 0.5, true},          // no length
             {10, 10, 10, 10, 2.5, false},         // no length, wider than the disc
         }) {
        EXPECT_EQ(inside_disc(10, 10, 1, c.x0, c.y0, c.x1, c.y1, c.width), c.inside)
            << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1 << " width " << c.width;
    }
}

}  // namespace
}  // namespace ampgain::report
