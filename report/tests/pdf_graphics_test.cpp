// The report's own PDF graphics: the numbers and operators of a page's
// stream, the update that puts the streams under Cairo's text, and the pages
// drawn that way against the same pages drawn by Cairo alone.
#include "report/pdf_graphics.h"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "report/chip_report.h"
#include "report/drawing.h"
#include "report/report_input.h"
#include "report/report_pages.h"
#include "tests/support/process.h"
#include "tests/support/result.h"
#include "tools/adc_gen.h"
#include "waveform/byte_source.h"

namespace ampgain::report {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::read_file;
using test::run_in;
using test::TempDir;
using test::write_file;

TEST(PdfNumbers, FixedShortAndNeverMinusZero) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : std::initializer_list<Case>{
             {0.0, 2, "0"},
             {-0.0, 2, "0"},
             {-0.004, 2, "0"},
             {0.005, 2, "0.01"},
             {1.5, 2, "1.5"},
             {1.5, 0, "2"},
             {-3.1, 2, "-3.1"},
             {100.0, 2, "100"},
             {0.05, 2, "0.05"},
             {595.28, 2, "595.28"},
             {66.777, 2, "66.78"},
             {66.777, 3, "66.777"},
             {0.12, 3, "0.12"},
             {0.999, 2, "1"},
             {-0.999, 2, "-1"},
             {1e-9, 2, "0"},
             {123456.789, 1, "123456.8"},
             {nan, 2, "0"},
             {inf, 2, "0"},
             {-inf, 2, "0"},
             {2.5, 7, "2.5"},
         }) {
        std::string out = "x";
        append_number(out, c.v, c.decimals);
        EXPECT_EQ(out, std::string("x") + c.text) << c.v << " with " << c.decimals;
    }
}

PaintState paint(std::array<double, 3> rgb, double width = 1.0) {
    PaintState s;
    s.rgb = rgb;
    s.width = width;
    return s;
}

// Each state is written once, where it changes; a clip is its own q/Q, and
// leaving it brings back the state from before it.
TEST(PdfGraphics, WritesAStateOnlyWhereItChanges) {
    PdfGraphics g(100.0);
    g.move_to(1, 2);
    g.line_to(3.25, 4);
    g.stroke(paint({0, 0, 0}));  // PDF's defaults: nothing to set
    g.rect(0, 0, 10, 5);
    g.fill(paint({1, 0.5, 0.125}));
    g.push_clip({5, 6, 7, 8});
    g.move_to(0, 0);
    g.line_to(1, 1);
    PaintState dashed = paint({0, 0, 0}, 0.5);
    dashed.dash = {1.5, 1.5};
    dashed.cap = 1;
    g.stroke(dashed);
    g.pop_clip();
    g.dot(2, 3);
    g.stroke(dashed);
    g.close_path();
    g.stroke(dashed);
    g.fill(paint({1, 1, 1}));  // no path: nothing
    EXPECT_EQ(g.finish(),
              "q 1 0 0 -1 0 100 cm\n"
              "1 2 m\n3.25 4 l\nS\n"
              "1 0.5 0.125 rg\n0 0 10 5 re\nf\n"
              "q 5 6 7 8 re W n\n"
              "0.5 w\n1 J\n[ 1.5 1.5 ] 0 d\n0 0 m\n1 1 l\nS\n"
              "Q\n"
              "0.5 w\n1 J\n[ 1.5 1.5 ] 0 d\n2 3 m 2 3 l\nS\n"
              "h\nS\n"
              "Q\n");
}

TEST(PdfGraphics, NestedClipsIntersectAndAClipWithNothingInsideCostsNothing) {
    PdfGraphics g(10.0);
    g.push_clip({0, 0, 10, 10});
    g.push_clip({5, -5, 10, 10});
    g.rect(1, 1, 1, 1);
    g.fill(paint({0, 0, 0}));
    g.pop_clip();
    g.pop_clip();
    g.push_clip({1, 1, 1, 1});
    g.pop_clip();
    g.pop_clip();  // one too many: ignored
    g.rect(2, 2, 1, 1);
    g.fill(paint({0, 0, 0}));
    EXPECT_EQ(g.finish(),
              "q 1 0 0 -1 0 10 cm\n"
              "q 5 0 5 5 re W n\n1 1 1 1 re\nf\nQ\n"
              "2 2 1 1 re\nf\n"
              "Q\n");
}

