/*
 * Turns the JSON text of a calibration record into a RunRecord, or into one error of the form
 * "source: reason", and finds record files on disk. read_run_record loads a file and hands its
 * bytes to parse_run_record, which parses with simdjson and falls back to the nlohmann-json tree;
 * both ways run the same read_record template over a view of the parsed text. read_record settles
 * the schema version first, because the Reader it then creates decides from it which keys are
 * required. That one Reader goes through the helpers and carries the first error, which
 * read_record turns into the refusal at the end. Channel and summary members come from field
 * tables, with a callback for those of nested shape.
 */
#include "record/run_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/detector.h"
#include "base/hashing.h"
#include "record/fields.h"
#include "record/hash_json.h"
#include "record/json_views.h"

namespace ampgain::record {
namespace {

namespace fs = std::filesystem;

// Where a value is in the record ("channels[3].gain"): a member's key or an
// element's index under its parent, put into words only for a message.
struct Path {
    // Implicit on purpose: callers pass a literal such as "summary" where a Path is wanted. The
    // pointer is kept, not the characters, so the name must outlive the Path.
    Path(const char* name) : key(name) {}  // a top-level name
    // The parent is borrowed, so a chain of Paths is valid only while each link is alive. Building
    // one inside a call's arguments is fine, as temporaries last to the end of the full
    // expression; storing one whose parent was a temporary is not.
    Path(const Path* p, const char* k, std::size_t i) : parent(p), key(k), index(i) {}

    // Recurses to the root and appends on the way back: "channels", then index 3, then "gain"
    // gives "channels[3].gain". A root named "" stands for the top level and adds no leading dot,
    // so "chip" under it is just "chip".
    std::string text() const {
        if (parent == nullptr) return key;
        std::string out = parent->text();
        if (key == nullptr) return out + "[" + std::to_string(index) + "]";
        return out.empty() ? std::string(key) : out + "." + key;
    }

    const Path* parent = nullptr;
    const char* key;  // nullptr for an element
    std::size_t index = 0;
};

// Walks the record and keeps the first problem with where it was found; V is
// the view of the parsed text (record/json_views.h).
template <class V>
class Reader {
  public:
    Reader(int schema, ReadMode mode) : schema_(schema), lenient_(mode == ReadMode::Lenient) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    bool v2() const { return schema_ >= 2; }
    bool v3() const { return schema_ >= 3; }
    int schema() const { return schema_; }

    // A lenient reader leaves what it cannot read empty and goes on.
    void fail(const Path& where, const std::string& what) {
        // In lenient mode nothing is recorded, so failed() stays false unless refuse() was called,
        // and loops that test failed() run on.
        if (!lenient_) refuse(where, what);
    }
    // Counts in both modes, for what rules the whole text out: another program, an unknown
    // detector configuration, a wrong channel count. The first error is kept and later ones are
    // dropped, so callers may go on reading after a failure without spoiling the message.
    void refuse(const Path& where, const std::string& what) {
        if (error_.empty()) error_ = where.text() + ": " + what;
    }

    // The member, or nothing when absent (refused when required).
    std::optional<V> member(const V& obj, const Path& where, const char* key, bool required) {
        std::optional<V> v = obj.find(key);
        if (!v && required) fail(join(where, key), "missing");
        return v;
    }

    // Absent, and null where nullable, both come back as nothing, so the caller cannot tell them
    // apart. A null that is not allowed falls through to the type check and is reported there.
    std::optional<V> object(const V& obj, const Path& where, const char* key, bool required,
                            bool nullable) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v || (nullable && v->is_null())) return std::nullopt;
        if (!v->is_object()) {
            expected(join(where, key), nullable ? "an object or null" : "an object", *v);
            return std::nullopt;
        }
        return v;
    }

