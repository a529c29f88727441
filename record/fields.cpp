/*
 * Gives the channel and summary records one generic face: two tables list their fields, and a
 * FieldValue carries any field's content in or out. A row reaches its data through a pointer to
 * member or through a get and set pair, and value_of and set_value choose the conversion from the
 * member's C++ type. An absent value travels as the empty alternative, and lists and nested
 * structures as JSON text. csv_text then turns a value into a cell, guided by the row's FieldType.
 */
#include "record/fields.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace ampgain::record {
namespace {

using json = nlohmann::json;
using F = FieldType;
using C = ChannelRecord;
using S = SummaryRecord;

// Null, text or any other JSON that is not a number becomes an absent value, which makes this the
// inverse of number_json.
OptDouble number_of(const json& j) {
    return j.is_number() ? OptDouble(j.get<double>()) : std::nullopt;
}
// An absent number is written as JSON null rather than left out, so the numbers after it in an
// array keep their positions.
json number_json(const OptDouble& v) {
    return v ? json(*v) : json();
}
// Null when the value holds something other than text. The pointer refers into v, so it must not
// outlive it.
const std::string* text_of(const FieldValue& v) {
    return std::get_if<std::string>(&v);
}

// Each step becomes an array of four in the order that saturated_set reads by index. Step 3 with
// charge 12.5, no amplitude and raw peak 900 gives [[3,12.5,null,900.0]].
FieldValue saturated_get(const C& c) {
    if (c.saturatedSteps.empty()) return std::string("[]");
    json a = json::array();
    for (const SaturatedStepRecord& s : c.saturatedSteps)
        a.push_back(
            {s.step, number_json(s.charge), number_json(s.amplitude), number_json(s.rawPeak)});
    return a.dump();
}
// The old list is cleared first, so an absent value, unparsable text or JSON that is not an array
// leaves the channel with no saturated steps. Passing false to parse makes bad text a discarded
// value instead of an exception, and is_array then rejects it.
void saturated_set(C& c, const FieldValue& v) {
    const std::string* t = text_of(v);
    c.saturatedSteps.clear();
    if (t != nullptr && *t == "[]") return;
    const json a = t ? json::parse(*t, nullptr, false) : json();
    if (!a.is_array()) return;
    // An entry of the wrong shape is dropped and the others are kept: [[3,1,2,4],[5,1]] gives one
    // step. The step number must be a JSON integer, so 3.0 is refused, while a null in the other
    // three places is accepted as absent.
    for (const json& s : a)
        if (s.is_array() && s.size() == 4 && s[0].is_number_integer())
            c.saturatedSteps.push_back(
                {s[0].get<std::int64_t>(), number_of(s[1]), number_of(s[2]), number_of(s[3])});
}

// No reference gives an empty value, but a reference whose numbers are all absent gives an object
// with four nulls. The two cases therefore stay distinct when reference_set reads the text back.
FieldValue reference_get(const C& c) {
    if (!c.reference) return {};
    const ChannelReference& r = *c.reference;
    return json{{"gain", number_json(r.gain)},
                {"gainError", number_json(r.gainError)},
                {"changePercent", number_json(r.changePercent)},
                {"pull", number_json(r.pull)}}
        .dump();
}
void reference_set(C& c, const FieldValue& v) {
    const std::string* t = text_of(v);
    const json j = t ? json::parse(*t, nullptr, false) : json();
    // Anything but an object removes the reference, including an absent value and text that does
    // not parse.
    if (!j.is_object()) {
        c.reference.reset();
        return;
    }
    // A missing key counts the same as a null, so {"gain":14.2} makes a reference with that gain
    // and three absent numbers. The contains check is needed because indexing a const JSON object
    // with a missing key is not allowed.
    const auto n = [&](const char* k) { return j.contains(k) ? number_of(j[k]) : std::nullopt; };
    c.reference = ChannelReference{n("gain"), n("gainError"), n("changePercent"), n("pull")};
}

// clang-format off
const ChannelField kChannelFields[] = {
    // json key                   column                        type        unit     schema migration pulse csv
    {"status",                    "status",                     F::Text,    "",        1, 1, false, true, &C::status},
    {"gain",                      "gain",                       F::Number,  "mV/fC",   1, 1, true,  true, &C::gain},
    {"gainError",                 "gain_error",                 F::Number,  "mV/fC",   1, 1, true,  true, &C::gainError},
    {"gainErrorAmplitudeOnly",    "gain_error_amplitude_only",  F::Number,  "mV/fC",   2, 2, true,  true, &C::gainErrorAmplitudeOnly},
    {"gainErrorStatistical",      "gain_error_statistical",     F::Number,  "mV/fC",   3, 6, true,  true, &C::gainErrorStatistical},
    {"intercept",                 "intercept",                  F::Number,  "mV",      1, 1, true,  true, &C::intercept},
    {"interceptError",            "intercept_error",            F::Number,  "mV",      1, 1, true,  true, &C::interceptError},
    {"chi2",                      "chi2",                       F::Number,  "",        1, 1, true,  true, &C::chi2},
    {"ndf",                       "ndf",                        F::Integer, "",        1, 1, true,  true, &C::ndf},
    {"chi2PerNdf",                "chi2_per_ndf",               F::Number,  "",        2, 1, true,  true, &C::chi2PerNdf},
    {"pointsInFit",               "points_in_fit",              F::Integer, "",        1, 1, false, true, &C::pointsInFit},
    {"gainLogRecord",             "gain_log_record",            F::Text,    "",        1, 1, false, false, &C::gainLogRecord},
    {"gainNotDetermined",         "gain_not_determined",        F::Text,    "",        1, 1, false, true, &C::gainNotDetermined},
    {"pedestalAdc",               "pedestal_adc",               F::Number,  "ADC",     2, 2, false, true, &C::pedestalAdc},
    {"pedestalMv",                "pedestal_mv",                F::Number,  "mV",      2, 2, false, true, &C::pedestalMv},
    {"noiseAdc",                  "noise_adc",                  F::Number,  "ADC",     2, 2, false, true, &C::noiseAdc},
    {"noiseMv",                   "noise_mv",                   F::Number,  "mV",      2, 2, false, true, &C::noiseMv},
    {"noiseIncoherentAdc",        "noise_incoherent_adc",       F::Number,  "ADC",     3, 6, false, true, &C::noiseIncoherentAdc},
    {"noiseIncoherentMv",         "noise_incoherent_mv",        F::Number,  "mV",      3, 6, false, true, &C::noiseIncoherentMv},
    {"noiseIncoherentElectrons",  "noise_incoherent_electrons", F::Number,  "e",       3, 6, true,  true, &C::noiseIncoherentElectrons},
    {"pedestalDriftAdc",          "pedestal_drift_adc",         F::Number,  "ADC",     2, 2, false, true, &C::pedestalDriftAdc},
    {"encElectrons",              "enc_electrons",              F::Number,  "e",       2, 2, true,  true, &C::encElectrons},
    {"inlPercent",                "inl_percent",                F::Number,  "%",       2, 2, true,  true, &C::inlPercent},
    {"peakTimeMean",              "peak_time_mean",             F::Number,  "samples", 2, 2, true,  true, &C::peakTimeMean},
    {"peakTimeRms",               "peak_time_rms",              F::Number,  "samples", 2, 2, true,  true, &C::peakTimeRms},
    {"points",                    nullptr,                      F::Custom,  "",        1, 1, false, false},
    {"saturatedSteps",            "saturated_steps",            F::Custom,  "",        1, 1, false, false, {}, saturated_get, saturated_set},
    {"maxAmplitude",              "max_amplitude",              F::Number,  "mV",      1, 1, false, true, &C::maxAmplitude},
    {"baseline",                  "baseline",                   F::Number,  "ADC",     1, 1, false, true, &C::baseline},
    {"baselineError",             "baseline_error",             F::Number,  "ADC",     1, 1, false, true, &C::baselineError},
    {"flags",                     "flags",                      F::Texts,   "",        1, 1, false, true, &C::flags},
    {"measured",                  "measured",                   F::Boolean, "",        3, 6, false, true, &C::measured},
    {"verdict.pass",              "pass",                       F::Boolean, "",        2, 2, false, true, &C::pass},
    {"verdict.reasons",           "reasons",                    F::Texts,   "",        2, 2, false, true, &C::reasons},
    {"reference",                 "reference",                  F::Custom,  "",        2, 2, false, false, {}, reference_get, reference_set},
    {"source",                    "source",                     F::Text,    "",        3, 2, false, true, &C::source},
};

// Rows are positional, as in kChannelFields. The FieldType must suit the member it stands beside:
// value_of and set_value go by the member's own type, while csv_text goes by the FieldType to
// print a 1 as true or to join a list.
const SummaryField kSummaryFields[] = {
    {"channelsFitted",               "channels_fitted",                  F::Integer,  "",        1, 1, false, true, &S::channelsFitted},
    {"channelsCompared",             "channels_compared",                F::Integer,  "",        1, 1, false, true, &S::channelsCompared},
    {"medianGain",                   "median_gain",                      F::Number,   "mV/fC",   1, 1, false, true, &S::medianGain},
    {"gainMad",                      "gain_mad",                         F::Number,   "mV/fC",   1, 1, false, true, &S::gainMad},
    {"robustSigma",                  "robust_sigma",                     F::Number,   "mV/fC",   1, 1, false, true, &S::robustSigma},
    {"allowedDeviation",             "allowed_deviation",                F::Number,   "mV/fC",   1, 1, false, false, &S::allowedDeviation},
    {"minGain",                      "min_gain",                         F::Number,   "mV/fC",   1, 1, false, true, &S::minGain},
    {"maxGain",                      "max_gain",                         F::Number,   "mV/fC",   1, 1, false, true, &S::maxGain},
    {"medianIntercept",              "median_intercept",                 F::Number,   "mV",      1, 1, false, true, &S::medianIntercept},
    {"medianGainError",              "median_gain_error",                F::Number,   "mV/fC",   2, 3, false, true, &S::medianGainError},
    {"medianGainErrorAmplitudeOnly", "median_gain_error_amplitude_only", F::Number,   "mV/fC",   2, 3, false, true, &S::medianGainErrorAmplitudeOnly},
    {"medianGainErrorStatistical",   "median_gain_error_statistical",    F::Number,   "mV/fC",   3, 6, false, true, &S::medianGainErrorStatistical},
    {"medianPedestalAdc",            "median_pedestal_adc",              F::Number,   "ADC",     2, 2, false, true, &S::medianPedestalAdc},
    {"medianNoiseAdc",               "median_noise_adc",                 F::Number,   "ADC",     2, 2, false, true, &S::medianNoiseAdc},
    {"medianNoiseMv",                "median_noise_mv",                  F::Number,   "mV",      2, 2, false, true, &S::medianNoiseMv},
    {"medianEncElectrons",           "median_enc_electrons",             F::Number,   "e",       2, 2, false, true, &S::medianEncElectrons},
    {"medianPeakTime",               "median_peak_time",                 F::Number,   "samples", 2, 3, false, true, &S::medianPeakTime},
    {"commonModeNoiseAdc",           "common_mode_noise_adc",            F::Number,   "ADC",     3, 6, false, true, &S::commonModeNoiseAdc},
    {"commonModeNoiseMv",            "common_mode_noise_mv",             F::Number,   "mV",      3, 6, false, true, &S::commonModeNoiseMv},
    {"commonModeNoiseHigh",          "common_mode_noise_high",           F::Boolean,  "",        3, 6, false, true, &S::commonModeNoiseHigh},
    {"medianNoiseIncoherentAdc",     "median_noise_incoherent_adc",      F::Number,   "ADC",     3, 6, false, true, &S::medianNoiseIncoherentAdc},
    {"flaggedChannels",              "flagged_channels",                 F::Channels, "",        1, 1, false, true, &S::flaggedChannels},
};
// clang-format on

template <class Record>
FieldValue value_of(const Field<Record>& f, const Record& r) {
    // A row's own function wins over its member pointer. The "points" row has neither, so it falls
    // through to the monostate branch and reads as empty.
    if (f.get != nullptr) return f.get(r);
    // The lambda is compiled once for each kind of member pointer, and if constexpr discards the
    // branches that would not compile for that member's type. A new member type needs a branch
    // here and a matching one in set_value, or it is treated as a list.
    return std::visit(
        [&](auto member) -> FieldValue {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, std::monostate>) {
                return {};
            } else {
                const auto& v = r.*member;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, OptDouble>) {
                    return v ? FieldValue(*v) : FieldValue();
                } else if constexpr (std::is_same_v<V, OptInt>) {
                    return v ? FieldValue(*v) : FieldValue();
                } else if constexpr (std::is_same_v<V, OptString>) {
                    return v ? FieldValue(*v) : FieldValue();
                } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
                    // A boolean travels as the integer 1 or 0, so only the row's FieldType tells
                    // it from a count.
                    return v ? FieldValue(std::int64_t{*v ? 1 : 0}) : FieldValue();
                } else if constexpr (std::is_same_v<V, std::string> ||
                                     std::is_same_v<V, std::int64_t>) {
                    return FieldValue(v);
                } else {
                    // Most lists are empty: their text without a JSON tree.
                    return FieldValue(v.empty() ? std::string("[]") : json(v).dump());
                }
            }
        },
        f.member);
}

