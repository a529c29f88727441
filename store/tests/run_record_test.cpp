#include "record/run_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

using nlohmann::ordered_json;
using testing::sample_record;
using testing::sample_record_with_optional_parts;

std::string sample_text() {
    return run_record_json(sample_record("100000", "20mV_calib", 1));
}

TEST(RunRecord, ReadsBackEqualInTheNewestSchema) {
    RunRecord r = sample_record_with_optional_parts("100000", "20mV_calib-odd", 3);
    r.schemaVersion = kNewestSchema;
    const std::string text = run_record_json(r);
    const ParsedRecord p = parse_run_record(text, "a.json");
    ASSERT_TRUE(p.ok()) << test::message_of(p);
    EXPECT_EQ(p.value().recordHash, content_hash(text));
    RunRecord back = p.value();
    back.recordHash.clear();
    EXPECT_EQ(back, r);
}

TEST(RunRecord, ContentHashIsXxh3Of128Bits) {
    EXPECT_EQ(content_hash(""), "99aa06d3014798d86001c324468d497f");
    EXPECT_NE(content_hash("a"), content_hash("b"));
}

// Each case edits a good record; the record must be refused with the reason.
struct BadRecord {
    const char* name;
    void (*edit)(ordered_json&);
    const char* reason;
};

const BadRecord kBadRecords[] = {
    {"gain as a string", [](ordered_json& j) { j["channels"][0]["gain"] = "NaN"; },
     "channels[0].gain: expected a number or null, found a string"},
    {"frames as a string", [](ordered_json& j) { j["framesAnalysed"] = "50"; },
     "framesAnalysed: expected an integer, found a string"},
    {"integer given as a fraction", [](ordered_json& j) { j["channels"][4]["ndf"] = 11.5; },
     "channels[4].ndf: expected an integer or null, found a number"},
    {"a missing channel", [](ordered_json& j) { j["channels"].erase(31); },
     "channels: 31 channels, 32 expected"},
    {"33 channels",
     [](ordered_json& j) {
         ordered_json extra = j["channels"][31];
         extra["channel"] = 32;
         j["channels"].push_back(extra);
     },
     "channels: 33 channels, 32 expected"},
    {"a channel twice", [](ordered_json& j) { j["channels"][4]["channel"] = 3; },
     "channels[4].channel: channel 3 where 4 belongs"},
    {"a missing quantity", [](ordered_json& j) { j["channels"][7].erase("noiseMv"); },
     "channels[7].noiseMv: missing"},
    {"no run block", [](ordered_json& j) { j.erase("run"); }, "run: missing"},
    {"newer schema", [](ordered_json& j) { j["schemaVersion"] = 4; },
     "schemaVersion 4 is not one this program reads (1 to 3)"},
    {"schema as text", [](ordered_json& j) { j["schemaVersion"] = "2"; },
     "schemaVersion: expected an integer, found a string"},
    {"another program", [](ordered_json& j) { j["program"] = "other"; },
     "program: 'other' is not ampgain-report"},
    {"unknown verdict", [](ordered_json& j) { j["verdict"]["chip"] = "MAYBE"; },
     "verdict.chip: 'MAYBE' is not PASS, FAIL or INCOMPLETE"},
    {"bad channel out of range", [](ordered_json& j) { j["verdict"]["badChannels"] = {40}; },
     "verdict.badChannels[0]: channel 40 is not 0-31"},
    {"short hash", [](ordered_json& j) { j["run"]["hash"]["value"] = "abc"; },
     "run.hash.value: not 32 hex digits"},
    {"bad run time", [](ordered_json& j) { j["run"]["time"] = "2026-01-01 10:00"; },
     "run.time: '2026-01-01 10:00' is not YYYY-MM-DDThh:mm:ssZ"},
    {"points not an array", [](ordered_json& j) { j["channels"][1]["points"] = 3; },
     "channels[1].points: expected an array, found a number"},
    {"flag not a string", [](ordered_json& j) { j["channels"][5]["flags"] = {1}; },
     "channels[5].flags[0]: expected a string, found a number"},
    {"fit range of one value", [](ordered_json& j) { j["fitRange"] = {1}; },
     "fitRange: 1 values, 2 expected"},
    {"top level array", [](ordered_json& j) { j = ordered_json::array(); },
     "not a record: the top level is an array"},
};