    std::optional<V> array(const V& obj, const Path& where, const char* key, bool required) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v) return std::nullopt;
        if (!v->is_array()) {
            expected(join(where, key), "an array", *v);
            return std::nullopt;
        }
        return v;
    }

    // Gives "" for a missing key or a wrong type, which a lenient caller cannot tell from an empty
    // string in the record.
    std::string string(const V& obj, const Path& where, const char* key, bool required = true) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v) return {};
        if (!v->is_string()) {
            expected(join(where, key), "a string", *v);
            return {};
        }
        return v->as_string();
    }

    // `required` asks for the key, not for a value: null passes even when it is true, and a
    // missing key passes only when it is false. The other opt_ readers keep the same rule.
    OptString opt_string(const V& obj, const Path& where, const char* key, bool required) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) {
            expected(join(where, key), "a string or null", *v);
            return std::nullopt;
        }
        return v->as_string();
    }

    // Takes a value already found, so it serves array elements as well as members; `where` must
    // then name the value itself, not its parent.
    OptDouble number_value(const V& v, const Path& where, bool nullable) {
        if (nullable && v.is_null()) return std::nullopt;
        if (!v.is_number()) {
            expected(where, nullable ? "a number or null" : "a number", v);
            return std::nullopt;
        }
        const double d = v.as_double();
        if (!std::isfinite(d)) {
            fail(where, "not a finite number");
            return std::nullopt;
        }
        return d;
    }

    OptDouble opt_number(const V& obj, const Path& where, const char* key, bool required) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v) return std::nullopt;
        return number_value(*v, join(where, key), true);
    }

    double number(const V& obj, const Path& where, const char* key) {
        std::optional<V> v = member(obj, where, key, true);
        if (!v) return 0;
        return number_value(*v, join(where, key), false).value_or(0);
    }

    OptInt integer_value(const V& v, const Path& where, bool nullable) {
        if (nullable && v.is_null()) return std::nullopt;
        // Tested before the type, so a whole number above 9223372036854775807 is reported as out
        // of range and never reaches as_int().
        if (v.is_integer_beyond_int64()) {
            fail(where, "integer out of range");
            return std::nullopt;
        }
        if (!v.is_integer()) {
            expected(where, nullable ? "an integer or null" : "an integer", v);
            return std::nullopt;
        }
        return v.as_int();
    }

    OptInt opt_integer(const V& obj, const Path& where, const char* key, bool required) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v) return std::nullopt;
        return integer_value(*v, join(where, key), true);
    }

    // The key is required and null is refused. In lenient mode either case yields 0, the same as a
    // recorded 0.
    std::int64_t integer(const V& obj, const Path& where, const char* key) {
        std::optional<V> v = member(obj, where, key, true);
        if (!v) return 0;
        return integer_value(*v, join(where, key), false).value_or(0);
    }

    std::optional<bool> opt_boolean(const V& obj, const Path& where, const char* key,
                                    bool required) {
        std::optional<V> v = member(obj, where, key, required);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) {
            expected(join(where, key), "a boolean", *v);
            return std::nullopt;
        }
        return v->as_bool();
    }

    // Stops at the first element that is not a string and returns those before it: a lenient read
    // of ["a", 3, "b"] gives just "a". In strict mode the error makes read_record drop the record
    // anyway.
    std::vector<std::string> strings(const V& obj, const Path& where, const char* key,
                                     bool required) {
        std::vector<std::string> out;
        std::optional<V> a = array(obj, where, key, required);
        if (!a) return out;
        for (std::size_t i = 0; i < a->size(); ++i) {
            const V v = (*a)[i];
            if (!v.is_string()) {
                expected(index(join(where, key), i), "a string", v);
                return out;
            }
            out.push_back(v.as_string());
        }
        return out;
    }

    std::vector<int> channel_numbers(const V& obj, const Path& where, const char* key,
                                     bool required) {
        std::vector<int> out;
        std::optional<V> a = array(obj, where, key, required);
        if (!a) return out;
        // Named rather than built in the loop, because each element's Path points back to it.
        const Path list = join(where, key);
        for (std::size_t i = 0; i < a->size(); ++i) {
            const Path at = index(list, i);
            const OptInt n = integer_value((*a)[i], at, false);
            if (!n) return out;
            // The range check comes before the cast below, so narrowing from 64 bits to int cannot
            // change the number.
            if (*n < 0 || *n >= kChannels) {
                fail(at, "channel " + std::to_string(*n) + " is not 0-31");
                return out;
            }
            out.push_back(static_cast<int>(*n));
        }
        return out;
    }

    // The algorithm's name is taken as it stands; the value must be 32 hex digits of either case,
    // and its case is kept. A lenient read keeps a value of another shape too, since fail() does
    // nothing there.
    HashRecord hash_value(const V& h, const Path& where) {
        HashRecord out;
        if (!h.is_object()) {
            expected(where, "an object", h);
            return out;
        }
        out.algorithm = string(h, where, "algorithm");
        out.value = string(h, where, "value");
        // Without this a missing value would go on to the digit test as "". The first error would
        // still win, so this just saves the work.
        if (failed()) return out;
        const bool hex = std::all_of(out.value.begin(), out.value.end(), [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        });
        if (out.value.size() != 32 || !hex) fail(join(where, "value"), "not 32 hex digits");
        return out;
    }

    HashRecord hash(const V& obj, const Path& where, const char* key) {
        std::optional<V> h = member(obj, where, key, true);
        if (!h) return {};
        return hash_value(*h, join(where, key));
    }

    // Both results hold the address of `where`, so they must not outlive it.
    static Path join(const Path& where, const char* key) { return Path{&where, key, 0}; }
    static Path index(const Path& where, std::size_t i) { return Path{&where, nullptr, i}; }

  private:
    void expected(const Path& where, const char* what, const V& found) {
        fail(where, std::string("expected ") + what + ", found " + found.type_name());
    }

    int schema_;
    bool lenient_;
    std::string error_;
};

