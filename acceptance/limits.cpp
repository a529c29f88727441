/*
 * Finds a limits file, reads it and turns its text into a Limits value, or into an error that says
 * where the mistake is. read_limits hands the bytes from read_file_text to parse_limits, which
 * filters them with ascii_for_toml, lets toml++ parse the result and walks the tree with Parser:
 * top, then config_table, then limits_table, which looks keys up in kChannelKeys or kChipKeys. The
 * first mistake ends the walk, and the partly filled Limits is dropped with it.
 */
#include "acceptance/limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

// toml++ 3.3 asserts, or with NDEBUG lets the compiler assume, that a table
// header starts with a key character; "[|" breaks that. Its internal checks
// are switched off so that such a file is the syntax error toml++ reports.
#define TOML_EXCEPTIONS 0
#pragma push_macro("NDEBUG")
#undef NDEBUG
// toml++ keeps a TOML_ASSERT that is already defined, so this must stand before the include.
// pop_macro then gives the rest of the file its own NDEBUG back.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "base/console.h"

#ifndef AMPGAIN_DATA_DIR
// Must be a string literal, as default_limits_path joins it to "/limits.toml" by literal
// concatenation.
#define AMPGAIN_DATA_DIR "/usr/share/ampgain"
#endif

namespace ampgain::acceptance {
namespace {

// A key of a [<config>.channel] or [<config>.chip] table and the limit it
// sets: a window, a number of 0 or more, or a count of channels.
template <typename L>
struct Key {
    // Compared exactly, case included, with the key in the file.
    const char* name;
    // A row sets exactly one of the three pointers. limits_table tests window, then number, and
    // takes count without a test, so a row with none set would go through a null member pointer.
    std::optional<Window> L::*window = nullptr;
    std::optional<double> L::*number = nullptr;
    std::optional<int> L::*count = nullptr;
};

// The values go by position, so a number limit needs one nullptr to skip the window and a count
// needs two. A new field of ChannelLimits can be set from a file only once it has a row here.
constexpr Key<ChannelLimits> kChannelKeys[] = {
    {"gain_mv_per_fc", &ChannelLimits::gainMvPerFc},
    {"max_gain_error_mv_per_fc", nullptr, &ChannelLimits::maxGainErrorMvPerFc},
    {"min_pulse_mv", nullptr, &ChannelLimits::minPulseMv},
    {"max_chi2_per_ndf", nullptr, &ChannelLimits::maxChi2PerNdf},
    {"max_median_deviation_percent", nullptr, &ChannelLimits::maxMedianDeviationPercent},
    {"max_median_deviation_sigmas", nullptr, &ChannelLimits::maxMedianDeviationSigmas},
    {"min_robust_sigma_percent", nullptr, &ChannelLimits::minRobustSigmaPercent},
    {"max_noise_adc", nullptr, &ChannelLimits::maxNoiseAdc},
    {"max_enc_electrons", nullptr, &ChannelLimits::maxEncElectrons},
    {"max_noise_over_median", nullptr, &ChannelLimits::maxNoiseOverMedian},
    {"noise_over_median_above_adc", nullptr, &ChannelLimits::noiseOverMedianAboveAdc},
    {"max_inl_percent", nullptr, &ChannelLimits::maxInlPercent},
    {"peak_time_samples", &ChannelLimits::peakTimeSamples},
    {"max_peak_time_offset_samples", nullptr, &ChannelLimits::maxPeakTimeOffsetSamples},
    {"max_gain_change_percent", nullptr, &ChannelLimits::maxGainChangePercent},
    {"max_gain_pull", nullptr, &ChannelLimits::maxGainPull},
};

constexpr Key<ChipLimits> kChipKeys[] = {
    {"max_bad_channels", nullptr, nullptr, &ChipLimits::maxBadChannels},
    {"median_gain_mv_per_fc", &ChipLimits::medianGainMvPerFc},
    {"max_gain_spread_percent", nullptr, &ChipLimits::maxGainSpreadPercent},
    {"max_common_mode_noise_adc", nullptr, &ChipLimits::maxCommonModeNoiseAdc},
};

// Each step reads one node into `out`, or fails with "<name>:<line>: '<key>':
// <what is wrong>".
class Parser {
  public:
    explicit Parser(const std::string& name) : name_(name) {}

    Error refuse(const toml::source_region& at, std::string_view key, const std::string& what) {
        // A string_view need not end in a null character, so the key is printed with its length,
        // which printf takes as an int.
        return fail("%s:%u: '%.*s': %s", name_.c_str(), at.begin.line, static_cast<int>(key.size()),
                    key.data(), what.c_str());
    }

