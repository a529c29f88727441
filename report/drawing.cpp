/*
 * Draws the report's text, marks and axes on a Cairo context, by Cairo's own operations or, while
 * draw_graphics_to has a PdfGraphics attached to the context, through that object. In the second
 * case text is mostly held back: show_safe gathers glyphs by font and colour, and the next
 * draw_graphics_to call on the context shows them, so a page needs such a call at its end. Text
 * widths and glyphs come from one cache, filled for the font set on the context, so set_font comes
 * before measuring. At the end release_font_faces must run before release_font_library.
 */
#include "report/drawing.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "base/console.h"
#include "report/pdf_graphics.h"

namespace ampgain::report {
namespace {

constexpr const char* kFont = "DejaVu Sans";

// The report's two faces straight from their files, for its PDF: choosing a
// face by name through fontconfig costs a report more than all its pages'
// text. Without the files, the faces are chosen by name.
struct Faces {
    FT_Library library = nullptr;
    cairo_font_face_t* regular = nullptr;
    cairo_font_face_t* bold = nullptr;
};

#ifdef AMPGAIN_REPORT_FONT_DIR
const cairo_user_data_key_t kFaceKey{};

// Returns a Cairo face the caller owns, or null. The FreeType face behind it is tied to it as user
// data, so FT_Done_Face runs when Cairo drops its last reference, which can be after our own
// release.
cairo_font_face_t* file_face(FT_Library library, const char* path) {
    FT_Face face = nullptr;
    if (library == nullptr || FT_New_Face(library, path, 0, &face) != 0) return nullptr;
    cairo_font_face_t* f = cairo_ft_font_face_create_for_ft_face(face, 0);
    if (cairo_font_face_set_user_data(f, &kFaceKey, face, [](void* p) {
            FT_Done_Face(static_cast<FT_Face>(p));
        }) != CAIRO_STATUS_SUCCESS) {
        // Nothing was attached, so the callback will not run and both faces are released here, the
        // Cairo one first because it uses the other.
        cairo_font_face_destroy(f);
        FT_Done_Face(face);
        return nullptr;
    }
    return f;
}
#endif

// Set before anything is drawn, for images.
bool byName = false;

Faces& faces() {
    static Faces f = [] {
        Faces out;
#ifdef AMPGAIN_REPORT_FONT_DIR
        if (FT_Init_FreeType(&out.library) != 0) return Faces{};
        out.regular = file_face(out.library, AMPGAIN_REPORT_FONT_DIR "/DejaVuSans.ttf");
        out.bold = file_face(out.library, AMPGAIN_REPORT_FONT_DIR "/DejaVuSans-Bold.ttf");
        if (out.regular == nullptr || out.bold == nullptr) {
            if (out.regular != nullptr) cairo_font_face_destroy(out.regular);
            if (out.bold != nullptr) cairo_font_face_destroy(out.bold);
            out.regular = out.bold = nullptr;
        }
#endif
        return out;
    }();
    return f;
}

// The advance of every character measured once per scaled font (face, size,
// matrix and options), as Cairo adds them up for a string: each string
// measured by Cairo costs a lookup of the font and of every glyph, and the
// pages measure thousands (wrapping, fitting, aligning).
class Advances {
  public:
    double width(cairo_t* cr, std::string_view safe) {
        cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
        if (cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return 0.0;
        Font& f = font_for(font);
        double x = 0.0;
        // Steps through whole characters, not bytes: "5 σ" is four bytes long and takes three
        // lookups, of 1, 1 and 2 bytes.
        for (std::size_t i = 0; i < safe.size();) {
            const std::size_t n = sequence_length(static_cast<unsigned char>(safe[i]));
            x += glyph(f, safe.substr(i, n)).advance;
            i += n;
        }
        return x;
    }

    // The glyphs of `safe` from (x, y) as cairo_show_text places them with the
    // font `font`; false where a character is not one glyph.
    bool glyphs(cairo_scaled_font_t* font, double x, double y, std::string_view safe,
                std::vector<cairo_glyph_t>& out) {
        Font& f = font_for(font);
        for (std::size_t i = 0; i < safe.size();) {
            const std::size_t n = sequence_length(static_cast<unsigned char>(safe[i]));
            const Glyph& g = glyph(f, safe.substr(i, n));
            // Glyphs of earlier characters are already in `out` here, so a caller must discard it
            // on false.
            if (!g.single) return false;
            out.push_back({g.index, x, y});
            x += g.advance;
            i += n;
        }
        return true;
    }

    // Gives back the references taken in font_for. Each scaled font holds on to its face, so the
    // faces cannot go while the cache keeps fonts.
    void clear() {
        for (Font& f : fonts_)
            cairo_scaled_font_destroy(f.font);
        fonts_.clear();
    }

  private:
    struct Glyph {
        bool known = false;
        bool single = false;  // the character is one glyph
        unsigned long index = 0;
        double advance = 0.0;
    };
    struct Font {
        cairo_scaled_font_t* font = nullptr;  // a reference of ours
        std::array<Glyph, 128> ascii;
        std::unordered_map<std::string, Glyph> other;
    };

    // Length of a UTF-8 sequence from its lead byte: 0xCF gives 2 and 0xE2 gives 3. A continuation
    // byte would give 2 as well, so the text must be valid and read from a character's start.
    static std::size_t sequence_length(unsigned char lead) {
        if (lead < 0x80) return 1;
        if (lead >= 0xF0) return 4;
        if (lead >= 0xE0) return 3;
        return 2;
    }

    // Looks the character up, measuring it on first use. The reference into the map outlives later
    // insertions, as unordered_map does not move its elements.
    static const Glyph& glyph(Font& f, std::string_view c) {
        Glyph& g =
            c.size() == 1 ? f.ascii[static_cast<unsigned char>(c[0])] : f.other[std::string(c)];
        if (g.known) return g;
        const std::string one(c);
        cairo_text_extents_t e;
        cairo_scaled_font_text_extents(f.font, one.c_str(), &e);
        g.advance = e.x_advance;
        cairo_glyph_t* glyphs = nullptr;
        int n = 0;
        // A failure or several glyphs for the character leave `single` false, and `known` is set
        // either way, so the answer is remembered and not asked for again. Cairo allocates the
        // array, hence the free below.
        if (cairo_scaled_font_text_to_glyphs(f.font, 0.0, 0.0, one.c_str(), -1, &glyphs, &n,
                                             nullptr, nullptr, nullptr) == CAIRO_STATUS_SUCCESS &&
            n == 1) {
            g.single = true;
            g.index = glyphs[0].index;
        }
        cairo_glyph_free(glyphs);
        g.known = true;
        return g;
    }

    // Finds the entry by the font's address. The reference taken for a new entry keeps the font
    // alive, so the address cannot come to mean another font while it is cached.
    Font& font_for(cairo_scaled_font_t* font) {
        for (Font& f : fonts_) {
            if (f.font == font) return f;
        }
        Font& f = fonts_.emplace_back();
        f.font = cairo_scaled_font_reference(font);
        return f;
    }

    // A deque, because adding a font at the end must leave references to the others valid.
    std::deque<Font> fonts_;
};

Advances& advances() {
    static Advances a;
    return a;
}

}  // namespace

void choose_faces_by_name() {
    byName = true;
}

// Drops the cached fonts and our references to the two faces. A surface or context that still
// holds a face keeps it alive. Later set_font calls find no face and choose by name.
void release_font_faces() {
    advances().clear();
    Faces& f = faces();
    if (f.regular != nullptr) cairo_font_face_destroy(f.regular);
    if (f.bold != nullptr) cairo_font_face_destroy(f.bold);
    f.regular = f.bold = nullptr;
}

// Must come after release_font_faces and after Cairo has let go of the faces: FT_Done_FreeType
// also destroys faces still open, and their own FT_Done_Face would then run on freed memory.
void release_font_library() {
    Faces& f = faces();
    if (f.library != nullptr) FT_Done_FreeType(f.library);
    f.library = nullptr;
}

void set_color(cairo_t* cr, Color c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

namespace {

const cairo_user_data_key_t kGraphicsKey{};

// Glyphs of one scaled font and colour, shown by Cairo as one operation: each
// operation costs a PDF page far more than its glyphs (Cairo tracks what every
// operation covers), and the pages have hundreds of short texts.
struct TextRun {
    cairo_scaled_font_t* font = nullptr;  // a reference of ours
    std::array<double, 3> rgb{};
    std::vector<cairo_glyph_t> glyphs;
};

// A page drawn with our own graphics: where they go and its text so far.
struct PageDrawing {
    PdfGraphics* graphics = nullptr;
    std::vector<TextRun> text;
    ~PageDrawing() {
        for (TextRun& run : text)
            cairo_scaled_font_destroy(run.font);
    }
};

PageDrawing* drawing_of(cairo_t* cr) {
    return static_cast<PageDrawing*>(cairo_get_user_data(cr, &kGraphicsKey));
}

PdfGraphics* graphics_of(cairo_t* cr) {
    PageDrawing* d = drawing_of(cr);
    return d != nullptr ? d->graphics : nullptr;
}

std::array<double, 3> source_rgb(cairo_t* cr) {
    std::array<double, 3> rgb{};
    double alpha = 1.0;
    cairo_pattern_get_rgba(cairo_get_source(cr), &rgb[0], &rgb[1], &rgb[2], &alpha);
    return rgb;
}

// Glyphs kept for later carry page coordinates, so text under a shifted or rotated matrix, such as
// a vertical axis title, cannot be gathered. The comparison is exact.
bool identity_matrix(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    return m.xx == 1.0 && m.yy == 1.0 && m.xy == 0.0 && m.yx == 0.0 && m.x0 == 0.0 && m.y0 == 0.0;
}

// Valid UTF-8 text from (x, y) on its baseline; on a page with our own
// graphics kept for its text run (placed as Cairo places the glyphs of a
// text), else shown at once.
void show_safe(cairo_t* cr, double x, double y, const std::string& safe) {
    PageDrawing* d = drawing_of(cr);
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    std::vector<cairo_glyph_t> glyphs;
    if (d == nullptr || !identity_matrix(cr) ||
        cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS ||
        !advances().glyphs(font, x, y, safe, glyphs)) {
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, safe.c_str());
        // cairo_show_text leaves a current point behind, which would become part of the next path.
        cairo_new_path(cr);
        return;
    }
    const std::array<double, 3> rgb = source_rgb(cr);
    auto run = std::find_if(d->text.begin(), d->text.end(),
                            [&](const TextRun& r) { return r.font == font && r.rgb == rgb; });
    if (run == d->text.end()) {
        run = d->text.insert(d->text.end(), TextRun{cairo_scaled_font_reference(font), rgb, {}});
    }
    run->glyphs.insert(run->glyphs.end(), glyphs.begin(), glyphs.end());
}

void show_text_runs(cairo_t* cr, const PageDrawing& d) {
    cairo_save(cr);
    for (const TextRun& run : d.text) {
        cairo_set_scaled_font(cr, run.font);
        cairo_set_source_rgb(cr, run.rgb[0], run.rgb[1], run.rgb[2]);
        cairo_show_glyphs(cr, run.glyphs.data(), static_cast<int>(run.glyphs.size()));
    }
    cairo_restore(cr);
}

// The state Cairo would paint with (but its clip, which clip_to keeps).
PaintState paint_state(cairo_t* cr) {
    PaintState s;
    s.rgb = source_rgb(cr);
    s.width = cairo_get_line_width(cr);
    s.dash.resize(static_cast<std::size_t>(cairo_get_dash_count(cr)));
    if (!s.dash.empty()) cairo_get_dash(cr, s.dash.data(), &s.dashOffset);
    s.cap = static_cast<int>(cairo_get_line_cap(cr));
    return s;
}

// Cairo's current path into `g`, in page points (the context's matrix set
// aside, as Cairo's PDF pages have none of their own); Cairo's path is cleared.
void hand_over_path(cairo_t* cr, PdfGraphics& g) {
    // The path is not part of the saved state, so it survives the restore. Copying under the
    // identity matrix gives points in page coordinates whatever matrix was used to build it.
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_restore(cr);
    cairo_new_path(cr);
    // Each element is a header followed by its points, and length counts both: 2 for a line, 4 for
    // a curve. So d[0] is the header and the points start at d[1].
    for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* d = &path->data[i];
        // Looks one element ahead to drop a move that draws nothing. A closed triangle is copied
        // as move, line, line, close, move; the last move has no successor and is left out.
        const int next = i + d->header.length;
        switch (d->header.type) {
            case CAIRO_PATH_MOVE_TO:
                // Cairo follows a closed subpath with a move to its start.
                if (next < path->num_data && path->data[next].header.type != CAIRO_PATH_MOVE_TO)
                    g.move_to(d[1].point.x, d[1].point.y);
                break;
            case CAIRO_PATH_LINE_TO:
                g.line_to(d[1].point.x, d[1].point.y);
                break;
            case CAIRO_PATH_CURVE_TO:
                g.curve_to(d[1].point.x, d[1].point.y, d[2].point.x, d[2].point.y, d[3].point.x,
                           d[3].point.y);
                break;
            case CAIRO_PATH_CLOSE_PATH:
                g.close_path();
                break;
        }
    }
    cairo_path_destroy(path);
}

}  // namespace

// Ends the current drawing of the context and starts a new one for `g`, or none for null. The held
// text has to be shown first, because replacing the user data deletes the old PageDrawing with its
// glyphs. `g` itself is not owned and must outlive the drawing.
void draw_graphics_to(cairo_t* cr, PdfGraphics* g) {
    if (const PageDrawing* d = drawing_of(cr)) show_text_runs(cr, *d);
    PageDrawing* d = g != nullptr ? new PageDrawing{g, {}} : nullptr;
    cairo_set_user_data(cr, &kGraphicsKey, d, [](void* p) { delete static_cast<PageDrawing*>(p); });
}

void stroke(cairo_t* cr) {
    PdfGraphics* g = graphics_of(cr);
    if (g == nullptr) {
        cairo_stroke(cr);
        return;
    }
    hand_over_path(cr, *g);
    g->stroke(paint_state(cr));
}

void fill(cairo_t* cr) {
    PdfGraphics* g = graphics_of(cr);
    if (g == nullptr) {
        cairo_fill(cr);
        return;
    }
    hand_over_path(cr, *g);
    g->fill(paint_state(cr));
}

void set_font(cairo_t* cr, double size, bool bold) {
    const Faces& f = byName ? Faces{} : faces();
    if (f.regular != nullptr) {
        cairo_set_font_face(cr, bold ? f.bold : f.regular);
    } else {
        cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    }
    cairo_set_font_size(cr, size);
}

namespace {

// Width of text that is already valid UTF-8.
double safe_width(cairo_t* cr, std::string_view safe) {
    return advances().width(cr, safe);
}

}  // namespace

std::vector<cairo_glyph_t> text_glyphs(cairo_t* cr, double x, double y, std::string_view s) {
    std::vector<cairo_glyph_t> out;
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    if (cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS ||
        !advances().glyphs(font, x, y, valid_utf8(s), out))
        out.clear();
    return out;
}

double text_width(cairo_t* cr, std::string_view s) {
    return safe_width(cr, valid_utf8(s));
}

// x is the left edge, the centre or the right edge. With a width of 30 and x = 100 the text starts
// at 100, 85 or 70.
void text(cairo_t* cr, double x, double y, std::string_view s, Align align) {
    const std::string safe = valid_utf8(s);
    double left = x;
    if (align != Align::Left) {
        const double w = safe_width(cr, safe);
        left = align == Align::Centre ? x - w / 2 : x - w;
    }
    show_safe(cr, left, y, safe);
}

std::string fit_text(cairo_t* cr, std::string_view s, double width) {
    return fit_to_width(valid_utf8(s), width,
                        [cr](std::string_view t) { return safe_width(cr, t); });
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width) {
    polyline(cr, {{x0, y0}, {x1, y1}}, width);
}

void polyline(cairo_t* cr, const std::vector<Point>& points, double width) {
    if (points.empty()) return;
    cairo_set_line_width(cr, width);
    // The points go to our graphics as they are, without the context's matrix, whereas stroke
    // converts Cairo's path to page coordinates.
    if (PdfGraphics* g = graphics_of(cr)) {
        g->move_to(points[0].x, points[0].y);
        for (std::size_t i = 1; i < points.size(); ++i)
            g->line_to(points[i].x, points[i].y);
        g->stroke(paint_state(cr));
        return;
    }
    cairo_move_to(cr, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i)
        cairo_line_to(cr, points[i].x, points[i].y);
    cairo_stroke(cr);
}

void dot(cairo_t* cr, double x, double y, double r, bool filled) {
    if (filled) {
        Discs d;
        d.add(x, y);
        d.fill(cr, r);
    } else {
        Outlines o;
        o.add(x, y);
        o.rings(cr, r);
    }
}

void square(cairo_t* cr, double x, double y, double half) {
    Outlines o;
    o.add(x, y);
    o.squares(cr, half);
}

void cross(cairo_t* cr, double x, double y, double half) {
    Segments s;
    s.add(x - half, y - half, x + half, y + half);
    s.add(x - half, y + half, x + half, y - half);
    s.stroke(cr, 0.7);
}

// y grows downwards, so an upward tip has the smaller y: with y = 100 and half = 2.4 the tip is at
// 97.6 and the base at 102.4.
void arrow(cairo_t* cr, double x, double y, bool up, double half) {
    const double tip = up ? -half : half;
    cairo_move_to(cr, x, y + tip);
    cairo_line_to(cr, x - half, y - tip);
    cairo_line_to(cr, x + half, y - tip);
    cairo_close_path(cr);
    fill(cr);
}

// True when the whole stroke from (x0, y0) to (x1, y1) lies in the disc. A disc is convex, so
// testing the four corners is enough.
bool inside_disc(double cx, double cy, double r, double x0, double y0, double x1, double y1,
                 double width) {
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length = std::hypot(dx, dy);
    // The stroke is a rectangle: its farthest point from the centre is a corner.
    const double nx = length > 0.0 ? -dy / length * width / 2 : width / 2;
    // Half the width along the normal; a stroke of no length takes (width / 2, 0) and avoids
    // dividing by zero. From (0, 0) to (10, 0) with width 2 the corners are at y = ±1; around (5,
    // 0) they are about 5.10 away, so a radius of 5 fails.
    const double ny = length > 0.0 ? dx / length * width / 2 : 0.0;
    const std::array<double, 4> ends{x0, y0, x1, y1};
    for (int e = 0; e < 4; e += 2) {
        for (const double side : {-1.0, 1.0}) {
            const double x = ends[e] + side * nx;
            const double y = ends[e + 1] + side * ny;
            if (!(std::hypot(x - cx, y - cy) <= r)) return false;
        }
    }
    return true;
}

void Segments::stroke(cairo_t* cr, double width) const {
    if (s.empty()) return;
    cairo_set_line_width(cr, width);
    if (PdfGraphics* g = graphics_of(cr)) {
        for (const auto& [x0, y0, x1, y1] : s) {
            g->move_to(x0, y0);
            g->line_to(x1, y1);
        }
        g->stroke(paint_state(cr));
        return;
    }
    for (const auto& [x0, y0, x1, y1] : s) {
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
    }
    cairo_stroke(cr);
}

void Discs::fill(cairo_t* cr, double r) const {
    if (p.empty()) return;
    if (PdfGraphics* g = graphics_of(cr)) {
        for (const auto& [x, y] : p)
            g->dot(x, y);
        // Each disc is a dot stroked with a round cap, so the line width is the diameter: r = 1.5
        // gives 3. The dashes are cleared since the state is otherwise the context's own.
        PaintState dots = paint_state(cr);
        dots.width = 2.0 * r;
        dots.cap = 1;
        dots.dash.clear();
        g->stroke(dots);
        return;
    }
    for (const auto& [x, y] : p) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, r, 0.0, 2.0 * M_PI);
    }
    cairo_fill(cr);
}