// Reads one point of a channel's curve. Keys that came with schema 2 or 3 are required from that
// version on, but are still read from an older record that has them. The numbers may be null; a
// null inFitRange counts as false.
template <class V>
void read_point(Reader<V>& r, const V& p, const Path& at, CurvePoint& out) {
    if (!p.is_object()) {
        r.fail(at, std::string("expected an object, found ") + p.type_name());
        return;
    }
    out.step = r.opt_integer(p, at, "step", r.v2());
    out.charge = r.opt_number(p, at, "charge", true);
    out.chargeError = r.opt_number(p, at, "chargeError", true);
    out.amplitude = r.opt_number(p, at, "amplitude", true);
    out.amplitudeError = r.opt_number(p, at, "amplitudeError", true);
    out.amplitudeErrorStatistical = r.opt_number(p, at, "amplitudeErrorStatistical", r.v3());
    out.inFitRange = r.opt_boolean(p, at, "inFitRange", true).value_or(false);
    out.measured = r.opt_boolean(p, at, "measured", r.v2());
    out.residualMv = r.opt_number(p, at, "residualMv", r.v2());
    out.pull = r.opt_number(p, at, "pull", r.v2());
}

// One field of the table into its member, with the reader's rules: required
// from the field's schema version on, of the field's type, null where allowed.
template <class V, class Record>
void read_field(Reader<V>& r, const V& obj, const Path& at, const char* key, const Field<Record>& f,
                Record& out) {
    // A field brought in by schema 2 is required in a record of schema 2 or 3 and optional in one
    // of schema 1. An optional field that is present is still read and type-checked.
    const bool required = f.schema <= r.schema();
    // The table holds pointers to members of different types; visit recovers the type, and that
    // type picks the reader. So the C++ type of the member decides whether null is allowed:
    // OptDouble takes it, std::int64_t does not.
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            // std::monostate marks an entry with no member to fill, which is left alone here.
            if constexpr (!std::is_same_v<M, std::monostate>) {
                auto& v = out.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, OptDouble>) {
                    v = r.opt_number(obj, at, key, required);
                } else if constexpr (std::is_same_v<T, OptInt>) {
                    v = r.opt_integer(obj, at, key, required);
                } else if constexpr (std::is_same_v<T, OptString>) {
                    v = r.opt_string(obj, at, key, required);
                } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
                    v = r.opt_boolean(obj, at, key, required);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    v = r.string(obj, at, key, required);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // A plain integer has no empty state, and integer() insists on the key, so an
                    // optional field that is absent must skip the call and keep the member's
                    // default.
                    if (required || obj.find(key)) v = r.integer(obj, at, key);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    // Types without a branch of their own fall to the one after this, which
                    // compiles only for a member that can take a std::vector<int>. A new member
                    // type in the tables needs its own branch above it.
                    v = r.strings(obj, at, key, required);
                } else {
                    v = r.channel_numbers(obj, at, key, required);
                }
            }
        },
        f.member);
}