// Integers are widened, so a whole number stored as an integer still fills a real member. Text and
// empty values give an absent number.
OptDouble as_double(const FieldValue& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    return std::nullopt;
}
// A real value is cut toward zero, so 3.9 becomes 3.
OptInt as_int(const FieldValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

// A value that is not text, the empty one included, gives an empty list.
template <class T>
std::vector<T> as_list(const FieldValue& v) {
    const std::string* t = text_of(v);
    return t ? list_from_json<T>(*t) : std::vector<T>{};
}

// The inverse of value_of. An empty value is stored too and clears an optional member, so what the
// record held before does not survive.
template <class Record>
void set_value(const Field<Record>& f, Record& r, const FieldValue& value) {
    if (f.set != nullptr) {
        f.set(r, value);
        return;
    }
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            // A row without a member and without a set function leaves the record as it was.
            if constexpr (!std::is_same_v<M, std::monostate>) {
                auto& v = r.*member;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, OptDouble>) {
                    v = as_double(value);
                } else if constexpr (std::is_same_v<V, OptInt>) {
                    v = as_int(value);
                } else if constexpr (std::is_same_v<V, OptString>) {
                    const std::string* t = text_of(value);
                    v = t ? OptString(*t) : std::nullopt;
                } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
                    // Any nonzero integer counts as true. Real values are cut by as_int first, so
                    // 1.0 is true but 0.5 is false.
                    const OptInt n = as_int(value);
                    v = n ? std::optional<bool>(*n != 0) : std::nullopt;
                } else if constexpr (std::is_same_v<V, std::string>) {
                    const std::string* t = text_of(value);
                    // A plain string cannot be absent, so an empty value or a number becomes "",
                    // and value_of later returns that as text rather than as an empty value.
                    v = t ? *t : std::string();
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    // Likewise 0 stands in for an absent or textual value, and reads back as a
                    // real 0.
                    v = as_int(value).value_or(0);
                } else {
                    // The remaining members are lists, and their element type decides how the JSON
                    // text is read.
                    v = as_list<typename V::value_type>(value);
                }
            }
        },
        f.member);
}

}  // namespace

