// The record that ampgain-report writes against its documentation,
// docs/json-schema.md: every key it writes is documented with the type it
// has, every documented key of the top level and of a channel is written, and
// the pandas recipe of the page loads the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record/run_record.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

using json = nlohmann::json;

// What the documentation allows for one key. With empty types no value is accepted; with empty
// parts the inner keys are not checked.
struct Row {
    std::set<std::string> types;  // "integer", "number", "string", "boolean", ...
    std::set<std::string> parts;  // the keys the meaning names, for objects
    bool objectElements = false;  // an array of objects
};

// Every `name` in a cell: a backquoted identifier (letters and digits, a
// letter first).
std::vector<std::string> quoted_names(const std::string& cell) {
    std::vector<std::string> names;
    std::size_t open = cell.find('`');
    while (open != std::string::npos) {
        const std::size_t close = cell.find('`', open + 1);
        // A backquote without a partner ends the search.
        if (close == std::string::npos) break;
        const std::string word = cell.substr(open + 1, close - open - 1);
        const bool identifier =
            !word.empty() && std::isalpha(static_cast<unsigned char>(word[0])) &&
            std::all_of(word.begin(), word.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        if (identifier) {
            names.push_back(word);
            open = cell.find('`', close + 1);
        } else {
            // The closing quote is tried again as an opening one, so the search finds its way back
            // into step. In "`a-b` or `gain`" it rejects "a-b", then " or ", and then finds
            // "gain".
            open = close;
        }
    }
    return names;
}

// The rows of the table under the heading `section`: key -> row.
std::map<std::string, Row> table(const std::string& doc, const std::string& section) {
    std::map<std::string, Row> rows;
    // If the heading is missing, find gives npos and substr throws std::out_of_range, so the test
    // fails instead of working with an empty table.
    std::istringstream in(doc.substr(doc.find("## " + section)));
    std::string line;
    std::getline(in, line);
    bool started = false;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) {
            // Text between the heading and the table is skipped; the first line after the table
            // that is not a row ends it, so one table is read per section.
            if (started) break;
            continue;
        }
        started = true;
        // Cells split at unescaped '|'.
        std::vector<std::string> cells;
        std::string cell;
        // Starts behind the leading '|'. A cell is stored when its closing '|' is met, so text
        // after the last one is dropped.
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        // The title row and the dashes under it have no backquoted name in the first cell, which
        // is how they are told from key rows.
        if (cells.size() < 3 || cells[0].find('`') == std::string::npos) continue;
        Row row;
        const std::string type = cells[1];
        for (const char* t :
             {"integer", "number", "string", "boolean", "object", "array", "null"}) {
            // A search within the cell, so "number or null" allows both types.
            if (type.find(t) != std::string::npos) row.types.insert(t);
        }
        // A pair written this way is an array in JSON, even if the cell does not use that word.
        if (type.find("[number, number]") != std::string::npos) row.types.insert("array");
        row.objectElements = type.find("objects") != std::string::npos;
        for (const std::string& part : quoted_names(cells[2]))
            row.parts.insert(part);
        // A first cell may name several keys; they share the row.
        for (const std::string& key : quoted_names(cells[0]))
            rows[key] = row;
    }
    return rows;
}

std::string type_of(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    // Must come before is_number, which is true for integers as well.
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_object()) return "object";
    return "array";
}

bool type_allowed(const Row& row, const json& v) {
    const std::string t = type_of(v);
    // An integer is a number; a whole number may be written as either.
    if (t == "integer" && row.types.count("number")) return true;
    // The exception above works one way only: 3 passes for "number", but 3.0 does not pass for
    // "integer".
    return row.types.count(t) > 0;
}

// Keys of `object` (and of the objects of an array) that `row` does not name.
void expect_parts_documented(const Row& row, const json& v, const std::string& at) {
    // Compares names one level down; the types of the inner values are not looked at.
    const auto check = [&](const json& o) {
        for (auto it = o.begin(); it != o.end(); ++it) {
            EXPECT_TRUE(row.parts.count(it.key())) << at << "." << it.key() << " not documented";
        }
    };
    if (v.is_object()) check(v);
    if (v.is_array() && row.objectElements) {
        for (const json& e : v) {
            if (e.is_object()) check(e);
        }
    }
}