// The fields of a table in `obj`; a key "verdict.pass" in the object "verdict".
template <class V, class Record>
void read_fields(Reader<V>& r, const V& obj, const Path& at, std::span<const Field<Record>> fields,
                 Record& out,
                 void (*custom)(Reader<V>&, const V&, const Path&, const char*, Record&)) {
    // Table order decides which problem is reported first, since the loop ends at the first
    // failure.
    for (const Field<Record>& f : fields) {
        if (r.failed()) return;
        // The callback gets the parent object and the key, not the value, and so does its own
        // lookup and decides itself whether the key is required.
        if (f.type == FieldType::Custom) {
            custom(r, obj, at, f.json, out);
            continue;
        }
        const std::string_view key = f.json;
        // For "verdict.pass" dot is 7, so outer becomes "verdict" and f.json + 8 points at "pass".
        // Just the first dot splits; a second one would stay part of the inner key.
        const std::size_t dot = key.find('.');
        if (dot == std::string_view::npos) {
            read_field(r, obj, at, f.json, f, out);
            continue;
        }
        // A std::string because the lookup and the Path need a terminated name, which a substring
        // of the key is not. It has to live as long as the Path built from it below.
        const std::string outer(key.substr(0, dot));
        if (const std::optional<V> inner =
                r.object(obj, at, outer.c_str(), f.schema <= r.schema(), false))
            read_field(r, *inner, Reader<V>::join(at, outer.c_str()), f.json + dot + 1, f, out);
    }
}

// Handles the channel keys whose values are arrays of objects or a nested object. The names here
// must match the Custom entries of the channel table: a key that matches no branch is passed over
// without an error.
template <class V>
void read_custom_channel(Reader<V>& r, const V& c, const Path& at, const char* key,
                         ChannelRecord& out) {
    const std::string_view k = key;
    if (k == "points") {
        if (const std::optional<V> pts = r.array(c, at, "points", true)) {
            // Sized up front so each point is read in place and keeps its index; in a lenient read
            // an element that is not an object leaves an empty point there.
            out.points.resize(pts->size());
            for (std::size_t i = 0; i < pts->size() && !r.failed(); ++i)
                read_point(r, (*pts)[i], Reader<V>::index(Reader<V>::join(at, "points"), i),
                           out.points[i]);
        }
    } else if (k == "saturatedSteps") {
        const std::optional<V> sat = r.array(c, at, "saturatedSteps", true);
        const Path steps = Reader<V>::join(at, "saturatedSteps");
        // Unlike the points, steps are appended one by one, so an element that is not an object
        // ends the list and the steps before it stay.
        for (std::size_t i = 0; sat && i < sat->size() && !r.failed(); ++i) {
            const Path sat_at = Reader<V>::index(steps, i);
            const V s = (*sat)[i];
            if (!s.is_object()) {
                r.fail(sat_at, std::string("expected an object, found ") + s.type_name());
                break;
            }
            SaturatedStepRecord step;
            step.step = r.integer(s, sat_at, "step");
            step.charge = r.opt_number(s, sat_at, "charge", true);
            step.amplitude = r.opt_number(s, sat_at, "amplitude", true);
            step.rawPeak = r.opt_number(s, sat_at, "rawPeak", true);
            out.saturatedSteps.push_back(step);
        }
    } else if (k == "reference") {
        // Absent and null both leave out.reference empty, in any schema version. When the object
        // is there, its four keys must be present, though each may be null.
        if (const std::optional<V> ref = r.object(c, at, "reference", false, true)) {
            const Path rat = Reader<V>::join(at, "reference");
            ChannelReference cr;
            cr.gain = r.opt_number(*ref, rat, "gain", true);
            cr.gainError = r.opt_number(*ref, rat, "gainError", true);
            cr.changePercent = r.opt_number(*ref, rat, "changePercent", true);
            cr.pull = r.opt_number(*ref, rat, "pull", true);
            out.reference = cr;
        }
    }
}