void Outlines::rings(cairo_t* cr, double r) const {
    if (p.empty()) return;
    for (const auto& [x, y] : p) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, r, 0.0, 2.0 * M_PI);
    }
    cairo_set_line_width(cr, 0.6);
    stroke(cr);
}

void Outlines::squares(cairo_t* cr, double half) const {
    if (p.empty()) return;
    cairo_set_line_width(cr, 0.8);
    if (PdfGraphics* g = graphics_of(cr)) {
        for (const auto& [x, y] : p)
            g->rect(x - half, y - half, 2 * half, 2 * half);
        g->stroke(paint_state(cr));
        return;
    }
    for (const auto& [x, y] : p)
        cairo_rectangle(cr, x - half, y - half, 2 * half, 2 * half);
    cairo_stroke(cr);
}

// Each call needs one unclip, with the same graphics attached, since the save here and the restore
// there are paired in both cases.
void clip_to(cairo_t* cr, const Rect& r) {
    cairo_save(cr);
    // No text is drawn in a clip: with our own graphics Cairo need not know it.
    if (PdfGraphics* g = graphics_of(cr)) {
        g->push_clip(r);
        return;
    }
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
}

void unclip(cairo_t* cr) {
    if (PdfGraphics* g = graphics_of(cr)) g->pop_clip();
    cairo_restore(cr);
}