    // Integers pass too, so 25 reads as 25.0. TOML also has inf and nan; nan has to be stopped
    // here because the callers' tests, *v < 0.0 and *low > *high, are false for it and would let
    // it through.
    Result<double> number(const toml::node& node, std::string_view key) {
        const std::optional<double> v = node.is_number() ? node.value<double>() : std::nullopt;
        if (!v) return refuse(node.source(), key, "expected a number");
        if (!std::isfinite(*v)) return refuse(node.source(), key, "expected a finite number");
        return *v;
    }

    Result<void> non_negative(const toml::node& node, std::string_view key,
                              std::optional<double>& out) {
        Result<double> v = number(node, key);
        if (!v) return std::move(v).error();
        if (*v < 0.0) return refuse(node.source(), key, "expected a number of 0 or more");
        out = *v;
        return {};
    }

    // Checks the shape first and the values after, so [7.5] fails as a shape while [nan, 7.5]
    // fails in number(). Negative ends are allowed, and so are equal ones, which accept a single
    // value.
    Result<void> window(const toml::node& node, std::string_view key, std::optional<Window>& out) {
        const toml::array* a = node.as_array();
        if (a == nullptr || a->size() != 2 || !(*a)[0].is_number() || !(*a)[1].is_number()) {
            return refuse(node.source(), key, "expected [low, high]");
        }
        Result<double> low = number((*a)[0], key);
        if (!low) return std::move(low).error();
        Result<double> high = number((*a)[1], key);
        if (!high) return std::move(high).error();
        if (*low > *high) {
            return refuse(node.source(), key,
                          format_message("low end %g is above high end %g", *low, *high));
        }
        out = Window{*low, *high};
        return {};
    }

    // 1.5 is refused, and so is 1.0, since TOML makes it a float. The range is tested in 64 bits
    // before the cast, so a huge integer cannot wrap into 0 to 32.
    Result<void> count(const toml::node& node, std::string_view key, std::optional<int>& out) {
        const std::optional<std::int64_t> v =
            node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
        if (!v || *v < 0 || *v > kNChan) {
            return refuse(node.source(), key,
                          format_message("expected an integer 0 to %d", kNChan));
        }
        out = static_cast<int>(*v);
        return {};
    }

    template <typename L, std::size_t N>
    Result<void> limits_table(const toml::table& t, L& out, const std::string& where,
                              const Key<L> (&keys)[N]) {
        // toml++ orders a table by key, so of two mistakes in one table the one whose key sorts
        // first is reported, not the one higher up in the file.
        for (auto&& [key, node] : t) {
            const Key<L>* entry = nullptr;
            for (const Key<L>& k : keys) {
                if (key.str() == k.name) entry = &k;
            }
            // A limit that is absent is not applied, so a misspelt key must be an error; skipping
            // it would silently drop the cut.
            if (entry == nullptr) return unknown(key, where);
            Result<void> read =
                entry->window != nullptr   ? window(node, key.str(), out.*entry->window)
                : entry->number != nullptr ? non_negative(node, key.str(), out.*entry->number)
                                           : count(node, key.str(), out.*entry->count);
            if (!read) return read;
        }
        return {};
    }

    Result<void> config_table(const toml::table& t, ConfigLimits& out, const std::string& where) {
        for (auto&& [key, node] : t) {
            // The full table name, such as "tpc.channel", for the unknown-key message of
            // limits_table.
            const std::string sub = where + "." + std::string(key.str());
            const toml::table* table = node.as_table();
            // The name is tested before the type: [tpc] with "chanel = {}" is an unknown key,
            // while "channel = 3" is a known one that is not a table.
            if (key.str() != "channel" && key.str() != "chip") return unknown(key, where);
            if (table == nullptr) return refuse(node.source(), key.str(), "expected a table");
            Result<void> read = key.str() == "channel"
                                    ? limits_table(*table, out.channel, sub, kChannelKeys)
                                    : limits_table(*table, out.chip, sub, kChipKeys);
            if (!read) return read;
        }
        return {};
    }

    // Handles the schema number and the sections, in key order. Without a schema key the default
    // in Limits stands. The version is compared in 64 bits, before anything is narrowed.
    Result<void> top(const toml::table& t, Limits& out) {
        for (auto&& [key, node] : t) {
            if (key.str() == "schema") {
                const std::optional<std::int64_t> v =
                    node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
                if (!v) return refuse(node.source(), key.str(), "expected an integer");
                if (*v != kLimitsSchema) {
                    return refuse(
                        node.source(), key.str(),
                        format_message("schema %lld is not supported (this version reads %d)",
                                       static_cast<long long>(*v), kLimitsSchema));
                }
                out.schema = kLimitsSchema;
                continue;
            }
            // The result is the index into out.config, negative for a name that is no section.
            const int config = config_by_section(key.str());
            if (config < 0) return unknown(key, "");
            const toml::table* table = node.as_table();
            if (table == nullptr) return refuse(node.source(), key.str(), "expected a table");
            Result<void> read = config_table(*table, out.config[static_cast<std::size_t>(config)],
                                             std::string(key.str()));
            if (!read) return read;
        }
        return {};
    }

