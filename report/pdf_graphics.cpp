/*
 * Writes lines, marks and fills as PDF content streams and adds them to a finished PDF. Path calls
 * gather operators in a path buffer; stroke and fill first write whatever clip and paint state has
 * changed, then the path and its painting operator, and clear the path. What the stream already
 * holds is remembered, so unchanged state is not written again. finish closes the stream and comes
 * last. add_page_graphics then takes one stream per page and appends them to the document as an
 * incremental update, leaving the bytes already there as they are.
 */
#include "report/pdf_graphics.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

namespace ampgain::report {

namespace {

// Indexed by the number of decimals, so it needs an entry for each value the clamp in write_number
// lets through, 0 to 3.
constexpr long long kScales[] = {1, 10, 100, 1000};

// `v` as append_number writes it at `p` (room for 24 characters); returns its end.
char* write_number(char* p, double v, int decimals) {
    decimals = std::clamp(decimals, 0, 3);
    const long long scale = kScales[decimals];
    // Beyond this a page has no use for the value; it also keeps the rounding in range.
    if (!std::isfinite(v) || std::fabs(v) > 1e12) v = 0.0;
    const double scaled = v * static_cast<double>(scale);
    // The cast cuts towards zero, so adding a half away from zero first rounds to nearest. A value
    // that rounds to nothing loses its sign: -0.001 at two decimals gives -0.6, then 0, and prints
    // as "0".
    long long n = static_cast<long long>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
    if (n < 0) {
        *p++ = '-';
        n = -n;
    }
    p = std::to_chars(p, p + 20, n / scale).ptr;
    long long fraction = n % scale;
    if (fraction == 0) return p;
    int digits = decimals;
    // Trailing zeros are dropped to keep the stream short: 1.5 at two decimals is n = 150,
    // fraction 50, which becomes 5 with one digit left. The loop ends because the fraction is not
    // zero here.
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    *p = '.';
    // Filled from the right, so zeros after the point survive: 3.05 has fraction 5 and two digits,
    // giving '5' and then '0'.
    for (int i = digits; i >= 1; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return p + digits + 1;
}

}  // namespace

void append_number(std::string& out, double v, int decimals) {
    char buffer[24];
    out.append(buffer, write_number(buffer, v, decimals));
}

namespace {

// Each number is followed by a space, so the next number or the operator can be appended directly.
void numbers(std::string& out, std::initializer_list<double> values, int decimals = 2) {
    for (const double v : values) {
        append_number(out, v, decimals);
        out += ' ';
    }
}

bool same_clip(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    // With either one missing, they are the same only if both are: no clip equals no clip.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->x == b->x && a->y == b->y && a->w == b->w && a->h == b->h;
}

}  // namespace

// The "q" opened here is closed by the last "Q" in finish. The matrix maps y to pageHeight - y, so
// y = 0 is the top edge.
PdfGraphics::PdfGraphics(double pageHeight) {
    // Cairo's pages run y downwards from the top left; so do ours.
    out_ = "q 1 0 0 -1 0 ";
    append_number(out_, pageHeight);
    out_ += " cm\n";
}

void PdfGraphics::point(double x, double y) {
    char buffer[56];
    char* p = write_number(buffer, x, 2);
    *p++ = ' ';
    p = write_number(p, y, 2);
    *p++ = ' ';
    path_.append(buffer, p);
}

void PdfGraphics::move_to(double x, double y) {
    point(x, y);
    path_ += "m\n";
}

void PdfGraphics::line_to(double x, double y) {
    point(x, y);
    path_ += "l\n";
}

void PdfGraphics::curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
    point(x1, y1);
    point(x2, y2);
    point(x3, y3);
    path_ += "c\n";
}

void PdfGraphics::close_path() {
    path_ += "h\n";
}

void PdfGraphics::rect(double x, double y, double w, double h) {
    numbers(path_, {x, y, w, h});
    path_ += "re\n";
}

// A line of no length, from the point to itself: with round caps a stroke paints it as a disc as
// wide as the line, with butt ends it paints nothing. The coordinates are copied as text, not
// formatted twice.
void PdfGraphics::dot(double x, double y) {
    const std::size_t at = path_.size();
    point(x, y);
    const std::size_t end = path_.size();
    path_ += "m ";
    path_.append(path_, at, end - at);
    path_ += "l\n";
}

// Each entry is already cut to the one below it, so the top of the stack alone is the clip in
// force. Rectangles that do not meet give a width or height of 0, never a negative one.
void PdfGraphics::push_clip(const Rect& r) {
    if (clips_.empty()) {
        clips_.push_back(r);
        return;
    }
    const Rect& o = clips_.back();
    const double x0 = std::max(o.x, r.x);
    const double y0 = std::max(o.y, r.y);
    const double x1 = std::min(o.right(), r.right());
    const double y1 = std::min(o.bottom(), r.bottom());
    clips_.push_back({x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)});
}