// Two pages of text by Cairo, as the report's documents are made.
std::string cairo_document(int pages) {
    std::string pdf;
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &pdf, 200.0, 100.0);
    cairo_t* cr = cairo_create(s);
    for (int p = 0; p < pages; ++p) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, 10, 90);
        set_font(cr, 8);
        cairo_show_text(cr, "text");
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
    return pdf;
}

std::string page_graphics(double x) {
    PdfGraphics g(100.0);
    g.rect(x, 10, 40, 40);
    g.fill(paint({0, 0, 0}));
    return g.finish();
}

// Width and the offset of the pixels of a P6 image from pdftoppm (0, 0 if none).
std::pair<int, std::size_t> ppm_layout(const std::string& ppm) {
    int w = 0, h = 0, max = 0, header = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &header) != 3 || max != 255 ||
        ppm.size() != static_cast<std::size_t>(header) + 1 + 3u * w * h)
        return {0, 0};
    return {w, static_cast<std::size_t>(header) + 1};
}

// The ink of a P6 image in the box [x0, x1) x [y0, y1), 0 to 1.
double ink(const std::string& ppm, int x0, int y0, int x1, int y1) {
    const auto [w, offset] = ppm_layout(ppm);
    if (w == 0) return -1.0;
    const double max = 255.0;
    double dark = 0.0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(ppm.data() + offset + 3 * (y * w + x));
            dark += 1.0 - (p[0] + p[1] + p[2]) / (3.0 * max);
        }
    }
    return dark / ((x1 - x0) * (y1 - y0));
}

TEST(AddPageGraphics, PutsEachPagesGraphicsUnderItsText) {
    std::string pdf = cairo_document(2);
    const std::string before = pdf;
    ASSERT_EQ(test::message_of(add_page_graphics(pdf, {page_graphics(10), page_graphics(150)})),
              "");
    EXPECT_EQ(pdf.compare(0, before.size(), before), 0) << "an update only appends";
    TempDir dir;
    write_file(dir.path() / "a.pdf", pdf);
    const ProcessResult info = run_in({"pdfinfo", "a.pdf"}, dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;
    // 72 dpi: one pixel a point, y from the top as the pages are drawn.
    for (const int page : {1, 2}) {
        SCOPED_TRACE(page);
        const std::string p = std::to_string(page);
        const ProcessResult ppm = run_in(
            {"pdftoppm", "-r", "72", "-f", p, "-l", p, "-singlefile", "a.pdf", "page"}, dir.path());
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        const std::string image = read_file(dir.path() / "page.ppm");
        const int x = page == 1 ? 10 : 150;
        EXPECT_GT(ink(image, x + 2, 12, x + 38, 48), 0.95);
        EXPECT_LT(ink(image, 200 - x - 38, 12, 200 - x - 2, 48), 0.05);
        EXPECT_GT(ink(image, 10, 82, 25, 90), 0.1) << "the text is kept";
    }
}

TEST(AddPageGraphics, RefusesADocumentItCannotUpdate) {
    const std::string two = cairo_document(2);
    struct Case {
        std::string pdf;
        std::vector<std::string> pages;
        const char* reason;
    };
    std::string noContents = two;
    for (std::size_t at = 0; (at = noContents.find("/Contents", at)) != std::string::npos;)
        noContents.replace(at, 9, "/Kontents");
    for (const Case& c : std::vector<Case>{
             {"", {"q Q"}, "no trailer in the document"},
             {"%PDF-1.5\ntrailer\n<< /Size 3 >>\nstartxref\n0\n%%EOF\n",
              {"q Q"},
              "no trailer in the document"},
             {"%PDF-1.5\ntrailer\n<< /Size 3 /Root 9 0 R >>\nstartxref\n0\n%%EOF\n",
              {"q Q"},
              "no page tree in the document"},
             {two, {"q Q"}, "the document's pages are not the pages drawn"},
             {noContents, {"q Q", "q Q"}, "a page has no single content stream"},
         }) {
        std::string pdf = c.pdf;
        EXPECT_EQ(test::message_of(add_page_graphics(pdf, c.pages)), c.reason);
        EXPECT_EQ(pdf, c.pdf) << "left as it was";
    }
}

// The largest difference in ink between two P6 images of one size, over
// blocks of `n` x `n` pixels: antialiasing along an edge averages out over a
// block, a mark drawn elsewhere or not at all does not.
double largest_block_difference(const std::string& a, const std::string& b, int n) {
    const auto [w, start] = ppm_layout(a);
    if (w == 0 || a.size() != b.size() || ppm_layout(b).second != start) return 1.0;
    const int h = static_cast<int>((a.size() - start) / 3 / static_cast<std::size_t>(w));
    double largest = 0.0;
    for (int y = 0; y + n <= h; y += n) {
        for (int x = 0; x + n <= w; x += n)
            largest = std::max(largest,
                               std::fabs(ink(a, x, y, x + n, y + n) - ink(b, x, y, x + n, y + n)));
    }
    return largest;
}

// The pixels of one P6 image with no pixel of about its colour (each
// channel within 100 of 255) at or next to its place in the other, both ways:
// antialiasing and a thin line placed one pixel over are not counted, a mark
// drawn elsewhere, or not at all, is.
long unmatched_pixels(const std::string& a, const std::string& b) {
    const auto [w, start] = ppm_layout(a);
    if (w == 0 || a.size() != b.size() || ppm_layout(b).second != start) return -1;
    const int h = static_cast<int>((a.size() - start) / 3 / static_cast<std::size_t>(w));
    const auto px = [&](const std::string& img, int x, int y) {
        return reinterpret_cast<const unsigned char*>(img.data() + start + 3 * (y * w + x));
    };
    long n = 0;
    for (const bool forward : {true, false}) {
        const std::string& one = forward ? a : b;
        const std::string& other = forward ? b : a;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const unsigned char* p = px(one, x, y);
                bool matched = false;
                for (int dy = -1; dy <= 1 && !matched; ++dy) {
                    for (int dx = -1; dx <= 1 && !matched; ++dx) {
                        if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
                        const unsigned char* q = px(other, x + dx, y + dy);
                        matched = std::abs(p[0] - q[0]) <= 100 && std::abs(p[1] - q[1]) <= 100 &&
                                  std::abs(p[2] - q[2]) <= 100;
                    }
                }
                if (!matched) ++n;
            }
        }
    }
    return n;
}

