// The pages of the calibration report, drawn with Cairo: page 1 the chip
// summary ("Amplitude vs Sig - Chip": gain, intercept, pedestal and noise per
// channel, flags), pages 2 and 3 the gain curves of channels 0 to 15 and 16 to
// 31 with their residuals ("Amplitude vs Sig"), page 4 the pulse shapes.
// A4 landscape.
#pragma once

#include <cairo.h>

#include <string>

#include "base/result.h"
#include "report/chip_report.h"

namespace ampgain::report {

inline constexpr double kPageWidth = 841.89;  // points
inline constexpr double kPageHeight = 595.28;
inline constexpr int kChannelsPerPage = 16;
inline constexpr int kPageCount = 2 + kNChan / kChannelsPerPage;

// Draws page `page` (0-based) in page points onto `cr`, on white: painted
// over the whole surface, or a page-sized white rectangle.
void draw_page(cairo_t* cr, const ChipReport& report, int page, bool paintWhite = true);

// The whole report as a PDF document; fails with the reason it could not be
// made. Its lines, marks and fills are written by the report
// (PdfGraphics), its text by Cairo; with `ownGraphics` false (or where
// Cairo's document cannot take them) Cairo writes everything.
Result<std::string> render_pdf(const ChipReport& report, bool ownGraphics = true);

// Page `page` (0-based) as a PNG image at `dpi`; fails with the reason.
Result<std::string> render_png(const ChipReport& report, int page, double dpi);

// Frees the font and surface caches of Cairo and fontconfig, so that a leak
// checker at exit sees only leaks of our own. Call once, after the last drawing.
void release_drawing_caches();

}  // namespace ampgain::report