// The summary is read without a callback of its own; this one satisfies the signature read_fields
// calls and leaves the record untouched.
template <class V>
void no_custom(Reader<V>&, const V&, const Path&, const char*, SummaryRecord&) {}

// Reads one entry of the channels array. The array is positional: entry 5 must say channel 5, so
// rec.channels can be indexed by channel number. The number is checked before anything else is
// read, so a shuffled array is reported as such.
template <class V>
void read_channel(Reader<V>& r, const V& c, const Path& at, int expected, ChannelRecord& out) {
    if (!c.is_object()) {
        r.fail(at, std::string("expected an object, found ") + c.type_name());
        return;
    }
    const std::int64_t number = r.integer(c, at, "channel");
    if (r.failed()) return;
    if (number != expected) {
        r.fail(Reader<V>::join(at, "channel"), "channel " + std::to_string(number) + " where " +
                                                   std::to_string(expected) + " belongs");
        return;
    }
    out.channel = expected;
    read_fields(r, c, at, channel_fields(), out, read_custom_channel<V>);
    // A schema 1 record may lack the ratio, so it is worked out from its parts: chi2 12 with ndf 8
    // gives 1.5. A value in the record takes precedence, and ndf must be above 0 to divide by.
    if (!r.v2() && !out.chi2PerNdf && out.chi2 && out.ndf && *out.ndf > 0)
        out.chi2PerNdf = *out.chi2 / static_cast<double>(*out.ndf);
}

template <class V>
void read_summary(Reader<V>& r, const V& top, SummaryRecord& s) {
    const std::optional<V> o = r.object(top, "", "summary", true, false);
    if (!o) return;
    read_fields(r, *o, "summary", summary_fields(), s, no_custom<V>);
}

// The block is required from schema 2 on; a schema 1 record without it keeps runTime, sizeBytes
// and adcHash empty.
template <class V>
void read_run_block(Reader<V>& r, const V& top, RunRecord& rec) {
    const std::optional<V> run = r.object(top, "", "run", r.v2(), false);
    if (!run) return;
    // null where the ADC file's time is not known
    rec.runTime = r.opt_string(*run, "run", "time", true).value_or("");
    rec.sizeBytes = r.integer(*run, "run", "sizeBytes");
    // null after a read error
    if (const std::optional<V> h = r.member(*run, "run", "hash", true); h && !h->is_null())
        rec.adcHash = r.hash_value(*h, "run.hash");
    // An unknown time is "" by now and must not go through the shape test, which it would fail.
    if (r.failed() || rec.runTime.empty()) return;
    // YYYY-MM-DDThh:mm:ssZ
    const std::string& t = rec.runTime;
    // The size is tested first, so the fixed positions after it are within the text.
    // "2024-05-01T12:30:00Z" has 20 characters, with the separators at 4, 7, 10, 13, 16 and 19;
    // the loop then wants digits at the other 14. Month or hour ranges are not looked at.
    bool shape = t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
                 t[16] == ':' && t[19] == 'Z';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        shape = shape && i < t.size() && t[i] >= '0' && t[i] <= '9';
    if (!shape) r.fail("run.time", "'" + t + "' is not YYYY-MM-DDThh:mm:ssZ");
}

