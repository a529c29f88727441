// The record's field tables walked row by row: each field written with a value
// of its own comes back the same from the JSON record, the database and the
// CSV export; a report's own record, read and written again, is the same bytes.
#include "record/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/csv_export.h"
#include "store/store.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "tests/support/result.h"

namespace ampgain::record {
namespace {

using json = nlohmann::json;

// The one channel that gets the distinct values. It also serves as a row index into channels.csv,
// so the export has to list channels in order from 0.
constexpr int kChannel = 3;

// A value of the field's type that no other field has.
FieldValue distinct_value(FieldType type, int k) {
    // For k = 1 the values are 1001.25, 101, "text 1", ["a1","b"] and [1,31]. The fraction .25 is
    // exact in binary, so numbers can be compared for equality after each conversion. The
    // remainder by 32 keeps channel numbers within 0 to 31. Lists are held as JSON text.
    switch (type) {
        case FieldType::Number:
            return 1000.0 + k + 0.25;
        case FieldType::Integer:
            return std::int64_t{100 + k};
        case FieldType::Text:
            return "text " + std::to_string(k);
        case FieldType::Boolean:
            return std::int64_t{1};
        case FieldType::Texts:
            return json{"a" + std::to_string(k), "b"}.dump();
        case FieldType::Channels:
            return json{k % 32, 31}.dump();
        case FieldType::Custom:
            // Custom fields have no value that fits them all; the channel loops in the test skip
            // them.
            break;
    }
    return {};
}

// The form a value takes inside the JSON record, which differs from how FieldValue holds it: a
// boolean is held as 0 or 1 but written as true or false, and a list is held as text but written
// as an array. Comparing without this step would set a string against an array.
json json_of(const FieldValue& v, FieldType type) {
    if (type == FieldType::Boolean) return std::get<std::int64_t>(v) != 0;
    if (type == FieldType::Texts || type == FieldType::Channels)
        return json::parse(std::get<std::string>(v));
    return std::visit(
        [](const auto& x) -> json {
            // A field without a value is written as null.
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>)
                return nullptr;
            else
                return x;
        },
        v);
}

// A key such as "a.b" means member b of object a. Only the first dot splits, so one level of
// nesting is supported, and a missing member makes at() throw.
json at_key(const json& obj, std::string_view key) {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return obj.at(std::string(key));
    return obj.at(std::string(key.substr(0, dot))).at(std::string(key.substr(dot + 1)));
}

// The CSV table as rows of named cells (no quoted cells in these tables).
std::vector<std::map<std::string, std::string>> read_csv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cut(line);
        for (std::string cell; std::getline(cut, cell, ',');)
            cells.push_back(cell);
        // getline yields no cell after a final comma: "a,b," gives two cells, and this adds the
        // empty third.
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        // The first line supplies the column names; each later one becomes a row.
        if (names.empty()) {
            names = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        // A short line leaves its last columns out of the map, so looking them up with at() throws
        // instead of giving an empty cell.
        for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i)
            row[names[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

TEST(RecordFields, EachFieldKeepsItsValueInTheJsonTheDatabaseAndTheCsv) {
    RunRecord r = store::testing::sample_record("100000", "20mV_calib", 1);
    r.schemaVersion = kNewestSchema;
    ChannelRecord& c = r.channels[kChannel];
    std::map<std::string, FieldValue> channelValues, summaryValues;
    // One counter runs through both loops, so that a channel field and a summary field do not get
    // the same number.
    int k = 0;
    for (const ChannelField& f : channel_fields()) {
        if (f.type == FieldType::Custom) continue;
        channelValues[f.json] = distinct_value(f.type, ++k);
        set_field(f, c, channelValues[f.json]);
    }
    for (const SummaryField& f : summary_fields()) {
        summaryValues[f.json] = distinct_value(f.type, ++k);
        set_field(f, r.summary, summaryValues[f.json]);
    }
    c.maxAmplitude = 900.0;  // pulsed, like the channels around it
    // The expected value has to change along with the field, or the checks below would look for
    // the number set in the loop.
    channelValues["maxAmplitude"] = 900.0;

    // The JSON record, and the record read back from it.
    const std::string text = run_record_json(r);
    const json j = json::parse(text);
    const ParsedRecord back = parse_run_record(text, "fields.json");
    ASSERT_TRUE(back.ok()) << test::message_of(back);
    // Each field is checked twice: in the raw JSON under its table name, and in the record read
    // back. The second check alone would miss a writer and a reader that share the same mistake.
    for (const ChannelField& f : channel_fields()) {
        if (f.type == FieldType::Custom) continue;
        SCOPED_TRACE(f.json);
        EXPECT_EQ(at_key(j["channels"][kChannel], f.json), json_of(channelValues[f.json], f.type));
        EXPECT_EQ(field_value(f, back.value().channels[kChannel]), channelValues[f.json]);
    }
    for (const SummaryField& f : summary_fields()) {
        SCOPED_TRACE(f.json);
        EXPECT_EQ(at_key(j["summary"], f.json), json_of(summaryValues[f.json], f.type));
        EXPECT_EQ(field_value(f, back.value().summary), summaryValues[f.json]);
    }

    // The database's columns, and the CSV export's.
    const auto dir = store::testing::scratch_dir();
    std::string error;
    auto db = test::value_or(store::Store::open((dir / "c.db").string(), {}), error);
    ASSERT_TRUE(db) << error;
    // Stores the record read back from JSON, not the original, so the database and CSV checks
    // cover the whole chain.
    ASSERT_EQ(db->ingest(back.value(), "fields.json").status, store::IngestStatus::Stored);
    ASSERT_EQ(test::message_of(store::export_csv(*db, dir.string())), "");
    const auto channels = read_csv((dir / "channels.csv").string());
    const auto runs = read_csv((dir / "runs.csv").string());
    ASSERT_EQ(channels.size(), 32u);
    ASSERT_EQ(runs.size(), 1u);
    for (const ChannelField& f : channel_fields()) {
        // A null column means the field has no column of its own to query.
        if (f.column == nullptr || f.type == FieldType::Custom) continue;
        SCOPED_TRACE(f.json);
        // Only one run is stored, so the channel number alone picks out a single row.
        const store::SqlResult q =
            db->read_only_query(std::string("SELECT ") + f.column +
                                " FROM channels WHERE channel = " + std::to_string(kChannel));
        ASSERT_TRUE(q.ok()) << q.error().message;
        EXPECT_EQ(q->rows.at(0).at(0), channelValues[f.json]);
        if (f.inCsv) {
            EXPECT_EQ(channels[kChannel].at(f.column), csv_text(channelValues[f.json], f.type));
        }
    }
    for (const SummaryField& f : summary_fields()) {
        SCOPED_TRACE(f.json);
        const store::SqlResult q =
            db->read_only_query(std::string("SELECT ") + f.column + " FROM runs");
        ASSERT_TRUE(q.ok()) << q.error().message;
        EXPECT_EQ(q->rows.at(0).at(0), summaryValues[f.json]);
        if (f.inCsv) {
            EXPECT_EQ(runs[0].at(f.column), csv_text(summaryValues[f.json], f.type));
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(RecordFields, EveryRowIsDocumentedAndNamedOnce) {
    std::ifstream in(AMPGAIN_SOURCE_DIR "/docs/json-schema.md");
    std::stringstream doc;
    doc << in.rdbuf();
    std::map<std::string, int> columns;
    for (const ChannelField& f : channel_fields()) {
        // Keeps the part after the dot. Without a dot, find gives npos, and npos + 1 wraps to 0,
        // so the whole name is kept.
        const std::string key = std::string(f.json).substr(std::string(f.json).find('.') + 1);
        // The backticks stop a name from matching as part of a longer one.
        EXPECT_NE(doc.str().find("`" + key + "`"), std::string::npos) << f.json;
        if (f.column != nullptr) {
            EXPECT_EQ(++columns[f.column], 1) << f.column;
        }
    }
    // Channels and runs are separate tables, so a column name may occur once in each.
    columns.clear();
    for (const SummaryField& f : summary_fields()) {
        EXPECT_NE(doc.str().find("`" + std::string(f.json) + "`"), std::string::npos) << f.json;
        EXPECT_EQ(++columns[f.column], 1) << f.column;
    }
}

#ifdef AMPGAIN_REPORT_EXE
TEST(RecordFields, AReportsRecordReadBackIsWrittenAgainByteForByte) {
    const auto dir = store::testing::scratch_dir();
    const std::string gen = AMPGAIN_GEN_EXE, report = AMPGAIN_REPORT_EXE;
    ASSERT_EQ(
        store::testing::run({gen, "--seed", "3", "--frames", "6", "--odd-only", "o_adc.txt"}, dir)
            .status,
        0);
    store::testing::run({report, "9", "20mV_calib-odd", "o_adc.txt"}, dir);
    const std::string text = store::testing::slurp(dir / "gain_korvo9_20mV_calib-odd.json");
    const ParsedRecord p = parse_run_record(text, "odd.json");
    ASSERT_TRUE(p.ok()) << test::message_of(p);
    // Comparing bytes also catches changes in key order, spacing or number format that a
    // comparison of parsed values would miss.
    EXPECT_EQ(run_record_json(p.value()), text);
    // The unpulsed half is kept, marked as not measured.
    EXPECT_EQ(p.value().channels[0].measured, false);
    // The input was generated with --odd-only: channel 0 is even and has no pulse, channel 1 is
    // odd and has one.
    EXPECT_EQ(p.value().channels[1].measured, true);
    std::filesystem::remove_all(dir);
}
#endif

// A number in the CSV export reads back as the same double.
TEST(RecordFields, CsvNumbersReadBackAsTheSameDouble) {
    // Includes fractions with no exact binary form, the smallest subnormal, the largest finite
    // double and both zeros.
    for (const double v : {0.1, 1.0 / 3.0, 8.412345678901234, 2.0 / 3.0 * 1e-300, -2.5e300,
                           4.9406564584124654e-324, 1.7976931348623157e308, 0.0, -0.0}) {
        const std::string text = csv_text(v, FieldType::Number);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // -0.0 equals 0.0, so the comparison above would not notice a lost minus sign.
        EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(v)) << text;
    }
}

}  // namespace
}  // namespace ampgain::record
