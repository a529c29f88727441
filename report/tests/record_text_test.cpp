// The record's text is nlohmann-json's own two-space print of it, byte for
// byte: whatever it holds (text that needs escaping or is not UTF-8, numbers
// that are not finite, empty lists, the optional parts), reading the text and
// printing it again gives the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "record/run_record.h"
#include "store/tests/sample_record.h"

namespace ampgain::record {
namespace {

using ojson = nlohmann::ordered_json;

// Prints a record, parses the text with nlohmann-json, prints it again and expects the same bytes,
// for a plain, a crowded and a nearly empty record. Key order counts in that comparison, so the
// parsing uses ordered_json, which keeps keys as they came. The reprint replaces invalid UTF-8
// instead of throwing and ends with one newline, as the record's text does.
std::string printed_again(const std::string& text) {
    return ojson::parse(text).dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

TEST(RecordText, IsNlohmannJsonsOwnPrint) {
    RunRecord plain = store::testing::sample_record("100001", "20mV_calib-odd", 7);

    RunRecord full = plain;
    full.chip = "qu\"ote\\back\x01\x1f\x7f";
    full.tag = "tab\there\nnew\rline\b\f";
    full.adcFile = "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80";
    full.gainLog = "bad \xff\xfe utf-8 \xc3";
    full.verdictReasons = {"", "a \"reason\"", "\x80"};
    full.badChannels = {3, 31};
    // NaN and infinity have no JSON form and must come out as null, while -0.0 and the very small
    // and very large values must survive as numbers.
    full.summary.medianGain = std::numeric_limits<double>::quiet_NaN();
    full.summary.minGain = std::numeric_limits<double>::infinity();
    full.summary.maxGain = -0.0;
    full.summary.medianPedestalAdc = 1e-300;
    full.summary.medianNoiseAdc = 1.7976931348623157e308;
    full.channels[4].gainNotDetermined = "no \x02 pulse";
    full.channels[4].points.clear();
    full.channels[5].reference = ChannelReference{8.1, std::nullopt, -1.5, 0.25};
    full.channels[6].saturatedSteps = {{2, 54.1, 900.5, std::nullopt}};
    full.limits = LimitsRecord{"/cuts/limits \xe2\x9c\x93.toml", 1, {"XXH3-128", "ab"}};
    full.reference = ReferenceRecord{"/ref.json", "", "t", "record", {"XXH3-128", "cd"}};
    full.merged = MergedRecord{
        {"a.txt", "b \x01.txt"}, {{"XXH3-128", "ef"}, {}}, "/other.json", {"XXH3-128", "01"}};
    // The keys stand as b, a, z, s on purpose: sorting them would change the bytes.
    full.flagRulesJson = R"({"b":[1,2.5,-3,{"c":null}],"a":{},"z":[],"s":"\u0001"})";

    // All defaults except a merged part that is present but holds nothing.
    RunRecord empty;
    empty.merged = MergedRecord{};

    for (const RunRecord* r : {&plain, &full, &empty}) {
        const std::string text = run_record_json(*r);
        EXPECT_EQ(text, printed_again(text));
    }
    const ojson j = ojson::parse(run_record_json(full));
    EXPECT_TRUE(j["summary"]["medianGain"].is_null());
    EXPECT_TRUE(j["summary"]["minGain"].is_null());
    EXPECT_EQ(j["chip"], "qu\"ote\\back\x01\x1f\x7f");
    // Each invalid byte becomes its own U+FFFD: one for FF, one for FE and one for the C3 that
    // lacks its second byte.
    EXPECT_EQ(j["gainLog"], "bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xef\xbf\xbd");
    EXPECT_EQ(j["summary"]["medianNoiseAdc"].get<double>(), 1.7976931348623157e308);
    EXPECT_EQ(j["merged"]["hashes"][1], nullptr);
}

}  // namespace
}  // namespace ampgain::record