void PdfGraphics::pop_clip() {
    if (!clips_.empty()) clips_.pop_back();
}

// The clip is written lazily, as the state is: a clip set and undone with
// nothing painted inside costs nothing.
void PdfGraphics::apply_clip() {
    const std::optional<Rect> clip =
        clips_.empty() ? std::nullopt : std::optional<Rect>(clips_.back());
    if (same_clip(clip, written_clip_)) return;
    // PDF can narrow a clip but not widen it, so leaving one means restoring the state saved
    // before it. "Q" also brings back the colours, width, cap and dash of that moment, hence
    // written_ goes back to outside_; otherwise later comparisons would skip state the page no
    // longer has.
    if (written_clip_) {
        out_ += "Q\n";
        written_ = outside_;
    }
    written_clip_ = clip;
    if (!clip) return;
    // Kept before "q" so that it matches what the later "Q" restores. Clips are not nested in the
    // stream: at most one is open at a time, since the old one is closed above.
    outside_ = written_;
    out_ += "q ";
    numbers(out_, {clip->x, clip->y, clip->w, clip->h});
    out_ += "re W n\n";
}

void PdfGraphics::apply(const PaintState& s, bool stroke) {
    // The clip comes first because closing one rewinds written_, which the comparisons below rely
    // on.
    apply_clip();
    // PDF keeps separate colours for stroking (RG) and filling (rg), so each is tracked on its
    // own.
    std::array<double, 3>& rgb = stroke ? written_.strokeRgb : written_.fillRgb;
    if (rgb != s.rgb) {
        numbers(out_, {s.rgb[0], s.rgb[1], s.rgb[2]}, 3);
        out_ += stroke ? "RG\n" : "rg\n";
        rgb = s.rgb;
    }
    if (!stroke) return;
    if (written_.width != s.width) {
        numbers(out_, {s.width});
        out_ += "w\n";
        written_.width = s.width;
    }
    if (written_.cap != s.cap) {
        numbers(out_, {static_cast<double>(s.cap)}, 0);
        out_ += "J\n";
        written_.cap = s.cap;
    }
    // Pattern and offset share one operator, so a change in either writes both. An empty pattern
    // gives "[ ] 0 d" at offset 0, a solid line.
    if (written_.dash != s.dash || written_.dashOffset != s.dashOffset) {
        out_ += '[';
        for (const double d : s.dash) {
            out_ += ' ';
            append_number(out_, d);
        }
        out_ += " ] ";
        numbers(out_, {s.dashOffset});
        out_ += "d\n";
        written_.dash = s.dash;
        written_.dashOffset = s.dashOffset;
    }
}

void PdfGraphics::stroke(const PaintState& s) {
    if (path_.empty()) return;
    // State goes to out_ while the path waits in path_: PDF allows no state or clip operators
    // between building a path and painting it.
    apply(s, true);
    out_ += path_;
    out_ += "S\n";
    path_.clear();
}

void PdfGraphics::fill(const PaintState& s) {
    if (path_.empty()) return;
    apply(s, false);
    out_ += path_;
    out_ += "f\n";
    path_.clear();
}

// Closes the clip's "q" if one is open, then the constructor's, so that content following this
// stream starts from the state it would have had without it. A path not yet painted is dropped.
// The text is moved out, so the object is not to be drawn on afterwards.
std::string PdfGraphics::finish() {
    if (written_clip_) out_ += "Q\n";
    written_clip_.reset();
    clips_.clear();
    out_ += "Q\n";
    return std::move(out_);
}