// A report's pages with the report's own graphics look as Cairo draws them:
// at most small antialiasing differences along the edges of marks and text
// (here up to 36 unmatched pixels and 0.07 of a block; a fit line left
// unclipped, poking 3 points out of its panel, is 249 pixels, and discs drawn
// a quarter too small 0.14 of a block).
TEST(ReportPdf, OwnGraphicsLookAsCairoDrawsThem) {
    GenOptions opt;
    opt.frames = 12;
    for (int ch = 0; ch < kNChan; ++ch)
        opt.gains[ch] = 8.0 + 0.05 * ch;
    opt.gains[3] = 30.0;
    opt.gains[7] = 600.0;
    opt.gains[20] = 6.5;
    const std::string run = generate_run_string(opt);
    MemorySource source(run);
    const ReportInput input = read_report_input(source, kTpc);
    const RunInfo info{"100000", "20mV_calib-odd", "run_adc.txt", "./gain.log", "1.0.0", "", 0, "",
                       false};
    const ChipReport r =
        build_chip_report(*input.cal, info, {}, input.shapes.get(), input.spreads.get());
    std::string own, cairo;
    ASSERT_EQ(test::take(render_pdf(r, true), own), "");
    ASSERT_EQ(test::take(render_pdf(r, false), cairo), "");
    EXPECT_LT(own.size(), cairo.size());
    TempDir dir;
    write_file(dir.path() / "own.pdf", own);
    write_file(dir.path() / "cairo.pdf", cairo);
    for (int page = 1; page <= kPageCount; ++page) {
        SCOPED_TRACE(page);
        const std::string p = std::to_string(page);
        for (const char* name : {"own", "cairo"}) {
            const ProcessResult ppm = run_in({"pdftoppm", "-r", "100", "-f", p, "-l", p,
                                              "-singlefile", std::string(name) + ".pdf", name},
                                             dir.path());
            ASSERT_EQ(ppm.status, 0) << ppm.err;
        }
        const std::string a = read_file(dir.path() / "own.ppm");
        const std::string b = read_file(dir.path() / "cairo.ppm");
        ASSERT_EQ(a.size(), b.size());
        EXPECT_LT(unmatched_pixels(a, b), 60);
        EXPECT_LT(largest_block_difference(a, b, 10), 0.1);
    }
}

}  // namespace
}  // namespace ampgain::report
