/*
 * Builds and prints the tool's messages, writes table fields, and turns the end of a run into an
 * exit status. The printf-style functions share vformat, and a failure's text stays raw inside its
 * Error until warn() escapes it for the terminal. guarded_main surrounds the whole run and sets a
 * process-wide new handler with a memory reserve, while report_outcome and end_outcome turn the
 * run's Outcome into the status it returns.
 */
#include "base/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <system_error>

namespace ampgain {

namespace {

// Formats in two passes, one to measure and one to write. The first works on a copy because a
// va_list that vsnprintf has consumed cannot be used again. A format error (negative n) gives an
// empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is the terminating NUL, which lands on the string's own terminator: "42" has
    // n = 2 and a buffer size of 3.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The comparison is on the unsigned value: as a signed char, bytes from 0x80 up would be
        // negative and be escaped, breaking UTF-8 text.
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // One digit per half byte: 0x1b gives "1" and then "b", so "\x1b".
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

// Cuts the text at its backslashes, escapes each piece and joins them with doubled backslashes.
// Doubling after the escaping instead would also double the backslashes that the escapes add. A
// backslash followed by a tab becomes three backslashes and a "t".
std::string tsv_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t begin = 0;
    // Runs one past the last character so that the piece after the final backslash is written too;
    // that piece may be empty.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\\') continue;
        out += escape_control_bytes(text.substr(begin, i - begin));
        if (i < text.size()) out += "\\\\";
        begin = i + 1;
    }
    return out;
}

namespace {

// The length of the UTF-8 character at text[i], 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF,
// a truncated sequence).
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // The narrowed second byte rules out bad values early: after 0xe0 and 0xf0 overlong forms,
        // after 0xed surrogates, after 0xf4 anything past U+10FFFF.
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end of the text is refused before
    // its missing bytes are read.
    if (i + n > text.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
    return n;
}

}  // namespace

std::string csv_field(std::string_view text) {
    // Most cells: ASCII with nothing to quote or escape.
    if (text.empty() || (text.front() != ' ' && text.back() != ' ' &&
                         std::all_of(text.begin(), text.end(), [](char c) {
                             return static_cast<unsigned char>(c) < 0x80 && c != ',' && c != '"' &&
                                    c != '\n' && c != '\r';
                         })))
        return std::string(text);
    // First make the text valid UTF-8, then decide on quoting from the result.
    std::string utf8;
    utf8.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[i]);
            utf8 += "\\x";
            utf8 += kHex[byte >> 4];
            utf8 += kHex[byte & 0xf];
            // Only the bad byte is skipped, so a valid character right after it is still
            // recognised and kept.
            ++i;
        } else {
            utf8.append(text.substr(i, n));
            i += n;
        }
    }
    const bool quote = utf8.find_first_of(",\"\n\r") != std::string::npos ||
                       (!utf8.empty() && (utf8.front() == ' ' || utf8.back() == ' '));
    if (!quote) return utf8;
    std::string out = "\"";
    for (const char c : utf8) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void warn(Console& console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformat(format, args);
    va_end(args);
    // The closing newline is added after the escaping, so a newline inside the message shows as
    // "\n" and does not split the line.
    const std::string line =
        std::string(console.program) + ": " + escape_control_bytes(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), console.err);
    std::fflush(console.err);
}

std::string format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

Error fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Error e{vformat(format, args), kExitFailure};
    va_end(args);
    return e;
}

Error fail_with(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Error e{vformat(format, args), status};
    va_end(args);
    return e;
}

// Writes straight to stderr, as no Console is at hand, and does not return. The escaped temporary
// string lives until fprintf has finished.
void detail::result_misuse(const char* what, const std::string* message) {
    std::fprintf(stderr, "ampgain: %s%s%s\n", what, message ? ": " : "",
                 message ? escape_control_bytes(*message).c_str() : "");
    std::abort();
}

namespace {

// Memory kept back for the way out: when an allocation fails it is given
// up, so that what runs while the stack unwinds (destructors that allocate,
// the message) has room.
void* gReserve = nullptr;

// operator new calls this when it finds no memory. Returning would make it try again, so the
// handler throws in every case; the first failure also frees the reserve, and later ones find it
// null.
void give_up_reserve() {
    if (gReserve == nullptr) throw std::bad_alloc();
    std::free(gReserve);
    gReserve = nullptr;
    throw std::bad_alloc();
}

}  // namespace

int guarded_main(const char* program, int (*body)(int, char**), int argc, char** argv) {
    // 1 MiB. If even this fails, gReserve stays null and the handler simply throws.
    gReserve = std::malloc(std::size_t{1} << 20);
    std::set_new_handler(give_up_reserve);
    // The messages are written without allocating: there may be no memory.
    auto line = [&](const char* what, const char* detail) {
        std::fputs(program, stderr);
        std::fputs(": ", stderr);
        std::fputs(what, stderr);
        if (detail != nullptr) std::fputs(detail, stderr);
        std::fputs("\n", stderr);
    };
    try {
        // The handlers below run once the stack of body() has unwound. Exceptions of other types
        // are not caught here.
        return body(argc, argv);
    } catch (const std::bad_alloc&) {
        line("out of memory", nullptr);
    } catch (const std::system_error& e) {
        line("the system refused a resource: ", e.what());
    }
    return kExitResources;
}

int report_outcome(Console& console, const Outcome& outcome) {
    // fflush() shows a failure of the lines still buffered, ferror() one of an earlier write.
    // Either gives a warning only; the exit status stays the outcome's.
    if (std::fflush(console.out) != 0 || std::ferror(console.out)) {
        warn(console, "warning: the console lines could not all be written to standard output");
    }
    return end_outcome(console, outcome);
}

// A failure with an empty message ends silently, with its status alone. The message goes through
// "%s" so that a percent sign in it is not taken as a format.
int end_outcome(Console& console, const Outcome& outcome) {
    if (!outcome.ok() && !outcome.error().message.empty())
        warn(console, "%s", outcome.error().message.c_str());
    return outcome.status();
}

}  // namespace ampgain