namespace {

// The parts of a Cairo document an incremental update needs.
struct Trailer {
    // One more than the highest object number in use, so also the first free number for new
    // objects.
    long size = 0;
    std::string root;
    std::string info;
    long startxref = 0;
};

// The number after the first occurrence of `key`, past spaces and line ends: "/Size 12" gives 12.
// Anything else there, such as "[", gives nullopt.
std::optional<long> number_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\n' || text[p] == '\r'))
        ++p;
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), v);
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

// "N 0 R" after `key`, as written.
std::optional<std::string> reference_after(std::string_view text, std::string_view key) {
    const std::optional<long> n = number_after(text, key);
    if (!n) return std::nullopt;
    return std::to_string(*n) + " 0 R";
}

std::optional<Trailer> read_trailer(std::string_view pdf) {
    // The last trailer is the one in force, so both searches run from the end. /Info may be
    // absent; the other entries are required.
    const std::size_t at = pdf.rfind("trailer");
    const std::size_t xref = pdf.rfind("startxref");
    if (at == std::string_view::npos || xref == std::string_view::npos || xref < at)
        return std::nullopt;
    const std::string_view dict = pdf.substr(at, xref - at);
    Trailer t;
    const std::optional<long> size = number_after(dict, "/Size");
    const std::optional<std::string> root = reference_after(dict, "/Root");
    const std::optional<std::string> info = reference_after(dict, "/Info");
    const std::optional<long> start = number_after(pdf.substr(xref), "startxref");
    if (!size || !root || !start) return std::nullopt;
    t.size = *size;
    t.root = *root;
    t.info = info.value_or("");
    t.startxref = *start;
    return t;
}

// The body of object `n` (between "obj" and "endobj").
std::optional<std::string_view> object_body(std::string_view pdf, long n) {
    const std::string header = std::to_string(n) + " 0 obj";
    std::size_t at = 0;
    while ((at = pdf.find(header, at)) != std::string_view::npos) {
        // The header must start a line: looking for object 2, "2 0 obj" is also found inside "12 0
        // obj", where the '1' before it rules it out. The result is a view into `pdf` and lasts
        // only while that is unchanged.
        if (at == 0 || pdf[at - 1] == '\n' || pdf[at - 1] == '\r') break;
        at += header.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + header.size();
    const std::size_t end = pdf.find("endobj", begin);
    if (end == std::string_view::npos) return std::nullopt;
    return pdf.substr(begin, end - begin);
}

// Object numbers of the pages, in order, from the catalogue's page tree (one level).
std::optional<std::vector<long>> page_objects(std::string_view pdf, const Trailer& t) {
    const std::optional<std::string_view> catalog = object_body(pdf, std::atol(t.root.c_str()));
    if (!catalog) return std::nullopt;
    const std::optional<long> pagesRef = number_after(*catalog, "/Pages");
    if (!pagesRef) return std::nullopt;
    const std::optional<std::string_view> pages = object_body(pdf, *pagesRef);
    if (!pages) return std::nullopt;
    const std::size_t kids = pages->find("/Kids");
    // A search starting at npos finds nothing, so a missing /Kids carries through and one check
    // below covers all three.
    const std::size_t open = pages->find('[', kids);
    const std::size_t close = pages->find(']', open);
    if (kids == std::string_view::npos || open == std::string_view::npos ||
        close == std::string_view::npos)
        return std::nullopt;
    std::vector<long> out;
    const char* p = pages->data() + open + 1;
    const char* end = pages->data() + close;
    // "N 0 R" triples.
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r'))
            ++p;
        if (p == end) break;
        long n = 0, gen = 0;
        auto r = std::from_chars(p, end, n);
        if (r.ec != std::errc{}) return std::nullopt;
        p = r.ptr;
        while (p < end && *p == ' ')
            ++p;
        r = std::from_chars(p, end, gen);
        if (r.ec != std::errc{}) return std::nullopt;
        p = r.ptr;
        while (p < end && *p == ' ')
            ++p;
        if (p == end || *p != 'R') return std::nullopt;
        ++p;
        // Only the object number is kept; the generation is read to get past it. "[ 5 0 R 9 0 R ]"
        // gives 5 and 9.
        out.push_back(n);
    }
    return out;
}