  private:
    Error unknown(const toml::key& key, const std::string& where) {
        return refuse(key.source(), key.str(),
                      where.empty() ? std::string("unknown key")
                                    : format_message("unknown key in [%s]", where.c_str()));
    }

    // A reference, so the string must outlive the Parser; parse_limits uses its Parser within a
    // single statement.
    const std::string& name_;
};

// toml++ 3.3 reaches an unreachable branch on some characters beyond ASCII
// where it skips whitespace (U+00B0 between tokens, U+FEFD after a backslash
// in a string, ...). No key of the file takes a string, so such characters
// belong in comment lines, the lines that start with '#': there they become
// spaces, so that toml++ sees ASCII only; anywhere else they are refused.
Result<std::string> ascii_for_toml(std::string_view text, const std::string& name) {
    // Bytes are replaced one for one and newlines stay, so the positions toml++ reports are those
    // of the original file. A degree sign, two bytes in UTF-8, becomes two spaces.
    std::string ascii(text);
    unsigned line = 1;
    bool lineStart = true;
    bool commentLine = false;
    for (char& c : ascii) {
        if (c == '\n') {
            ++line;
            lineStart = true;
            commentLine = false;
            continue;
        }
        // The first character that is no space or tab decides for the whole line. A comment after
        // a value does not make a comment line, so "max_noise_adc = 1  # 20 °C" is refused.
        if (lineStart && c != ' ' && c != '\t') {
            lineStart = false;
            commentLine = c == '#';
        }
        // Plain char may be signed, and bytes from 0x80 up would then be negative and pass as
        // ASCII without the cast.
        if (static_cast<unsigned char>(c) < 0x80) continue;
        if (!commentLine) {
            return fail("%s:%u: a character beyond ASCII outside a comment line", name.c_str(),
                        line);
        }
        c = ' ';
    }
    return ascii;
}

}  // namespace

Result<Limits> parse_limits(std::string_view text, const std::string& name) {
    Result<std::string> ascii = ascii_for_toml(text, name);
    if (!ascii) return std::move(ascii).error();
    // With TOML_EXCEPTIONS 0 a syntax error comes back in the result instead of being thrown, so
    // it must be tested before table() is used.
    toml::parse_result parsed = toml::parse(*ascii, name);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        return fail("%s:%u: %.*s", name.c_str(), e.source().begin.line,
                    static_cast<int>(e.description().size()), e.description().data());
    }
    Limits out;
    out.path = name;
    // Taken from the original text, not the ASCII copy, because limits_of_record compares it with
    // the hash in a record. Editing just a comment therefore makes it a different file.
    out.hash = xxh3_128_hex(text);
    if (Result<void> read = Parser(name).top(parsed.table(), out); !read)
        return std::move(read).error();
    return out;
}

Result<std::string> read_file_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("%s", std::strerror(errno));
    char buffer[65536];
    for (;;) {
        // A read may return fewer bytes than asked for, so the loop goes on until 0, the end of
        // the file; a read interrupted by a signal is repeated. Opening a directory succeeds, and
        // it is this read that fails.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            return fail("%s", std::strerror(err));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

Result<Limits> read_limits(const std::string& path) {
    Result<std::string> text = read_file_text(path);
    if (!text) {
        return fail("cannot read limits file '%s': %s", path.c_str(), text.error().message.c_str());
    }
    return parse_limits(*text, path);
}

std::string default_limits_path() {
    char exe[4096];
    // readlink writes no terminating null; one byte is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string beside(exe);
        // Keeps the last slash: /opt/a/bin/prog becomes /opt/a/bin/, and the path below resolves
        // to /opt/a/share/ampgain/limits.toml. realpath fails if that file does not exist, and the
        // installed one is tried next.
        beside.erase(beside.find_last_of('/') + 1);
        beside += "../share/ampgain/limits.toml";
        char resolved[PATH_MAX];
        if (::realpath(beside.c_str(), resolved) != nullptr && ::access(resolved, R_OK) == 0)
            return resolved;
    }
    const std::string installed = AMPGAIN_DATA_DIR "/limits.toml";
    if (::access(installed.c_str(), R_OK) == 0) return installed;
    return "";
}

}  // namespace ampgain::acceptance