Axes make_axes(const Rect& plot, Ticks x, Ticks y) {
    Axes a{plot, std::move(x), std::move(y), {}, {}};
    // Built from a.x and a.y because the parameters have been moved from. The y scale runs from
    // the bottom edge up: on a plot from y = 50 to 250, the low limit falls on 250 and the high
    // one on 50.
    a.sx = {a.x.lo, a.x.hi, plot.x, plot.right()};
    a.sy = {a.y.lo, a.y.hi, plot.bottom(), plot.y};
    return a;
}

void draw_axes(cairo_t* cr, const Axes& a, const AxisStyle& style) {
    const Rect& p = a.plot;
    Segments grid;
    for (const double v : a.y.values)
        grid.add(p.x, a.sy(v), p.right(), a.sy(v));
    if (style.xGrid) {
        for (const double v : a.x.values)
            grid.add(a.sx(v), p.y, a.sx(v), p.bottom());
    }
    set_color(cr, kGridLine);
    grid.stroke(cr, 0.4);
    set_color(cr, kBlack);
    cairo_set_line_width(cr, 0.7);
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    stroke(cr);

    const double tick = 2.5;
    Segments ticks;
    for (const double v : a.x.values)
        ticks.add(a.sx(v), p.bottom(), a.sx(v), p.bottom() - tick);
    for (const double v : a.y.values)
        ticks.add(p.x, a.sy(v), p.x + tick, a.sy(v));
    ticks.stroke(cr, 0.5);

    set_font(cr, style.tickFont);
    if (style.xLabels) {
        for (const double v : a.x.values)
            text(cr, a.sx(v), p.bottom() + style.tickFont + 1.5, format_tick(v, a.x),
                 Align::Centre);
    }
    double widest = 0.0;
    for (const double v : a.y.values) {
        const std::string label = valid_utf8(format_tick(v, a.y));
        const double w = safe_width(cr, label);
        widest = std::max(widest, w);
        // Right-aligned by hand, as the width is needed for `widest` anyway. Shifting the baseline
        // down by 0.35 of the font size, 2.1 points at size 6, roughly centres the digits on the
        // tick.
        show_safe(cr, p.x - 2.0 - w, a.sy(v) + style.tickFont * 0.35, label);
    }
    set_font(cr, style.titleFont);
    if (!style.xTitle.empty()) {
        text(cr, p.x + p.w / 2, p.bottom() + style.tickFont + style.titleFont + 4.0, style.xTitle,
             Align::Centre);
    }
    if (!style.yTitle.empty()) {
        cairo_save(cr);
        // A widest label of 12 puts the title 17 points left of the plot. After the quarter turn
        // the title reads upwards, and the restore brings back the unrotated matrix.
        cairo_translate(cr, p.x - widest - 5.0, p.y + p.h / 2);
        cairo_rotate(cr, -M_PI / 2);
        text(cr, 0.0, 0.0, style.yTitle, Align::Centre);
        cairo_restore(cr);
    }
}

