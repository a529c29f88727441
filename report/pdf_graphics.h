// A page's lines, marks and fills as a PDF content stream of our own, drawn
// under the text Cairo writes for the same page: Cairo prints every number of
// a path with printf, which cost a report more than all the rest of its pages.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "report/scales.h"

namespace ampgain::report {

// `v` as the stream writes it: fixed, rounded to `decimals` (0 to 3), without
// trailing zeros, never "-0"; a value that is not finite as 0.
void append_number(std::string& out, double v, int decimals = 2);

// What a path is painted with.
struct PaintState {
    std::array<double, 3> rgb{0.0, 0.0, 0.0};
    double width = 1.0;
    std::vector<double> dash;  // empty: solid
    double dashOffset = 0.0;
    int cap = 0;  // 0 butt, 1 round, 2 projecting square, as PDF numbers them
};

// One page's content stream in page points with y downwards, as the pages are
// drawn; a state is written only where it changes.
class PdfGraphics {
  public:
    explicit PdfGraphics(double pageHeight);

    void move_to(double x, double y);
    void line_to(double x, double y);
    void curve_to(double x1, double y1, double x2, double y2, double x3, double y3);
    void close_path();
    void rect(double x, double y, double w, double h);
    // A filled disc as a round-capped stroke of no length: two numbers, not
    // the 26 of a circle's four curves.
    void dot(double x, double y);
    // Paint only inside `r` (and the clip already set) until pop_clip.
    void push_clip(const Rect& r);
    void pop_clip();
    // Paint the path built since the last paint, then start a new one.
    void stroke(const PaintState& s);
    void fill(const PaintState& s);

    // The stream (uncompressed); the object is spent.
    std::string finish();

  private:
    struct Written {
        std::array<double, 3> strokeRgb{0.0, 0.0, 0.0};
        std::array<double, 3> fillRgb{0.0, 0.0, 0.0};
        double width = 1.0;
        std::vector<double> dash;
        double dashOffset = 0.0;
        int cap = 0;
    };
    void point(double x, double y);
    void apply(const PaintState& s, bool stroke);
    void apply_clip();

    std::string out_;
    std::string path_;
    Written written_;
    Written outside_;          // the state outside the clip's q
    std::vector<Rect> clips_;  // pushed, each within the one before
    std::optional<Rect> written_clip_;
};

// `pdf`, a document as Cairo writes it, with the page graphics `pages` (one
// stream each, in page order) drawn under each page's own content, appended
// as an incremental update. Fails with why it could not; `pdf` is then
// unchanged.
Result<void> add_page_graphics(std::string& pdf, const std::vector<std::string>& pages);

}  // namespace ampgain::report
