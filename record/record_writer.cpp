// The record's JSON text written as it goes, in the layout nlohmann-json's
// dump(2) gives an ordered object (two spaces an indent, "{}" and "[]" when
// empty), its numbers by nlohmann-json's own shortest form and its unusual
// strings by nlohmann-json itself: the same bytes, without a tree to build
// and destroy.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "record/fields.h"
#include "record/run_record.h"

namespace ampgain::record {
namespace {

using ojson = nlohmann::ordered_json;

// These traits pick the branch in Writer::value, where T is deduced without const or reference, so
// the plain types are enough to match.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Appends JSON text directly to a string, keeping only the stack of open containers and whether a
// key awaits its value. Callers must pair each begin with its end and call key before each value
// in an object; nothing checks this. For {"a": [1]}, the key starts a line indented by two spaces,
// the bracket follows it on the same line, the 1 gets its own line with four spaces, and each end
// call goes back one level.
class Writer {
  public:
    // Holds a reference, so the string must outlive the writer; text already in it is kept.
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() { open('{', true); }
    void end_object() { close('}'); }
    void begin_array() { open('[', false); }
    void end_array() { close(']'); }

    // The key does the separating and counting for the whole member; afterKey_ then stops the
    // value from starting another line.
    void key(std::string_view k) {
        separate();
        quoted(k);
        out_ += ": ";
        afterKey_ = true;
    }

    // As ojson(v) is written: numbers, booleans, strings, optionals (null
    // when empty) and vectors of them.
    template <class T>
    void value(const T& v) {
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
            scalar("null");
        } else if constexpr (std::is_same_v<T, bool>) {
            // bool is an integral type too, so it has to be tested before the integers.
            scalar(v ? "true" : "false");
        } else if constexpr (std::is_integral_v<T>) {
            before_value();
            // The longest 64-bit integers take 20 characters, sign included, so the conversion
            // cannot run out of room.
            char text[24];
            const char* end = std::to_chars(text, text + sizeof text, v).ptr;
            out_.append(text, static_cast<std::size_t>(end - text));
        } else if constexpr (std::is_floating_point_v<T>) {
            // JSON has no NaN or infinity, and nlohmann-json also writes null for them.
            if (!std::isfinite(v)) {
                scalar("null");
                return;
            }
            before_value();
            char text[64];
            // Unlike std::to_chars, this form keeps a fraction on whole numbers: 2.0 is written as
            // 2.0, not 2, so it is read back as a floating-point value.
            const char* end = nlohmann::detail::to_chars(text, text + sizeof text, double(v));
            out_.append(text, static_cast<std::size_t>(end - text));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            before_value();
            quoted(std::string_view(v));
        } else if constexpr (IsOptional<T>::value) {
            // before_value is left to the inner call, as it must run once for each value written.
            if (v)
                value(*v);
            else
                scalar("null");
        } else if constexpr (IsVector<T>::value) {
            begin_array();
            for (const auto& e : v)
                value(e);
            end_array();
        } else {
            // The condition depends on T, so it fails the build only when this branch is chosen
            // for an unsupported type.
            static_assert(sizeof(T) == 0, "no JSON form");
        }
    }

    template <class T>
    void member(std::string_view k, const T& v) {
        key(k);
        value(v);
    }

    // A value read back from JSON text.
    void json(const ojson& j) {
        // Replays a parsed tree through the writer call by call, so nested lines are indented from
        // the current depth; inserting the text of dump(2) would indent them from column zero. The
        // ordered type keeps the keys in their parsed order.
        switch (j.type()) {
            case ojson::value_t::object:
                begin_object();
                for (const auto& [k, v] : j.items()) {
                    key(k);
                    json(v);
                }
                end_object();
                return;
            case ojson::value_t::array:
                begin_array();
                for (const ojson& e : j)
                    json(e);
                end_array();
                return;
            case ojson::value_t::string:
                value(j.get_ref<const std::string&>());
                return;
            case ojson::value_t::boolean:
                value(j.get<bool>());
                return;
            case ojson::value_t::number_integer:
                value(j.get<std::int64_t>());
                return;
            // Kept apart from the signed case so that integers above the largest int64 keep their
            // value.
            case ojson::value_t::number_unsigned:
                value(j.get<std::uint64_t>());
                return;
            case ojson::value_t::number_float:
                value(j.get<double>());
                return;
            // In a tree parsed from text, only null gets here.
            default:
                before_value();
                out_ += j.dump();
                return;
        }
    }