// Reads the verdict on the whole chip; the channels' own verdicts come from the channel table. The
// object is required from schema 2 on, and without it the four members stay empty.
template <class V>
void read_verdict(Reader<V>& r, const V& top, RunRecord& rec) {
    const std::optional<V> v = r.object(top, "", "verdict", r.v2(), false);
    if (!v) return;
    rec.verdict = r.string(*v, "verdict", "chip");
    // Skipped after an earlier failure, where the text may be "" just because reading it failed. A
    // lenient read keeps an unknown word as it is.
    if (!r.failed() && rec.verdict != "PASS" && rec.verdict != "FAIL" &&
        rec.verdict != "INCOMPLETE")
        r.fail("verdict.chip", "'" + rec.verdict + "' is not PASS, FAIL or INCOMPLETE");
    rec.verdictReasons = r.strings(*v, "verdict", "reasons", true);
    rec.badChannels = r.channel_numbers(*v, "verdict", "badChannels", true);
    rec.verdictLine = r.string(*v, "verdict", "line");
}

// Reads the three optional links to other files. Each may be absent or null in any schema version,
// which leaves its optional empty; each is filled as a local and assigned once its members have
// been read.
template <class V>
void read_links(Reader<V>& r, const V& top, RunRecord& rec) {
    if (const std::optional<V> l = r.object(top, "", "limits", false, true)) {
        LimitsRecord limits;
        limits.path = r.string(*l, "limits", "path");
        limits.schema = r.integer(*l, "limits", "schema");
        limits.hash = r.hash(*l, "limits", "hash");
        rec.limits = limits;
    }
    if (const std::optional<V> ref = r.object(top, "", "reference", false, true)) {
        ReferenceRecord reference;
        reference.path = r.string(*ref, "reference", "path");
        // null when a gain log's name does not give them
        reference.chip = r.opt_string(*ref, "reference", "chip", true).value_or("");
        reference.tag = r.opt_string(*ref, "reference", "tag", true).value_or("");
        reference.kind = r.string(*ref, "reference", "kind");
        reference.hash = r.hash(*ref, "reference", "hash");
        rec.reference = reference;
    }
    if (const std::optional<V> m = r.object(top, "", "merged", false, true)) {
        MergedRecord merged;
        merged.adcFiles = r.strings(*m, "merged", "adcFiles", true);
        if (const std::optional<V> hashes = r.array(*m, "merged", "hashes", true)) {
            for (std::size_t i = 0; i < hashes->size() && !r.failed(); ++i) {
                const V h = (*hashes)[i];  // null where unknown
                // An unknown hash becomes an empty HashRecord instead of being left out, so the
                // later ones keep their positions in the list.
                merged.hashes.push_back(
                    h.is_null() ? HashRecord{}
                                : r.hash_value(h, Reader<V>::index("merged.hashes", i)));
            }
        }
        if (const std::optional<V> other = r.object(*m, "merged", "record", false, true)) {
            merged.recordPath = r.string(*other, "merged.record", "path");
            merged.recordHash = r.hash(*other, "merged.record", "hash");
        }
        rec.merged = merged;
    }
}

std::string parse_error_reason(const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..."
    std::string what = e.what();
    const auto bracket = what.find("] ");
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    return "not valid JSON (" + what + ")";
}

// Builds the "<source>: <reason>" form that the header promises for each refusal.
Error refuse(std::string_view source, const std::string& reason) {
    return Error{std::string(source) + ": " + reason};
}

Error too_large(std::string_view source, std::size_t size) {
    return refuse(source, "too large for a record (" + std::to_string(size) + " bytes, at most " +
                              std::to_string(kMaxRecordBytes) + ")");
}

