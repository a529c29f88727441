// Page 1's QA verdict: a large PASS, FAIL or INCOMPLETE and the rules that
// failed, in a box at the top of the page's right column.
#pragma once

#include <cairo.h>

#include "report/chip_report.h"
#include "report/scales.h"

namespace ampgain::report {

// Draws the verdict into the top of `area` and returns the height used (0 when
// the chip was not judged).
double draw_verdict_panel(cairo_t* cr, const VerdictSummary& verdict, const Rect& area);

}  // namespace ampgain::report