  private:
    // One open container; count is the number of entries started in it, which decides on commas
    // and on whether the closing bracket gets its own line.
    struct Level {
        bool object;
        int count;
    };

    void open(char c, bool object) {
        // Must come before the push: the new container is an entry of its parent, not of itself.
        before_value();
        out_ += c;
        levels_.push_back({object, 0});
    }
    void close(char c) {
        const Level l = levels_.back();
        // Popped before indenting, so the bracket lines up with the parent's entries. With a count
        // of zero no line break is written, which gives "{}" or "[]".
        levels_.pop_back();
        if (l.count > 0) {
            out_ += '\n';
            out_.append(2 * levels_.size(), ' ');
        }
        out_ += c;
    }
    void separate() {
        Level& l = levels_.back();
        // The test sees the count before the increment: the first entry gets only a line break,
        // later ones a comma as well. Some container must be open. At depth two, the entry is
        // indented by four spaces.
        out_ += l.count++ > 0 ? ",\n" : "\n";
        out_.append(2 * levels_.size(), ' ');
    }
    void before_value() {
        // Three cases: a value after its key stays on that line, an array element starts a new
        // one, and the outermost value gets nothing in front.
        if (afterKey_) {
            afterKey_ = false;
        } else if (!levels_.empty()) {
            separate();
        }
    }
    void scalar(const char* text) {
        before_value();
        out_ += text;
    }
    // Plain printable ASCII as it is; anything else as nlohmann-json escapes
    // it (control bytes, and invalid UTF-8 replaced).
    void quoted(std::string_view s) {
        bool plain = true;
        for (const char c : s) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') {
                plain = false;
                break;
            }
        }
        if (plain) {
            out_ += '"';
            out_ += s;
            out_ += '"';
            return;
        }
        // The replace handler matters because the default one throws on invalid UTF-8. With the
        // ASCII option false, valid UTF-8 passes through unescaped.
        out_ += ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
    }

    std::string& out_;
    // Innermost container last; its size is the current depth and sets the indentation.
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

void hash(Writer& w, const HashRecord& h) {
    w.begin_object();
    w.member("algorithm", h.algorithm);
    w.member("value", h.value);
    w.end_object();
}

// The keys of a field table in the order the record gives them: a key
// "a.b" goes into the object "a", where "a" first appears.
template <class Record>
struct Group {
    // The members point at rows of the span given to groups, so that table must live as long as
    // the groups do.
    std::string key;
    std::vector<std::pair<std::string, const Field<Record>*>> members;  // one, "" key: not dotted
};

// Rows "a", "b.c", "d" and "b.e" become the groups a, b with c and e, and d: b keeps the place of
// its first row, though its second comes after d. Only the first dot splits a key. The searches
// are linear, which is cheap enough for tables built once.
template <class Record>
std::vector<Group<Record>> groups(std::span<const Field<Record>> fields) {
    std::vector<Group<Record>> out;
    for (const Field<Record>& f : fields) {
        const std::string_view k = f.json;
        const std::size_t dot = k.find('.');
        const std::string top(k.substr(0, dot));
        const std::string sub = dot == std::string_view::npos ? "" : std::string(k.substr(dot + 1));
        auto g = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.key == top; });
        if (g == out.end()) {
            out.push_back({top, {}});
            // push_back may move the elements, so the iterator is taken anew.
            g = out.end() - 1;
        }
        auto m = std::find_if(g->members.begin(), g->members.end(),
                              [&](const auto& e) { return e.first == sub; });
        if (m == g->members.end())
            g->members.emplace_back(sub, &f);
        else
            m->second = &f;  // a later row for the same key takes its place
    }
    return out;
}