// The record in the parsed text `top`.
template <class V>
Result<RunRecord> read_record(const V& top, std::string_view text, std::string_view sourceName,
                              ReadMode mode) {
    if (!top.is_object())
        return refuse(sourceName, std::string("not a record: the top level is ") + top.type_name());

    // A record without schemaVersion counts as schema 1. A key that is present must hold an
    // integer within the known range; null is refused, not taken as absent.
    int schema = 1;
    if (const std::optional<V> v = top.find("schemaVersion")) {
        if (!v->is_integer()) {
            return refuse(sourceName, std::string("schemaVersion: expected an integer, found ") +
                                          v->type_name());
        }
        const std::int64_t n = v->as_int();
        if (n < kOldestSchema || n > kNewestSchema) {
            return refuse(sourceName, "schemaVersion " + std::to_string(n) +
                                          " is not one this program reads (" +
                                          std::to_string(kOldestSchema) + " to " +
                                          std::to_string(kNewestSchema) + ")");
        }
        schema = static_cast<int>(n);
    }

    Reader<V> r(schema, mode);
    RunRecord rec;
    rec.schemaVersion = schema;
    rec.program = r.string(top, "", "program");
    // The test on failed() keeps the more exact message, such as "program: missing". A lenient
    // read has no error at this point, so there a missing program arrives as "" and is refused by
    // this line.
    if (!r.failed() && rec.program != "ampgain-report")
        r.refuse("program", "'" + rec.program + "' is not ampgain-report");
    rec.version = r.string(top, "", "version");
    rec.chip = r.string(top, "", "chip");
    rec.tag = r.string(top, "", "tag");
    rec.config = r.string(top, "", "config");
    const std::int64_t idet = r.integer(top, "", "idetConfig");
    // Checked in 64 bits against the table of configurations, before the value is narrowed to int.
    if (!r.failed() && (idet < 0 || idet >= static_cast<std::int64_t>(detector_configs().size())))
        r.refuse("idetConfig", std::to_string(idet) + " is not " + configs_text());
    rec.idetConfig = static_cast<int>(idet);
    if (const std::optional<V> range = r.array(top, "", "fitRange", true)) {
        if (range->size() != 2) {
            r.fail("fitRange", std::to_string(range->size()) + " values, 2 expected");
        } else {
            rec.fitMin = r.number_value((*range)[0], "fitRange[0]", false).value_or(0);
            rec.fitMax = r.number_value((*range)[1], "fitRange[1]", false).value_or(0);
        }
    }
    rec.adcFile = r.string(top, "", "adcFile");
    rec.gainLog = r.string(top, "", "gainLog");
    read_run_block(r, top, rec);
    rec.framesAnalysed = r.integer(top, "", "framesAnalysed");
    if (const std::optional<V> read = r.object(top, "", "read", true, false)) {
        rec.readStop = r.string(*read, "read", "stop");
        rec.readLines = r.integer(*read, "read", "lines");
        rec.readBytes = r.integer(*read, "read", "bytes");
        rec.readStopLine = r.opt_integer(*read, "read", "stopLine", true);
    }
    read_summary(r, top, rec.summary);
    // The rules are kept as text and not interpreted, so rules of any content pass as long as they
    // form an object.
    if (const std::optional<V> rules = r.object(top, "", "flagRules", true, false))
        rec.flagRulesJson = rules->dump();
    const std::optional<V> channels = r.array(top, "", "channels", true);
    // In strict mode array() has already recorded the exact reason and this call changes nothing;
    // in lenient mode it is what refuses the record, as the channels cannot be left empty.
    if (!channels) r.refuse("channels", "missing, or not an array");
    if (channels && !r.failed()) {
        if (channels->size() != kChannels) {
            r.refuse("channels", std::to_string(channels->size()) + " channels, " +
                                     std::to_string(kChannels) + " expected");
        } else {
            for (int i = 0; i < kChannels && !r.failed(); ++i)
                read_channel(r, (*channels)[static_cast<std::size_t>(i)],
                             Reader<V>::index("channels", static_cast<std::size_t>(i)), i,
                             rec.channels[static_cast<std::size_t>(i)]);
        }
    }
    read_links(r, top, rec);
    read_verdict(r, top, rec);

    // The single place where the Reader's error leaves this function. A partly filled rec is
    // dropped here, so callers get a complete reading or a reason.
    if (r.failed()) return refuse(sourceName, r.error());
    // Hashes the text as it came in, not the values read, so a change of white space alone gives
    // another hash.
    rec.recordHash = content_hash(text);
    return rec;
}

}  // namespace

// The one definition of a record's hash; read_record uses it for recordHash, so a hash taken of
// the same bytes elsewhere through this function compares equal.
std::string content_hash(std::string_view bytes) {
    return xxh3_128_hex(bytes);
}

