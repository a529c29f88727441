/*
 * Lays out and renders the whole report: a page number picks the page drawer, and the same drawing
 * code feeds either a PDF document or a PNG image. For the PDF, lines and fills can be collected
 * page by page outside Cairo and put into the document after Cairo has finished it, with Cairo's
 * own drawing as the fallback. Both outputs are gathered in a string through one stream callback.
 * Cairo's status is checked once, after drawing, since a context keeps its first error.
 */
#include "report/report_pages.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <zlib.h>

#include <cmath>
#include <new>

#include "base/console.h"
#include "report/pdf_graphics.h"
#include "report/report_pages_parts.h"

namespace ampgain::report {

std::string chip_title(const ChipReport& r) {
    return "korvo" + r.info.chip + "   " + r.info.tag;
}

void draw_page_title(cairo_t* cr, double size, double y, const char* title, const std::string& rest,
                     const char* rootName) {
    set_color(cr, kText);
    set_font(cr, size, true);
    text(cr, kMargin, y, title);
    // The gap grows with the type: 12 points for a title of size 13. The title is measured while
    // its bold font is still set, because text_width uses the current font.
    const double gap = size - 1.0;
    const double restX = kMargin + text_width(cr, title) + gap;
    double right = kPageWidth - kMargin;
    if (rootName != nullptr) {
        set_font(cr, 6.5);
        set_color(cr, kGrey);
        const std::string root = std::string("ROOT: ") + rootName;
        text(cr, right, y, root, Align::Right);
        // The root name takes its space from the right before `rest` is fitted, so a long `rest`
        // is shortened and does not run into it.
        right -= text_width(cr, root) + gap;
        set_color(cr, kText);
    }
    set_font(cr, size);
    text(cr, restX, y, fit_text(cr, rest, right - restX));
}

void draw_footer(cairo_t* cr, const ChipReport& r, int page, const std::string& note) {
    set_font(cr, 6.5);
    set_color(cr, kGrey);
    const double y = kPageHeight - 14.0;
    const std::string right = format_message("ampgain-report %s   page %d of %d",
                                             r.info.version.c_str(), page + 1, kPageCount);
    text(cr, kPageWidth - kMargin, y, right, Align::Right);
    // Three margins are taken off: the two page edges, and one as the gap between the note and the
    // page number.
    text(cr, kMargin, y, fit_text(cr, note, kPageWidth - 3 * kMargin - text_width(cr, right)));
}

namespace {

struct Buffer {
    std::string* out;
};

// Stream callback for both the PDF and the PNG. An exception must not pass through Cairo's C code,
// so running out of memory is turned into a status, which Cairo then reports for the surface or
// the write.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<Buffer*>(closure)->out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

// With `paint` false the white goes through fill(), like the other shapes, and so lands with the
// page's own graphics. White painted by Cairo would cover them, as Cairo's content is drawn on
// top.
void white_page(cairo_t* cr, bool paint) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    if (paint) {
        cairo_paint(cr);
    } else {
        cairo_rectangle(cr, 0.0, 0.0, kPageWidth, kPageHeight);
        fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace

void draw_page(cairo_t* cr, const ChipReport& report, int page, bool paintWhite) {
    // The save and restore pair keeps the line cap, colour and font set by one page from reaching
    // the next page on the same context.
    cairo_save(cr);
    white_page(cr, paintWhite);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    if (page == 0) {
        draw_summary_page(cr, report);
    } else if (page <= kNChan / kChannelsPerPage) {
        draw_curves_page(cr, report, page);
    } else {
        draw_pulse_page(cr, report, page);
    }
    cairo_restore(cr);
}

namespace {

// With `ownGraphics` every page's lines, marks and fills are written by
// PdfGraphics and Cairo writes the text, drawn over them.
Result<std::string> render_pdf_once(const ChipReport& report, bool ownGraphics) {
    std::string pdf;
    // Cairo may call append until the surface is finished, so `buffer` and `pdf` have to outlive
    // it.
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
    std::vector<std::string> graphics;
    for (int page = 0; page < kPageCount; ++page) {
        if (ownGraphics) {
            PdfGraphics g(kPageHeight);
            draw_graphics_to(cr, &g);
            draw_page(cr, report, page, false);
            // The redirection ends before `g` goes out of scope; otherwise the context would be
            // left with a pointer to a destroyed object.
            draw_graphics_to(cr, nullptr);
            graphics.push_back(g.finish());
        } else {
            draw_page(cr, report, page, true);
        }
        cairo_show_page(cr);
    }
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing writes the rest of the document into `pdf`. The status must be read after this and
    // before the surface is destroyed, and the page graphics can be added only to the complete
    // document.
    cairo_surface_finish(surface);
    const cairo_status_t finished = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (drawn != CAIRO_STATUS_SUCCESS) return fail("%s", cairo_status_to_string(drawn));
    if (finished != CAIRO_STATUS_SUCCESS) return fail("%s", cairo_status_to_string(finished));
    if (ownGraphics) {
        if (Result<void> added = add_page_graphics(pdf, graphics); !added)
            return std::move(added).error();
    }
    return pdf;
}

}  // namespace

Result<std::string> render_pdf(const ChipReport& report, bool ownGraphics) {
    // A failure of any kind with own graphics leads to a second, full rendering, and the error
    // returned is then the second one's.
    Result<std::string> pdf = render_pdf_once(report, ownGraphics);
    // A document from a Cairo that writes pages another way: drawn by Cairo alone.
    if (!pdf && ownGraphics) return render_pdf_once(report, false);
    return pdf;
}

Result<std::string> render_png(const ChipReport& report, int page, double dpi) {
    std::string png;
    // A point is 1/72 inch. At 144 dpi the scale is 2, and 841.89 by 595.28 points become 1684 by
    // 1191 pixels, rounded up so that no edge is cut.
    const double scale = dpi / 72.0;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(std::ceil(kPageWidth * scale)),
        static_cast<int>(std::ceil(kPageHeight * scale)));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    draw_page(cr, report, page, true);
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    Buffer buffer{&png};
    const cairo_status_t written = drawn == CAIRO_STATUS_SUCCESS
                                       ? cairo_surface_write_to_png_stream(surface, append, &buffer)
                                       : drawn;
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) return fail("%s", cairo_status_to_string(written));
    return png;
}

void release_drawing_caches() {
    // Font faces still held here would count as live objects when Cairo resets its static data, so
    // they go first; fontconfig is shut down last.
    release_font_faces();
    cairo_debug_reset_static_data();
    release_font_library();
    FcFini();
}

}  // namespace ampgain::report

// Cairo compresses every stream of a PDF at zlib's default level, which costs
// a report more than drawing its pages, and offers no setting for it: its
// calls to deflateInit land here, and get the fastest level.
extern "C" int deflateInit_(z_streamp stream, int, const char* version, int streamSize) {
    // The level asked for is ignored; window bits, memory level and strategy are zlib's usual
    // defaults. Version and structure size are passed on for zlib's own compatibility check.
    return deflateInit2_(stream, Z_BEST_SPEED, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                         version, streamSize);
}