TEST(RunRecord, RefusesWithTheReason) {
    const ordered_json good = ordered_json::parse(sample_text());
    for (const BadRecord& c : kBadRecords) {
        ordered_json j = good;
        c.edit(j);
        const ParsedRecord p = parse_run_record(j.dump(1), "runs/x.json");
        EXPECT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(test::message_of(p), std::string("runs/x.json: ") + c.reason) << c.name;
    }
}

TEST(RunRecord, RefusesTextThatIsNotJson) {
    std::string text = sample_text();
    const std::string key = "\"medianGain\": ";
    const auto at = text.find(key) + key.size();
    std::string nan = text;
    nan.replace(at, text.find(',', at) - at, "NaN");
    std::string huge = text;
    huge.replace(at, text.find(',', at) - at, "1e999");
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {nan, "not valid JSON (parse error at line"},
        {text.substr(0, text.size() / 2), "not valid JSON (parse error at line"},
        {"", "not valid JSON"},
        {huge, "not valid JSON (number overflow parsing '1e999')"},
    };
    for (const auto& c : cases) {
        const ParsedRecord p = parse_run_record(c.text, "x.json");
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(test::message_of(p).rfind(std::string("x.json: ") + c.reason, 0), 0u)
            << test::message_of(p);
    }
}

TEST(RunRecord, RefusesTooLargeRecords) {
    const std::string text = sample_text() + std::string(kMaxRecordBytes, ' ');
    const ParsedRecord p = parse_run_record(text, "big.json");
    EXPECT_EQ(test::message_of(p).rfind("big.json: too large for a record", 0), 0u)
        << test::message_of(p);

    // A 100 MB file is refused from its size, without reading it.
    const auto dir = testing::scratch_dir();
    const auto path = dir / "huge.json";
    testing::spit(path, "{");
    std::filesystem::resize_file(path, 100u << 20);
    const ParsedRecord f = read_run_record(path.string());
    EXPECT_EQ(test::message_of(f),
              path.string() + ": too large for a record (104857600 bytes, at most 8388608)");
    EXPECT_EQ(test::message_of(read_run_record((dir / "none.json").string()))
                  .rfind((dir / "none.json").string() + ": cannot read: ", 0),
              0u);
    std::filesystem::remove_all(dir);
}

TEST(RunRecord, SchemaOneWithoutTheNewerKeys) {
    ordered_json j = ordered_json::parse(sample_text());
    for (const char* key : {"schemaVersion", "run", "limits", "verdict", "reference", "merged"})
        j.erase(key);
    for (auto& c : j["channels"]) {
        for (const char* key :
             {"gainErrorAmplitudeOnly", "chi2PerNdf", "pedestalAdc", "pedestalMv", "noiseAdc",
              "noiseMv", "pedestalDriftAdc", "encElectrons", "inlPercent", "peakTimeMean",
              "peakTimeRms", "verdict", "reference", "source"})
            c.erase(key);
        for (auto& p : c["points"])
            for (const char* key : {"step", "measured", "residualMv", "pull"})
                p.erase(key);
    }
    const ParsedRecord p = parse_run_record(j.dump(), "v1.json");
    ASSERT_TRUE(p.ok()) << test::message_of(p);
    EXPECT_EQ(p.value().schemaVersion, 1);
    EXPECT_EQ(p.value().verdict, "");
    EXPECT_FALSE(p.value().adcHash);
    EXPECT_FALSE(p.value().channels[3].pass);
    // chi2/ndf, which schema 1 leaves out, follows from chi2 and ndf.
    EXPECT_DOUBLE_EQ(*p.value().channels[3].chi2PerNdf, 14.5 / 11);

    // The same keys in a schema-2 record are required.
    j["schemaVersion"] = 2;
    EXPECT_EQ(test::message_of(parse_run_record(j.dump(), "v1.json")), "v1.json: run: missing");
}