Result<RunRecord> parse_run_record(std::string_view text, std::string_view sourceName,
                                   ReadMode mode, bool* readAsTree) {
    // Cleared before the size check, so the caller's flag is set even when the text is refused
    // right away.
    if (readAsTree != nullptr) *readAsTree = false;
    if (text.size() > kMaxRecordBytes) return too_large(sourceName, text.size());
    // simdjson's document, one parser a thread kept for its buffers; what it
    // refuses (text that is no JSON, but also a byte-order mark, integers
    // beyond 64 bits, nesting over 1024) and a key given twice are read
    // again as nlohmann-json's tree, whose messages and choices hold.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS) {
        // The view gets the address of this flag, so it can be judged only after read_record has
        // finished. When it is set the result is thrown away, be it a record or an error, and the
        // text is read again as a tree.
        bool duplicates = false;
        Result<RunRecord> out =
            read_record(detail::FastView(doc, &duplicates), text, sourceName, mode);
        if (!duplicates) return out;
    }
    if (readAsTree != nullptr) *readAsTree = true;
    return parse_run_record_tree(text, sourceName, mode);
}

Result<RunRecord> parse_run_record_tree(std::string_view text, std::string_view sourceName,
                                        ReadMode mode) {
    // Repeated from parse_run_record because this function can also be called directly.
    if (text.size() > kMaxRecordBytes) return too_large(sourceName, text.size());
    nlohmann::json top;
    try {
        // Keeps the last value of a key given twice, which is why duplicates are sent this way.
        // Syntax errors are thrown and become a refusal below, so no exception of the parser
        // leaves this function.
        top = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {  // a syntax error or a number out of range
        return refuse(sourceName, parse_error_reason(e));
    }
    // The view holds a pointer to `top`, which therefore has to stay alive until read_record
    // returns.
    return read_record(detail::TreeView(&top), text, sourceName, mode);
}

Result<RunRecord> read_run_record(const std::string& path, ReadMode mode) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return refuse(path, "cannot read: " + ec.message());
    // Comes before the buffer is allocated, so a huge file costs neither memory nor reading time.
    if (size > kMaxRecordBytes) return too_large(path, static_cast<std::size_t>(size));
    // Binary mode leaves line ends untranslated, so the byte count matches the file size and
    // recordHash covers the bytes on disk.
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.resize(static_cast<std::size_t>(size));
        in.read(text.data(), static_cast<std::streamsize>(size));
        // A file that shrank since its size was taken gives fewer bytes; without the cut the text
        // would end in zero bytes.
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // A file that did not open has failed without reaching its end and is refused. A short read
    // sets the end flag as well and goes on, leaving the parser to judge the text.
    if (!in && !in.eof()) return refuse(path, "cannot read");
    return parse_run_record(text, path, mode);
}

// A path that fails adds an error and the others are still listed. Results follow the order of the
// arguments, and a file named both directly and through its folder appears twice.
RecordFiles list_record_files(const std::vector<std::string>& paths) {
    RecordFiles out;
    for (const std::string& path : paths) {
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (ec || !fs::exists(st)) {
            out.errors.push_back(path + ": no such file or directory");
            continue;
        }
        // A path given directly is taken whatever its extension; the .json filter is for folders.
        if (!fs::is_directory(st)) {
            out.files.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        fs::recursive_directory_iterator it(path, ec);
        // Steps with increment(ec), since ++ would throw on a folder that cannot be read. An error
        // ends the walk of this path, but the files found until then are kept next to the error.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A separate error code, so a file whose type cannot be told is skipped without ending
            // the whole walk. The type test also leaves out a folder named like "old.json".
            std::error_code fec;
            if (it->path().extension() == ".json" && it->is_regular_file(fec))
                found.push_back(it->path().string());
        }
        if (ec) out.errors.push_back(path + ": cannot list: " + ec.message());
        // Directory iteration has no defined order, so sorting makes the list repeatable. It
        // compares whole path strings, within this one argument.
        std::sort(found.begin(), found.end());
        out.files.insert(out.files.end(), found.begin(), found.end());
    }
    return out;
}

}  // namespace ampgain::record