// Compares in both directions: first each written key against the table, then each table key
// against the object.
void expect_matches(const std::map<std::string, Row>& rows, const json& object,
                    const std::string& at) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string where = at + it.key();
        const auto row = rows.find(it.key());
        if (row == rows.end()) {
            ADD_FAILURE() << where << " is written but not documented";
            // Goes on with the next key, so one run lists all undocumented keys and row is never
            // used when nothing was found.
            continue;
        }
        EXPECT_TRUE(type_allowed(row->second, it.value()))
            << where << " is " << type_of(it.value());
        // The meaning of a plain value may mention other keys in backquotes. Those are not parts
        // of it, so only objects and arrays of objects are checked further.
        if (!row->second.parts.empty() &&
            (row->second.types.count("object") || row->second.objectElements)) {
            expect_parts_documented(row->second, it.value(), where);
        }
    }
    for (const auto& entry : rows) {
        const std::string& key = entry.first;
        // A null value counts as written: a key without a result must be present as null, not left
        // out.
        EXPECT_TRUE(object.contains(key)) << at << key << " is documented but not written";
    }
}

// Runs the real program in a temporary directory and gives the tests its parsed record and the
// text of the documentation page.
class JsonSchema : public ::testing::Test {
  protected:
    std::string doc() const {
        // A file that cannot be opened gives an empty text, on which the heading and recipe
        // searches below fail.
        std::ifstream in(std::string(AMPGAIN_SOURCE_DIR) + "/docs/json-schema.md");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Calls with the same tag use the same file names, so the record is returned parsed before the
    // next run replaces it.
    json record(const GenOptions& opt, const std::string& tag = "20mV_calib") {
        test::write_file(dir_.path() / "run_adc.txt", generate_run_string(opt));
        const auto r =
            test::run_in({AMPGAIN_REPORT_EXE, "100000", tag, "run_adc.txt"}, dir_.path());
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_LE(r.status, 3) << r.err;  // 2 and 3: a judged FAIL or INCOMPLETE
        return json::parse(test::read_file(dir_.path() / ("gain_korvo100000_" + tag + ".json")));
    }
    test::TempDir dir_;
};

TEST_F(JsonSchema, TheRecordIsTheDocumentedOne) {
    const std::string text = doc();
    const auto top = table(text, "Top level");
    const auto channel = table(text, "Per channel");
    // Stops early if the table was barely read, which would otherwise show up as a long list of
    // undocumented keys.
    ASSERT_GT(top.size(), 15u);
    ASSERT_GT(channel.size(), 20u);
    GenOptions troubled;
    troubled.frames = 6;
    troubled.gains[3] = 30.0;   // saturating
    troubled.gains[7] = 600.0;  // all saturated
    GenOptions none;
    none.frames = 0;
    GenOptions oddOxel;
    oddOxel.frames = 3;
    oddOxel.oddOnly = true;
    // This shapes only the generated data. The program is told no more than chip, tag and file
    // name, so the run gets a matching tag below.
    oddOxel.config = kOxel;
    // Between them the runs leave different keys null or empty, and each record must still carry
    // every documented key.
    const std::pair<const char*, json> records[] = {
        {"troubled TPC", record(troubled)},
        {"no frame", record(none)},
        {"odd channels, Oxel", record(oddOxel, "4mV_calib-odd")},
    };
    for (const auto& [what, j] : records) {
        SCOPED_TRACE(what);
        EXPECT_EQ(j["schemaVersion"], ::ampgain::record::kNewestSchema);
        expect_matches(top, j, "");
        ASSERT_EQ(j["channels"].size(), 32u);
        for (const json& c : j["channels"])
            expect_matches(channel, c,
                           "channels[" + std::to_string(c["channel"].get<int>()) + "].");
    }
}

// The recipe of the page, run as it stands on a record of a generated run.
TEST_F(JsonSchema, ThePandasRecipeLoadsTheRecord) {
    const std::string text = doc();
    const std::size_t begin = text.find("```python\n");
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = text.find("```", begin + 10);
    // The opening fence with its line break is 10 characters long, so the code starts at begin +
    // 10 and is end - begin - 10 characters long.
    test::write_file(dir_.path() / "recipe.py", text.substr(begin + 10, end - begin - 10));
    GenOptions opt;
    opt.frames = 4;
    opt.channelNoise[3] = 8.0;
    // Called for the file it leaves in the directory where the recipe runs; the returned value is
    // not needed.
    record(opt);
    std::string python;
    // The system Python is tried first, since the python3 on the path may be another installation
    // without pandas. The first one that can import it is used.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        if (test::run_in({candidate, "-c", "import pandas"}, dir_.path()).status == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty()) GTEST_SKIP() << "no python3 with pandas (python3-pandas)";
    const auto r = test::run_in({python, "recipe.py"}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // 448 is 32 channels x 14 curve points, and the noisy one is channel 3 from above.
    EXPECT_NE(r.out.find("32 channels, 448 points, 1 noisy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("encElectrons"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ampgain::report
