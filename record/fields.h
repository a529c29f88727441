// The fields of the run record, one row each: the JSON key, the database
// column (also the CSV column), the type, the unit, the record schema version
// that added the key and the database migration that added the column. The
// record's one JSON writer and its strict and lenient readers
// (record/run_record.h), the campaign database's columns and migrations and
// the CSV export are all driven by these tables.
//
// A new per-channel quantity is a member of ChannelRecord and one row of
// channel_fields(); a new chip-level one a member of SummaryRecord and one row
// of summary_fields(). Keys that are objects or arrays of objects (the gain
// curve, the saturated steps, the reference) are rows of type Custom, written
// and read by the record's own code and kept in the database as JSON text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "record/run_record.h"

namespace ampgain::record {

// A value as the database and the CSV take it: null, integer, real or text
// (booleans are 0 and 1; lists and Custom values JSON text).
using FieldValue = std::variant<std::monostate, std::int64_t, double, std::string>;

enum class FieldType {
    Number,    // a finite number or null
    Integer,   // an integer or null
    Text,      // a string or null
    Boolean,   // true, false or null
    Texts,     // an array of strings
    Channels,  // an array of channel numbers
    Custom,    // an object or an array of objects
};

template <class Record>
using FieldMember =
    std::variant<std::monostate, OptDouble Record::*, OptInt Record::*, OptString Record::*,
                 std::optional<bool> Record::*, std::string Record::*, std::int64_t Record::*,
                 std::vector<std::string> Record::*, std::vector<int> Record::*>;

template <class Record>
struct Field {
    const char* json;    // the key; "verdict.pass" is `pass` in the object `verdict`
    const char* column;  // database and CSV column; nullptr: kept in the JSON record only
    FieldType type;
    const char* unit;  // "" for none
    int schema;        // records of this schema version and later have the key
    int migration;     // the database migration that added the column
    // Measured only where the channel was pulsed: empty in the CSV where the
    // run did not measure it.
    bool fromPulse = false;
    bool inCsv = true;
    FieldMember<Record> member{};
    // Custom rows: the value as database text and back.
    FieldValue (*get)(const Record&) = nullptr;
    void (*set)(Record&, const FieldValue&) = nullptr;
};

using ChannelField = Field<ChannelRecord>;
using SummaryField = Field<SummaryRecord>;

// In the order of the keys in the record.
std::span<const ChannelField> channel_fields();
std::span<const SummaryField> summary_fields();

// The field's value of a record as the database keeps it, and back.
FieldValue field_value(const ChannelField& f, const ChannelRecord& c);
FieldValue field_value(const SummaryField& f, const SummaryRecord& s);
void set_field(const ChannelField& f, ChannelRecord& c, const FieldValue& v);
void set_field(const SummaryField& f, SummaryRecord& s, const FieldValue& v);

// The field's CSV cell: numbers in round-trip form, booleans true/false,
// lists joined by ';', empty for null.
std::string csv_text(const FieldValue& v, FieldType type);

// The strings (T = std::string) or integers of a JSON array as the record's
// lists are stored in a column; other elements, and text that is no array,
// give nothing.
template <class T>
std::vector<T> list_from_json(const std::string& text) {
    std::vector<T> out;
    if (text == "[]") return out;  // most lists, read back without a JSON tree
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    for (const nlohmann::json& e : j) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        } else {
            if (e.is_number_integer()) out.push_back(e.get<T>());
        }
    }
    return out;
}

}  // namespace ampgain::record