void draw_right_axis(cairo_t* cr, const Rect& plot, const Ticks& ticks, const Scale& sy,
                     const std::string& title, Color c, double tickFont) {
    set_color(cr, c);
    Segments marks;
    for (const double v : ticks.values)
        marks.add(plot.right(), sy(v), plot.right() - 2.5, sy(v));
    marks.stroke(cr, 0.5);
    set_font(cr, tickFont);
    double widest = 0.0;
    for (const double v : ticks.values) {
        const double y = sy(v);
        const std::string label = format_tick(v, ticks);
        widest = std::max(widest, text_width(cr, label));
        text(cr, plot.right() + 2.0, y + tickFont * 0.35, label);
    }
    set_font(cr, tickFont + 1.0);
    cairo_save(cr);
    cairo_translate(cr, plot.right() + widest + 4.0 + tickFont, plot.y + plot.h / 2);
    // Turned the other way from the left title, so it reads downwards with the letter tops away
    // from the plot.
    cairo_rotate(cr, M_PI / 2);
    text(cr, 0.0, 0.0, title, Align::Centre);
    cairo_restore(cr);
}

// Returns false and draws nothing for a value inside the plot; otherwise marks the edge with an
// arrow and the value, and returns true. `format` must take one double.
bool draw_off_scale(cairo_t* cr, const Rect& plot, const Scale& sy, double x, double v,
                    const char* format, bool labelLeft) {
    const double y = sy(v);
    if (std::isfinite(y) && y >= plot.y - 0.01 && y <= plot.bottom() + 0.01) return false;
    const bool above = !(y > plot.y);  // NaN counts as above
    const double edge = above ? plot.y + 3.0 : plot.bottom() - 3.0;
    arrow(cr, x, edge, above, 2.4);
    set_font(cr, 5.0);
    text(cr, labelLeft ? x - 3.0 : x + 3.0, above ? edge + 6.0 : edge - 2.0,
         format_message(format, v), labelLeft ? Align::Right : Align::Left);
    return true;
}

// Takes the axis range from robust_range and widens it to hold the finite `always` values: a range
// of 9 to 11 with 12.5 and NaN becomes 9 to 12.5.
Ticks robust_ticks(const std::vector<double>& values, int target, bool includeZero,
                   double minSpread, const std::vector<double>& always) {
    ValueRange r = robust_range(values, 6.0, minSpread);
    for (const double v : always) {
        if (!std::isfinite(v)) continue;
        r.lo = std::min(r.lo, v);
        r.hi = std::max(r.hi, v);
    }
    return nice_ticks(r.lo, r.hi, target, includeZero);
}

}  // namespace ampgain::report
