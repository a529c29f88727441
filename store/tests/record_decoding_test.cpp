// The record's fast decoder against the tree reader it falls back to: for
// text at JSON's edges both give the same record or the same message, and
// the fast one decides all but what it must leave to the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/run_record.h"
#include "store/tests/sample_record.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

using testing::sample_record_with_optional_parts;

// The edits below search this text for exact pieces such as "framesAnalysed": 50 and
// "schemaVersion": 3, so a change to the sample record or to the newest schema means changing them
// too.
std::string good_text() {
    RunRecord r = sample_record_with_optional_parts("100000", "20mV_calib-odd", 3);
    r.schemaVersion = kNewestSchema;
    return run_record_json(r);
}

// The text with the first `from` after `after` replaced by `to`.
std::string edited(std::string text, const std::string& after, const std::string& from,
                   const std::string& to) {
    // An empty `after` is found at 0, so the search then starts at the beginning. If either piece
    // is missing, `at` is npos: the expectation fails and replace throws, so no case can run on
    // unedited text by mistake.
    const std::size_t at = text.find(from, text.find(after));
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// A depth of 3 gives [[[]]].
std::string deep_array(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// `text` is a std::string because some cases hold raw bytes, a NUL among them, that would end a C
// string.
struct Edge {
    const char* name;
    std::string text;
    bool tree;            // left to the tree reader
    const char* outcome;  // "" read, else the start of the message after "x.json: "
};

std::vector<Edge> edges() {
    const std::string good = good_text();
    // Inserting after this key leaves the old value behind the insertion. To put a good value
    // last, the edit repeats the key: "gain": "x", "gain": old. To put a bad one last, it ends
    // with the key "_", which takes the old value as an unknown field: "gain": 8.5, "gain": "x",
    // "_": old.
    const std::string gain = "\"gain\": ";
    // The integer cases turn on which type can hold the number. 9223372036854775808 is one above
    // the int64 maximum but fits 64 unsigned bits, so it is still an integer, out of range; one
    // below the int64 minimum fits neither and counts as a plain number. 18446744073709551615
    // taken as int64 is -1, hence that message. String cases insert their bytes just inside the
    // opening quote, so the old chip name follows them. The cut number keeps 9 characters: 8 of
    // key, colon and space, and one of the value. The cases 1000 and 5000 deep lie on either side
    // of the fast decoder's nesting limit.
    return {
        {"a good record", good, false, ""},
        // duplicate keys: the last one counts, as the tree has it
        {"a quantity given twice, the good value last",
         edited(good, "\"channels\"", gain, gain + "\"x\", " + gain), true, ""},
        {"a quantity given twice, the bad value last",
         edited(good, "\"channels\"", gain, gain + "8.5, " + gain + "\"x\", \"_\": "), true,
         "channels[0].gain: expected a number or null, found a string"},
        {"the chip given twice", edited(good, "", "\"chip\": ", "\"chip\": \"1\", \"chip\": "),
         true, ""},
        {"a key of the rules given twice, out of order",
         edited(good, "\"flagRules\"", "{", "{\"zz\": 1, \"aa\": [2], \"zz\": 3, "), false, ""},
        {"unknown keys", edited(good, "", "\"chip\": ", "\"x\": {\"y\": [1, {}]}, \"chip\": "),
         false, ""},
        // numbers at the edges of their types
        {"an integer beyond 64 bits",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": 123456789012345678901"),
         true, "framesAnalysed: expected an integer, found a number"},
        {"an integer beyond int64",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": 9223372036854775808"),
         false, "framesAnalysed: integer out of range"},
        {"the smallest int64",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": -9223372036854775808"),
         false, ""},
        {"below the smallest int64",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": -9223372036854775809"),
         true, "framesAnalysed: expected an integer, found a number"},
        {"a schema version beyond int64",
         edited(good, "", "\"schemaVersion\": 3", "\"schemaVersion\": 18446744073709551615"), false,
         "schemaVersion -1 is not one this program reads (1 to 3)"},
        {"minus zero as an integer",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": -0"), false, ""},
        {"an exponent as an integer",
         edited(good, "", "\"framesAnalysed\": 50", "\"framesAnalysed\": 5e1"), false,
         "framesAnalysed: expected an integer, found a number"},
        {"a number overflowing a double",
         edited(good, "\"channels\"", gain, gain + "1e400, \"_\": "), true,
         "not valid JSON (number overflow parsing '1e400')"},
        {"a number underflowing to zero",
         edited(good, "\"channels\"", gain, gain + "1e-400, \"_\": "), false, ""},
        {"a subnormal number", edited(good, "\"channels\"", gain, gain + "5e-324, \"_\": "), false,
         ""},
        // strings
        {"invalid UTF-8", edited(good, "", "\"chip\": \"", "\"chip\": \"\xff"), true,
         "not valid JSON (parse error at line"},
        {"a cut UTF-8 sequence", edited(good, "", "\"chip\": \"", "\"chip\": \"\xc3"), true,
         "not valid JSON (parse error at line"},
        {"an overlong UTF-8 sequence", edited(good, "", "\"chip\": \"", "\"chip\": \"\xc0\xaf"),
         true, "not valid JSON (parse error at line"},
        {"a lone high surrogate", edited(good, "", "\"chip\": \"", "\"chip\": \"\\ud800"), true,
         "not valid JSON (parse error at line"},
        {"a lone low surrogate", edited(good, "", "\"chip\": \"", "\"chip\": \"\\udc00"), true,
         "not valid JSON (parse error at line"},
        {"a surrogate pair and a NUL escape",
         edited(good, "", "\"chip\": \"", "\"chip\": \"\\ud83d\\ude00\\u0000"), false, ""},
        {"a raw control byte", edited(good, "", "\"chip\": \"", "\"chip\": \"\t"), true,
         "not valid JSON (parse error at line"},
        {"an unknown escape", edited(good, "", "\"chip\": \"", "\"chip\": \"\\x"), true,
         "not valid JSON (parse error at line"},
        // truncation and what follows the record
        {"cut in half", good.substr(0, good.size() / 2), true,
         "not valid JSON (parse error at line"},
        {"cut before its last brace", good.substr(0, good.rfind('}')), true,
         "not valid JSON (parse error at line"},
        {"cut inside a number", good.substr(0, good.find("\"gain\": ") + 9), true,
         "not valid JSON (parse error at line"},
        {"empty", "", true, "not valid JSON (parse error at line"},
        {"text after the record", good + "{}", true, "not valid JSON (parse error at line"},
        {"a NUL after the record (the tree takes it as the end)", good + std::string(1, '\0'), true,
         ""},
        {"a byte-order mark", "\xef\xbb\xbf" + good, true, ""},
        // nesting
        {"nested 1000 deep under an unknown key",
         edited(good, "", "\"chip\": ", "\"x\": " + deep_array(1000) + ", \"chip\": "), false, ""},
        {"nested 5000 deep under an unknown key",
         edited(good, "", "\"chip\": ", "\"x\": " + deep_array(5000) + ", \"chip\": "), true, ""},
        {"nested 5000 deep and cut", good.substr(0, 100) + std::string(5000, '['), true,
         "not valid JSON (parse error at line"},
        {"the top level an array", deep_array(3), false, "not a record: the top level is an array"},
    };
}