#ifdef AMPGAIN_REPORT_EXE
// Today's ampgain-report output reads, and its numbers are the gain log's.
TEST(RunRecord, ReadsTheReportsOwnRecord) {
    const auto dir = testing::scratch_dir();
    ASSERT_EQ(
        testing::run({AMPGAIN_GEN_EXE, "--seed", "4", "--frames", "5", "run_adc.txt"}, dir).status,
        0);
    for (const char* exe : {AMPGAIN_REPORT_EXE, AMPGAIN_EXE}) {
        const auto ran = testing::run({exe, "100000", "20mV_calib", "run_adc.txt"}, dir);
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    const ParsedRecord p = read_run_record((dir / "gain_korvo100000_20mV_calib.json").string());
    ASSERT_TRUE(p.ok()) << test::message_of(p);
    EXPECT_EQ(p.value().chip, "100000");
    EXPECT_EQ(p.value().tag, "20mV_calib");
    EXPECT_EQ(p.value().framesAnalysed, 5);
    const std::string log = testing::slurp(dir / "gain_korvo100000_20mV_calib.log");
    for (const ChannelRecord& c : p.value().channels) {
        ASSERT_TRUE(c.gain && c.gainLogRecord) << c.channel;
        EXPECT_NE(log.find(*c.gainLogRecord), std::string::npos) << c.channel;
        char gain[32];
        std::snprintf(gain, sizeof gain, "%.2f", *c.gain);
        EXPECT_NE(c.gainLogRecord->find(gain), std::string::npos) << c.channel;
    }
    std::filesystem::remove_all(dir);
}

// The report's odd+even merge and reference comparison read too: the links
// and the channels' sources come through.
TEST(RunRecord, ReadsTheReportsMergedAndComparedRecords) {
    const auto dir = testing::scratch_dir();
    const std::string gen = AMPGAIN_GEN_EXE;
    ASSERT_EQ(testing::run({gen, "--seed", "1", "--frames", "5", "--odd-only", "odd_adc.txt"}, dir)
                  .status,
              0);
    ASSERT_EQ(testing::run({gen, "--seed", "2", "--frames", "5", "even_adc.txt"}, dir).status, 0);
    const std::string report = AMPGAIN_REPORT_EXE;
    testing::run({report, "7", "20mV_calib-odd", "odd_adc.txt"}, dir);
    const auto odd = testing::run({report, "7", "20mV_calib-even", "even_adc.txt", "--merge",
                                   "gain_korvo7_20mV_calib-odd.json", "--reference",
                                   "gain_korvo7_20mV_calib-odd.json", "--reference-any-chip"},
                                  dir);
    ASSERT_NE(odd.status, 1) << odd.err;
    const ParsedRecord p = read_run_record((dir / "gain_korvo7_20mV_calib-even.json").string());
    ASSERT_TRUE(p.ok()) << test::message_of(p);
    ASSERT_TRUE(p.value().merged);
    EXPECT_EQ(p.value().merged->adcFiles.size(), 2u);
    EXPECT_EQ(p.value().merged->recordPath, "gain_korvo7_20mV_calib-odd.json");
    ASSERT_TRUE(p.value().reference);
    EXPECT_EQ(p.value().reference->kind, "json");
    EXPECT_TRUE(p.value().adcHash);
    int fromOdd = 0;
    for (const ChannelRecord& c : p.value().channels)
        fromOdd += c.source == std::optional<std::string>("odd_adc.txt");
    EXPECT_GT(fromOdd, 0);
    EXPECT_FALSE(p.value().verdict.empty());
    std::filesystem::remove_all(dir);
}
#endif

TEST(RecordFiles, FilesAsGivenAndFoldersRecursively) {
    const auto dir = testing::scratch_dir();
    testing::spit(dir / "b" / "z.json", "{}");
    testing::spit(dir / "b" / "deep" / "a.json", "{}");
    testing::spit(dir / "b" / "notes.txt", "");
    testing::spit(dir / "a.json", "{}");
    testing::spit(dir / "given.txt", "");
    const RecordFiles f = list_record_files(
        {(dir / "b").string(), (dir / "given.txt").string(), (dir / "missing").string()});
    const std::vector<std::string> files = {(dir / "b" / "deep" / "a.json").string(),
                                            (dir / "b" / "z.json").string(),
                                            (dir / "given.txt").string()};
    EXPECT_EQ(f.files, files);
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0], (dir / "missing").string() + ": no such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ampgain::store