// Writes only the value; the caller has already written the key. The type of the member pointer,
// not f.type, decides the JSON form of rows that are not Custom, and a row without a member gives
// null.
template <class Record>
void field(Writer& w, const Field<Record>& f, const Record& r,
           void (*custom)(Writer&, const char*, const Record&)) {
    if (f.type == FieldType::Custom) {
        custom(w, f.json, r);
        return;
    }
    std::visit(
        [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), std::monostate>)
                w.value(nullptr);
            else
                w.value(r.*member);
        },
        f.member);
}

// Expects an open object and adds the table's keys to it. A group whose single member has an empty
// name is a plain key; otherwise its members are wrapped in an object of their own.
template <class Record>
void fields(Writer& w, const std::vector<Group<Record>>& table, const Record& r,
            void (*custom)(Writer&, const char*, const Record&)) {
    for (const Group<Record>& g : table) {
        w.key(g.key);
        if (g.members.size() == 1 && g.members[0].first.empty()) {
            field(w, *g.members[0].second, r, custom);
            continue;
        }
        w.begin_object();
        for (const auto& [sub, f] : g.members) {
            w.key(sub);
            field(w, *f, r, custom);
        }
        w.end_object();
    }
}

// Must write exactly one value on each path, because fields has already written the key. A new
// Custom row in the channel table needs a branch here, or it comes out as null.
void custom_channel(Writer& w, const char* key, const ChannelRecord& c) {
    const std::string_view k = key;
    if (k == "points") {
        w.begin_array();
        for (const CurvePoint& p : c.points) {
            w.begin_object();
            w.member("step", p.step);
            w.member("charge", p.charge);
            w.member("chargeError", p.chargeError);
            w.member("amplitude", p.amplitude);
            w.member("amplitudeError", p.amplitudeError);
            w.member("amplitudeErrorStatistical", p.amplitudeErrorStatistical);
            w.member("inFitRange", p.inFitRange);
            w.member("measured", p.measured);
            w.member("residualMv", p.residualMv);
            w.member("pull", p.pull);
            w.end_object();
        }
        w.end_array();
    } else if (k == "saturatedSteps") {
        w.begin_array();
        for (const SaturatedStepRecord& s : c.saturatedSteps) {
            w.begin_object();
            w.member("step", s.step);
            w.member("charge", s.charge);
            w.member("amplitude", s.amplitude);
            w.member("rawPeak", s.rawPeak);
            w.end_object();
        }
        w.end_array();
    } else if (k == "reference" && c.reference) {
        w.begin_object();
        w.member("gain", c.reference->gain);
        w.member("gainError", c.reference->gainError);
        w.member("changePercent", c.reference->changePercent);
        w.member("pull", c.reference->pull);
        w.end_object();
    } else {
        // Reached for a channel without a reference as well as for a key not handled above.
        w.value(nullptr);
    }
}

// Fills the callback that fields requires; a Custom row in the summary table would come out as
// null.
void no_custom(Writer& w, const char*, const SummaryRecord&) {
    w.value(nullptr);
}

}  // namespace

