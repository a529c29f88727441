// The parts the report's pages share, and each kind of page; drawn by
// report_pages.cpp in page order.
#pragma once

#include <cairo.h>

#include <string>

#include "report/chip_report.h"
#include "report/drawing.h"

namespace ampgain::report {

inline constexpr double kMargin = 30.0;

// "korvo<chip>   <tag>"
std::string chip_title(const ChipReport& r);

// The page's title in bold at the left margin, then `rest` in the same size,
// then `rootName` (the name ROOT users know the plot by) in small grey type,
// all shortened to fit the page.
void draw_page_title(cairo_t* cr, double size, double y, const char* title, const std::string& rest,
                     const char* rootName = nullptr);

// `note` at the bottom left, program and page number at the bottom right.
void draw_footer(cairo_t* cr, const ChipReport& r, int page, const std::string& note);

void draw_summary_page(cairo_t* cr, const ChipReport& r);
// `page` 1 or 2: channels 0 to 15 or 16 to 31.
void draw_curves_page(cairo_t* cr, const ChipReport& r, int page);
void draw_pulse_page(cairo_t* cr, const ChipReport& r, int page);

}  // namespace ampgain::report