// A zlib stream at libdeflate's fastest level: half the time of zlib's
// fastest, and smaller.
std::optional<std::string> deflated(const std::string& s) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    if (c == nullptr) return std::nullopt;
    // The bound is the largest size the compressed data can take, so the buffer is big enough; it
    // is cut to the real length below.
    std::string out(libdeflate_zlib_compress_bound(c, s.size()), '\0');
    const std::size_t n = libdeflate_zlib_compress(c, s.data(), s.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace

// Stream i belongs to the i-th page of the tree. `pdf` is changed only by the append at the end,
// so a failure leaves it as it was, and the views into it hold until then.
Result<void> add_page_graphics(std::string& pdf, const std::vector<std::string>& pages) {
    const std::optional<Trailer> trailer = read_trailer(pdf);
    if (!trailer) return fail("no trailer in the document");
    const std::optional<std::vector<long>> kids = page_objects(pdf, *trailer);
    if (!kids) return fail("no page tree in the document");
    if (kids->size() != pages.size()) return fail("the document's pages are not the pages drawn");
    // Each page object again, with our stream first in its contents.
    std::vector<std::string> pageObjects;
    for (const long kid : *kids) {
        const std::optional<std::string_view> body = object_body(pdf, kid);
        if (!body) return fail("a page is missing");
        const std::size_t key = body->find("/Contents");
        // An array of streams has "[" after the key and is refused here.
        const std::optional<long> contents = number_after(*body, "/Contents");
        if (key == std::string_view::npos || !contents)
            return fail("a page has no single content stream");
        const std::size_t end = body->find('R', key);
        // Must be the number the loop below gives the stream of the same page: with /Size 20 and
        // three pages, the streams are 20, 21 and 22 and the new /Size is 23.
        const long ours = trailer->size + static_cast<long>(pageObjects.size());
        std::string page(body->substr(0, key));
        // Streams in the array are painted in order, so Cairo's own content, the text, lies over
        // these graphics.
        page +=
            "/Contents [ " + std::to_string(ours) + " 0 R " + std::to_string(*contents) + " 0 R ]";
        page += body->substr(end + 1);
        pageObjects.push_back(std::move(page));
    }
    std::string update;
    std::map<long, std::size_t> offsets;
    if (pdf.empty() || pdf.back() != '\n') update += '\n';
    // Offsets count from the start of the whole file, so each is the old length plus what the
    // update holds just before the object's header, the added newline included.
    const std::size_t base = pdf.size();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::optional<std::string> stream = deflated(pages[i]);
        if (!stream) return fail("the page graphics could not be compressed");
        const long n = trailer->size + static_cast<long>(i);
        offsets[n] = base + update.size();
        update += std::to_string(n) + " 0 obj\n<< /Length " + std::to_string(stream->size()) +
                  " /Filter /FlateDecode >>\nstream\n";
        update += *stream;
        update += "\nendstream\nendobj\n";
        offsets[(*kids)[i]] = base + update.size();
        // The page keeps its object number, so references to it still hold; the newer table entry
        // replaces the old one.
        update += std::to_string((*kids)[i]) + " 0 obj" + pageObjects[i] + "endobj\n";
    }
    const std::size_t xref = base + update.size();
    update += "xref\n";
    for (const auto& [n, offset] : offsets) {
        char entry[40];
        // One subsection per object, since the numbers need not be consecutive. The entry must be
        // exactly 20 bytes, which is why a space stands before the line end.
        std::snprintf(entry, sizeof entry, "%ld 1\n%010zu 00000 n \n", n, offset);
        update += entry;
    }
    update += "trailer\n<< /Size " +
              std::to_string(trailer->size + static_cast<long>(pages.size())) + " /Root " +
              trailer->root;
    if (!trailer->info.empty()) update += " /Info " + trailer->info;
    // /Prev leads readers to the old table for the objects not repeated here; startxref now points
    // at the new one.
    update += " /Prev " + std::to_string(trailer->startxref) + " >>\nstartxref\n" +
              std::to_string(xref) + "\n%%EOF\n";
    pdf += update;
    return {};
}

}  // namespace ampgain::report