std::string run_record_json(const RunRecord& r) {
    // Both tables are built on the first call and shared by later ones, which only read them.
    static const std::vector<Group<SummaryRecord>> summaryTable = groups(summary_fields());
    // "channel" leads, as the record's first key.
    static const std::vector<Group<ChannelRecord>> channelTable = [] {
        std::vector<Group<ChannelRecord>> t = groups(channel_fields());
        // The channel loop writes "channel" itself, so a row of that name would give the key
        // twice. The check is gone in builds with NDEBUG.
        assert(std::none_of(t.begin(), t.end(), [](const auto& g) { return g.key == "channel"; }));
        return t;
    }();
    std::string out;
    // Reserves 262144 bytes up front so that appending seldom has to move the text.
    out.reserve(std::size_t{256} << 10);
    Writer w(out);
    w.begin_object();
    // The version is the constant for the newest schema, not a value taken from r, so the keys
    // written below have to match that schema.
    w.member("schemaVersion", kNewestSchema);
    w.member("program", r.program);
    w.member("version", r.version);
    w.member("chip", r.chip);
    w.member("tag", r.tag);
    w.member("config", r.config);
    w.member("idetConfig", r.idetConfig);
    w.key("fitRange");
    w.begin_array();
    w.value(r.fitMin);
    w.value(r.fitMax);
    w.end_array();
    w.member("adcFile", r.adcFile);
    w.member("gainLog", r.gainLog);
    w.key("run");
    w.begin_object();
    // An empty time is written as null, whereas a missing size on the next line becomes 0.
    w.member("time", r.runTime.empty() ? std::optional<std::string>() : r.runTime);
    w.member("sizeBytes", r.sizeBytes.value_or(0));
    w.key("hash");
    if (r.adcHash)
        hash(w, *r.adcHash);
    else
        w.value(nullptr);
    w.end_object();
    w.member("framesAnalysed", r.framesAnalysed);
    w.key("read");
    w.begin_object();
    w.member("stop", r.readStop);
    w.member("lines", r.readLines);
    w.member("bytes", r.readBytes);
    w.member("stopLine", r.readStopLine);
    w.end_object();
    w.key("summary");
    w.begin_object();
    fields(w, summaryTable, r.summary, no_custom);
    w.end_object();
    w.key("flagRules");
    // The rules are kept as text and parsed here only to be laid out again. Empty text gives an
    // empty object; malformed text makes parse throw, and no record is returned.
    w.json(r.flagRulesJson.empty() ? ojson::object() : ojson::parse(r.flagRulesJson));
    w.key("channels");
    w.begin_array();
    for (const ChannelRecord& c : r.channels) {
        w.begin_object();
        w.member("channel", c.channel);
        fields(w, channelTable, c, custom_channel);
        w.end_object();
    }
    w.end_array();
    w.key("limits");
    // As with the reference and merged parts below, the key is written even when there is nothing
    // to put in it, with null as its value.
    if (r.limits) {
        w.begin_object();
        w.member("path", r.limits->path);
        w.member("schema", r.limits->schema);
        w.key("hash");
        hash(w, r.limits->hash);
        w.end_object();
    } else {
        w.value(nullptr);
    }
    w.key("verdict");
    w.begin_object();
    w.member("chip", r.verdict);
    w.member("reasons", r.verdictReasons);
    w.member("badChannels", r.badChannels);
    w.member("line", r.verdictLine);
    w.end_object();
    w.key("reference");
    if (r.reference) {
        const ReferenceRecord& ref = *r.reference;
        w.begin_object();
        w.member("path", ref.path);
        // An empty chip or tag is written as null rather than as an empty string.
        w.member("chip", ref.chip.empty() ? std::optional<std::string>() : ref.chip);
        w.member("tag", ref.tag.empty() ? std::optional<std::string>() : ref.tag);
        w.member("kind", ref.kind);
        w.key("hash");
        hash(w, ref.hash);
        w.end_object();
    } else {
        w.value(nullptr);
    }
    w.key("merged");
    if (r.merged) {
        w.begin_object();
        w.member("adcFiles", r.merged->adcFiles);
        w.key("hashes");
        w.begin_array();
        for (const HashRecord& h : r.merged->hashes) {
            // A null holds the place of an empty hash, so the hashes after it keep their index.
            if (h.value.empty())
                w.value(nullptr);
            else
                hash(w, h);
        }
        w.end_array();
        // Unlike the optional parts above, this key is left out altogether when there is no path.
        if (!r.merged->recordPath.empty()) {
            w.key("record");
            w.begin_object();
            w.member("path", r.merged->recordPath);
            w.key("hash");
            hash(w, r.merged->recordHash);
            w.end_object();
        }
        w.end_object();
    } else {
        w.value(nullptr);
    }
    w.end_object();
    // Added outside the writer, which puts nothing after the last brace.
    out += '\n';
    return out;
}

}  // namespace ampgain::record