// The span refers to a static table, so it stays valid for the whole run; callers meet the fields
// in the order of the rows.
std::span<const ChannelField> channel_fields() {
    return kChannelFields;
}
std::span<const SummaryField> summary_fields() {
    return kSummaryFields;
}

// These overloads keep the templates private to this file and tie each kind of row to its own kind
// of record.
FieldValue field_value(const ChannelField& f, const ChannelRecord& c) {
    return value_of(f, c);
}
FieldValue field_value(const SummaryField& f, const SummaryRecord& s) {
    return value_of(f, s);
}
void set_field(const ChannelField& f, ChannelRecord& c, const FieldValue& v) {
    set_value(f, c, v);
}
void set_field(const SummaryField& f, SummaryRecord& s, const FieldValue& v) {
    set_value(f, s, v);
}

// The order of the checks matters: the empty value goes first, whatever the type, and booleans go
// before the integers that carry them.
std::string csv_text(const FieldValue& v, FieldType type) {
    if (std::holds_alternative<std::monostate>(v)) return "";
    // Without this check a boolean would be printed as 1 or 0 by the integer case below.
    if (type == FieldType::Boolean) return as_int(v).value_or(0) != 0 ? "true" : "false";
    if (const auto* d = std::get_if<double>(&v)) {
        // As printf's %.17g writes it, without printf's cost.
        char text[32];
        // Seventeen significant digits are enough to read back the same double, at the price of
        // cells such as 0.10000000000000001 for 0.1. The longest result, with sign, point and
        // exponent, takes 24 characters, so the buffer suffices and the returned end pointer can
        // be used unchecked.
        return std::string(
            text, std::to_chars(text, text + sizeof text, *d, std::chars_format::general, 17).ptr);
    }
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    const std::string& t = std::get<std::string>(v);
    // Only the two list types are unpacked; Text and Custom values go out unchanged, the latter as
    // their JSON.
    if (type != FieldType::Texts && type != FieldType::Channels) return t;
    // Spares the common empty list a parse; the loop below would give the same empty cell.
    if (t == "[]") return "";
    std::string out;
    const json j = json::parse(t, nullptr, false);
    // Text that is not a JSON array is replaced by an empty one, so it gives an empty cell rather
    // than an error.
    for (const json& e : j.is_array() ? j : json::array()) {
        if (!out.empty()) out += ';';
        // Strings lose their JSON quotes and other elements keep their JSON form: ["a","b"]
        // becomes a;b and [3,17] becomes 3;17.
        out += e.is_string() ? e.get<std::string>() : e.dump();
    }
    return out;
}

}  // namespace ampgain::record