TEST(RecordDecoding, AtJsonsEdgesTheFastDecoderAgreesWithTheTree) {
    for (const Edge& e : edges()) {
        // Both modes must agree with the tree and also make the same choice of reader.
        for (const ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
            bool readAsTree = false;
            const ParsedRecord fast = parse_run_record(e.text, "x.json", mode, &readAsTree);
            const ParsedRecord tree = parse_run_record_tree(e.text, "x.json", mode);
            // A success has an empty message, so this also fails when one reader accepts a text
            // that the other refuses.
            EXPECT_EQ(test::message_of(fast), test::message_of(tree)) << e.name;
            // The records can be dereferenced only when both reads succeeded.
            if (fast && tree) {
                EXPECT_EQ(*fast, *tree) << e.name;
            }
            // Without this check, a decoder that handed every text to the tree would pass the
            // comparisons above.
            EXPECT_EQ(readAsTree, e.tree) << e.name;
        }
        const ParsedRecord p = parse_run_record(e.text, "x.json");
        // Agreement alone would not show both readers being wrong in the same way, so the result
        // is also held against a fixed outcome. Calling rfind with position 0 tests for a prefix;
        // the end of a parse error, with its line and column, is left open.
        if (std::string(e.outcome).empty())
            EXPECT_TRUE(p.ok()) << e.name << ": " << test::message_of(p);
        else
            EXPECT_EQ(test::message_of(p).rfind(std::string("x.json: ") + e.outcome, 0), 0u)
                << e.name << ": " << test::message_of(p);
    }
}

// The edge cases show that a repeated key is accepted; this pins down which value survives. The
// chip is given as "1" and then as "100000", and the second must be kept.
TEST(RecordDecoding, DuplicateKeysKeepTheLastValue) {
    const std::string good = good_text();
    const ParsedRecord chip =
        parse_run_record(edited(good, "", "\"chip\": ", "\"chip\": \"1\", \"chip\": "), "x.json");
    ASSERT_TRUE(chip.ok()) << test::message_of(chip);
    EXPECT_EQ(chip.value().chip, "100000");
    const ParsedRecord rules = parse_run_record(
        edited(good, "\"flagRules\"", "{", "{\"zz\": 1, \"aa\": [2], \"zz\": 3, "), "x.json");
    // ASSERT, because value() below needs a successful read.
    ASSERT_TRUE(rules.ok()) << test::message_of(rules);
    // Kept as the tree writes it: keys sorted, each once.
    EXPECT_EQ(rules.value().flagRulesJson.rfind("{\"aa\":[2],", 0), 0u)
        << rules.value().flagRulesJson;
    // The closing brace in the pattern matters: zz sorts after the other rule names, so its value
    // 3 must be the last thing in the object. A kept 1, or keys left in their input order, would
    // not match.
    EXPECT_NE(rules.value().flagRulesJson.find("\"zz\":3}"), std::string::npos);
}

}  // namespace
}  // namespace ampgain::store
