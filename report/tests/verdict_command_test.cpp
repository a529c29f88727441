// ampgain-report judging generated runs with planted faults: the verdict line,
// the exit status and the record's verdict, reference and merge fields; and
// the refusals of unusable limits, references and records to merge.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "acceptance/limits.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

namespace fs = std::filesystem;
using test::list_dir;
using test::ProcessResult;
using test::read_file;
using test::run_in;
using test::TempDir;
using test::write_file;

// Part of the record's file name as well as an argument of the programs under test, so json_name()
// and the expected messages that spell out '100000' have to agree with it.
const std::string kChip = "100000";

// Twenty frames under a chosen seed. Tests that need two distinct runs pass different seeds, such
// as 4 and 5 for the two halves or 3 and 8 for a retest.
GenOptions run_options(std::uint64_t seed = 3) {
    GenOptions opt;
    opt.frames = 20;
    opt.seed = seed;
    return opt;
}

// The odd or the even half of the channels pulsed.
GenOptions half_run(bool odd, std::uint64_t seed) {
    GenOptions opt = run_options(seed);
    // The half to be silenced is the opposite of the one asked for: odd = true starts at 0 and
    // zeroes channels 0, 2, ... 30, which leaves 1, 3, ... 31 pulsed.
    for (int ch = odd ? 0 : 1; ch < kNChan; ch += 2)
        opt.gains[ch] = 0.0;
    return opt;
}

// Runs the real programs as child processes inside a scratch folder that belongs to one test.
// Because the working directory is that folder, the options, the record's paths and the error
// messages can all use bare file names, and the tests compare them literally.
class Verdict : public ::testing::Test {
  protected:
    // The copy gets a name of its own so that a record can be seen to name the file given by
    // --limits and not the default one. copy_file throws when it fails, which ends the test before
    // its body runs.
    void SetUp() override { fs::copy_file(AMPGAIN_DEFAULT_LIMITS, dir() / "qa.toml"); }
    fs::path dir() const { return scratch_.path(); }

    // Writes the run `<tag>_adc.txt` and reports it with `options`.
    ProcessResult report(const std::string& tag, const GenOptions& opt,
                         std::vector<std::string> options = {"--limits", "qa.toml"}) {
        // Input and record are named after the tag, so a second call with the same tag replaces
        // both. Tests that need the earlier record must rename it first.
        write_file(dir() / (tag + "_adc.txt"), generate_run_string(opt));
        std::vector<std::string> args = {AMPGAIN_REPORT_EXE};
        args.insert(args.end(), options.begin(), options.end());
        // The options come before the three positional arguments, for example: --limits qa.toml
        // 100000 20mV_calib 20mV_calib_adc.txt.
        args.insert(args.end(), {kChip, tag, tag + "_adc.txt"});
        return run_in(args, dir());
    }
    // Parsing throws on text that is not JSON, so a test that reads a broken record fails here and
    // not in a later comparison.
    nlohmann::json record(const std::string& tag) const {
        return nlohmann::json::parse(read_file(dir() / json_name(tag)));
    }
    // The tag "20mV_calib" gives "gain_korvo100000_20mV_calib.json".
    static std::string json_name(const std::string& tag) {
        return "gain_korvo" + kChip + "_" + tag + ".json";
    }
    // Takes everything from the last "verdict = " to the end of the output, less the final
    // newline. Text printed after the verdict would therefore stay in the result and fail the
    // comparison. The result is empty when no verdict was printed.
    static std::string verdict_line(const ProcessResult& r) {
        const std::size_t at = r.out.rfind("verdict = ");
        return at == std::string::npos ? "" : r.out.substr(at, r.out.size() - at - 1);
    }

    TempDir scratch_;
};

TEST_F(Verdict, GeneratedRunsWithPlantedFaults) {
    const struct {
        const char* what;
        // Changes a fresh set of options, so a fault planted for one case does not carry over to
        // the next.
        std::function<void(GenOptions&)> plant;
        // With --limits given, the exit status tells the verdict: 0 for PASS, 2 for FAIL and 3 for
        // INCOMPLETE.
        int status;
        std::string line;
    } cases[] = {
        {"good chip", [](GenOptions&) {}, 0, "verdict = PASS"},
        {"a low-gain channel", [](GenOptions& o) { o.gains[7] = 5.0; }, 2,
         "verdict = FAIL (1 channel: 7 gain low+far from median)"},
        {"a dead channel", [](GenOptions& o) { o.gains[13] = 0.0; }, 2,
         "verdict = FAIL (1 channel: 13 no pulse)"},
        {"a noisy channel", [](GenOptions& o) { o.channelNoise[21] = 4.0; }, 2,
         "verdict = FAIL (1 channel: 21 noise)"},
        {"all three",
         [](GenOptions& o) {
             // The expected line names the channels in ascending order, with their count in front
             // and one channel's reasons joined by "+".
             o.gains[7] = 5.0;
             o.gains[13] = 0.0;
             o.channelNoise[21] = 4.0;
         },
         2, "verdict = FAIL (3 channels: 7 gain low+far from median, 13 no pulse, 21 noise)"},
        {"a chip 20 % low",
         [](GenOptions& o) {
             // Every gain falls by the same factor, so the channels still agree with one another.
             // The expected line blames the chip's median and lists no channel.
             for (double& g : o.gains)
                 g *= 0.8;
         },
         2, "verdict = FAIL (median gain low)"},
        {"a mistimed channel", [](GenOptions& o) { o.timingOffset[9] = 3; }, 2,
         "verdict = FAIL (1 channel: 9 timing)"},
        {"a nonlinear channel", [](GenOptions& o) { o.nonlinearity[10] = 0.08; }, 2,
         "verdict = FAIL (1 channel: 10 chi2/ndf+nonlinear)"},
        {"a common-mode pick-up", [](GenOptions& o) { o.commonMode = 2.0; }, 2,
         "verdict = FAIL (common-mode noise)"},
        {"the odd run alone", [](GenOptions& o) { o = half_run(true, o.seed); }, 3,
         "verdict = INCOMPLETE (even channels not pulsed: merge with the even run)"},
        {"no frame", [](GenOptions& o) { o.frames = 0; }, 3,
         "verdict = INCOMPLETE (no frame analysed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GenOptions opt = run_options();
        c.plant(opt);
        const ProcessResult r = report("20mV_calib", opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(verdict_line(r), c.line);
        const nlohmann::json j = record("20mV_calib");
        EXPECT_EQ(j["verdict"]["line"], c.line);
        // "verdict = " is 10 characters long, so the word starts at 10. In "verdict = FAIL (1 ..."
        // the next space is at 14, giving 4 characters, "FAIL". "verdict = PASS" has no further
        // space; the count is then huge and substr stops at the end of the string.
        EXPECT_EQ(j["verdict"]["chip"], c.line.substr(10, c.line.find(' ', 10) - 10));
        // The default limits hold the report's flag thresholds: a judged run
        // fails the channels that page 1 lists as needing a look.
        if (j["framesAnalysed"] != 0 && c.status != 3) {
            EXPECT_EQ(j["verdict"]["badChannels"], j["summary"]["flaggedChannels"]);
            // The expectation follows the planted value: the flag must be up where opt.commonMode
            // is above 0, as in the pick-up case with 2.0.
            EXPECT_EQ(j["summary"]["commonModeNoiseHigh"], opt.commonMode > 0.0);
        }
    }
}

TEST_F(Verdict, RecordTracesTheVerdictToItsLimits) {
    GenOptions opt = run_options();
    opt.gains[13] = 0.0;
    opt.gains[7] = 5.0;
    // An assertion, since the checks below would otherwise read a record that does not belong to
    // the planted faults.
    ASSERT_EQ(report("20mV_calib", opt).status, 2);
    const nlohmann::json j = record("20mV_calib");
    EXPECT_EQ(j["limits"]["path"], "qa.toml");
    EXPECT_EQ(j["limits"]["schema"], 1);
    EXPECT_EQ(j["limits"]["hash"]["algorithm"], "XXH3-128");
    // The hash is worked out again from the bytes of the limits file, which ties the record to the
    // file's content and not just to its name.
    EXPECT_EQ(j["limits"]["hash"]["value"], xxh3_128_hex(read_file(dir() / "qa.toml")));
    // The faults were planted as 13, then 7; the record must list them in ascending order.
    EXPECT_EQ(j["verdict"]["badChannels"], nlohmann::json::array({7, 13}));
    // Reasons at this level concern the chip as a whole. Both faults belong to single channels, so
    // the list is empty, but it is still an array and not null.
    EXPECT_EQ(j["verdict"]["reasons"], nlohmann::json::array());
    EXPECT_EQ(j["channels"][7]["verdict"]["pass"], false);
    // The same two reasons that the verdict line joins as "gain low+far from median".
    EXPECT_EQ(j["channels"][7]["verdict"]["reasons"],
              nlohmann::json::array({"gain low", "far from median"}));
    EXPECT_EQ(j["channels"][8]["verdict"]["pass"], true);
    EXPECT_EQ(j["channels"][8]["verdict"]["reasons"], nlohmann::json::array());
    // The keys must be present with a null value: a const json object may not be indexed with a
    // key it lacks.
    EXPECT_TRUE(j["reference"].is_null());
    EXPECT_TRUE(j["merged"].is_null());
    EXPECT_TRUE(j["channels"][8]["source"].is_null());
}

TEST_F(Verdict, WithoutLimitsAFailingChipStillExitsZero) {
    GenOptions opt = run_options();
    opt.gains[13] = 0.0;
    // The explicit empty list replaces the default argument, so no --limits reaches the program.
    // The same dead channel gives status 2 when limits are named.
    const ProcessResult r = report("20mV_calib", opt, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(verdict_line(r), "verdict = FAIL (1 channel: 13 no pulse)");
    // The shipped default file judged it.
    const std::string path = record("20mV_calib")["limits"]["path"];
    EXPECT_EQ(fs::path(path).filename(), "limits.toml");
    EXPECT_EQ(read_file(path), read_file(AMPGAIN_DEFAULT_LIMITS));
}

TEST_F(Verdict, OddAndEvenRunsMergeIntoOneVerdict) {
    GenOptions even = half_run(false, 4);
    // Gain 0 on a channel of the pulsed half, so it counts as a fault and not as a channel left
    // out on purpose.
    even.gains[6] = 0.0;  // dead in the run that pulses it
    // The missing odd half alone would give 3, as it does further down. A failure among the pulsed
    // channels outranks it and gives 2.
    ASSERT_EQ(report("20mV_calib-even", even).status, 2);
    GenOptions odd = half_run(true, 5);
    // The odd run shows a pulse on channel 4 as well: it is still judged from
    // the even run, the one that pulses its half.
    odd.gains[4] = 9.0;
    const ProcessResult r = report(
        "20mV_calib-odd", odd, {"--limits", "qa.toml", "--merge", json_name("20mV_calib-even")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(verdict_line(r), "verdict = FAIL (1 channel: 6 no pulse)");
    const nlohmann::json j = record("20mV_calib-odd");
    // The run being reported comes first and the merged one second, whichever half they hold.
    EXPECT_EQ(j["merged"]["adcFiles"],
              nlohmann::json::array({"20mV_calib-odd_adc.txt", "20mV_calib-even_adc.txt"}));
    EXPECT_EQ(j["merged"]["record"]["path"], json_name("20mV_calib-even"));
    for (int ch = 0; ch < kNChan; ++ch) {
        EXPECT_EQ(j["channels"][ch]["source"],
                  ch % 2 ? "20mV_calib-odd_adc.txt" : "20mV_calib-even_adc.txt")
            << ch;
    }
    // With channel 6 alive the pair passes, in either order.
    even.gains[6] = 8.3;
    // Reporting the even run again replaces its record under the same name, so the merge below
    // reads the repaired channel 6.
    ASSERT_EQ(report("20mV_calib-even", even).status, 3);
    EXPECT_EQ(report("20mV_calib-odd", odd,
                     {"--limits", "qa.toml", "--merge", json_name("20mV_calib-even")})
                  .status,
              0);
    // No --limits here, so a FAIL would exit with 0 as well; the verdict line is what proves the
    // PASS. The odd record merged in was itself written by a merge.
    const ProcessResult swapped =
        report("20mV_calib-even", even, {"--merge", json_name("20mV_calib-odd")});
    EXPECT_EQ(swapped.status, 0) << swapped.out;
    EXPECT_EQ(verdict_line(swapped), "verdict = PASS");
}

TEST_F(Verdict, ReferenceWithAChangedChannel) {
    ASSERT_EQ(report("20mV_calib", run_options(3)).status, 0);
    // The retest below uses the same tag and would overwrite this record, which has to survive as
    // its reference.
    fs::rename(dir() / json_name("20mV_calib"), dir() / "first.json");
    // The gain log comes from the other program, run on the same ADC file, so the three references
    // describe one measurement.
    ASSERT_EQ(run_in({AMPGAIN_EXE, kChip, "20mV_calib", "20mV_calib_adc.txt"}, dir()).status, 0);
    const std::string log = "gain_korvo" + kChip + "_20mV_calib.log";
    fs::rename(dir() / log, dir() / ("first-" + log));
    fs::create_directory(dir() / "first");
    // The log ends up in a folder of its own with its file name unchanged.
    fs::rename(dir() / ("first-" + log), dir() / "first" / log);
    // The same record as a schema-1 one: no version, no run, no health.
    nlohmann::json v1 = nlohmann::json::parse(read_file(dir() / "first.json"));
    for (const char* key : {"schemaVersion", "run", "limits", "verdict", "reference", "merged"})
        v1.erase(key);
    // The loop variable is a non-const reference, so the erasures change v1 itself.
    for (nlohmann::json& c : v1["channels"]) {
        for (const char* key : {"noiseAdc", "noiseMv", "encElectrons", "inlPercent", "peakTimeMean",
                                "chi2PerNdf", "verdict", "reference", "source"})
            c.erase(key);
    }
    write_file(dir() / "first-v1.json", v1.dump());

    GenOptions retest = run_options(8);  // another run of the same chip
    // Large enough to break both comparison rules, yet the channel passes the absolute ones: the
    // expected line has neither "gain low" nor "far from median".
    retest.gains[5] *= 1.08;
    // The elements of a braced list in a range-for must share one type, hence the explicit
    // std::string around the two literals.
    for (const std::string& ref :
         {std::string("first.json"), std::string("first-v1.json"), "first/" + log}) {
        SCOPED_TRACE(ref);
        const ProcessResult r =
            report("20mV_calib", retest, {"--limits", "qa.toml", "--reference", ref});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(verdict_line(r), "verdict = FAIL (1 channel: 5 gain change+gain pull)");
        const nlohmann::json j = record("20mV_calib");
        EXPECT_EQ(j["reference"]["path"], ref);
        EXPECT_EQ(j["reference"]["kind"], ref.ends_with(".json") ? "json" : "gainLog");
        EXPECT_EQ(j["reference"]["chip"], kChip);
        const nlohmann::json& c5 = j["channels"][5]["reference"];
        // Planted as 8 %; the margin of 0.5 covers the scatter between two runs with different
        // seeds.
        EXPECT_NEAR(c5["changePercent"].get<double>(), 8.0, 0.5);
        EXPECT_GT(c5["pull"].get<double>(), 20.0);
        // The unchanged channels agree within their errors.
        EXPECT_LT(std::fabs(j["channels"][6]["reference"]["pull"].get<double>()), 3.0);
    }
}

TEST_F(Verdict, UnusableInputsAreRefusedAndNothingIsWritten) {
    write_file(dir() / "bad.toml",
               "schema = 1\n[tpc.channel]\n\n\n\n\n\n\n\n\n\n"
               "gain_mv_per_fc = 9\n");
    GenOptions other = run_options();
    // The tag contains "4mV", which selects Oxel in choose_config(), so the generated data must
    // use that configuration too.
    ASSERT_EQ(report("4mV_calib",
                     [] {
                         GenOptions o = run_options();
                         o.config = kOxel;
                         return o;
                     }())
                  .status,
              0);
    const std::string oxel = json_name("4mV_calib");
    // The Oxel record with another chip number, and with idetConfig set to 0 (TPC) so that the
    // chip is what the refusals below object to.
    write_file(dir() / "other-chip.json", [&] {
        nlohmann::json j = record("4mV_calib");
        j["chip"] = "100001";
        j["idetConfig"] = 0;
        return j.dump();
    }());
    write_file(dir() / "not-a-record.json", "{\"program\": \"something else\"}");
    const struct {
        std::vector<std::string> options;
        // The whole error output, compared exactly: one line and nothing else.
        std::string err;
    } cases[] = {
        {{"--limits", "bad.toml"},
         "ampgain-report: bad.toml:12: 'gain_mv_per_fc': expected [low, high]\n"},
        {{"--limits", "missing.toml"},
         "ampgain-report: cannot read limits file 'missing.toml': No such file or directory\n"},
        {{"--reference", "missing.json"},
         "ampgain-report: cannot read reference 'missing.json': No such file or directory\n"},
        {{"--reference", "."}, "ampgain-report: cannot read reference '.': Is a directory\n"},
        {{"--merge", "."}, "ampgain-report: cannot read record '.': Is a directory\n"},
        {{"--reference", "not-a-record.json"},
         "ampgain-report: reference 'not-a-record.json': not a JSON record of ampgain-report\n"},
        {{"--reference", "other-chip.json"},
         "ampgain-report: reference 'other-chip.json' is of chip '100001', not '100000' "
         "(--reference-any-chip accepts it)\n"},
        {{"--reference", oxel},
         "ampgain-report: reference '" + oxel +
             "' is of configuration Oxel, not TPC (--reference-any-chip accepts it)\n"},
        {{"--merge", "other-chip.json"},
         "ampgain-report: record to merge 'other-chip.json' is of chip '100001', not '100000'\n"},
        {{"--merge", oxel},
         "ampgain-report: record to merge '" + oxel + "' is of configuration Oxel, not TPC\n"},
        {{"--merge", "not-a-record.json"},
         "ampgain-report: record 'not-a-record.json': not a JSON record of ampgain-report\n"},
    };
    // Taken after the prepared inputs exist, so a later difference comes from the runs in the
    // loop.
    const std::vector<std::string> before = list_dir(dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ProcessResult r = report("20mV_calib", other, c.options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> now = list_dir(dir());
        // report() writes the ADC file itself before it starts the program. That file is taken out
        // of the listing; anything else new is a failure.
        now.erase(std::remove(now.begin(), now.end(), "20mV_calib_adc.txt"), now.end());
        EXPECT_EQ(now, before);
    }
    // Another chip's reference is compared when asked for.
    const ProcessResult r =
        report("20mV_calib", other, {"--reference", "other-chip.json", "--reference-any-chip"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = record("20mV_calib");
    // The record keeps the reference's own chip number, so the comparison across chips stays
    // visible.
    EXPECT_EQ(j["reference"]["chip"], "100001");
    EXPECT_TRUE(j["channels"][0]["reference"]["changePercent"].is_number());
}

}  // namespace
}  // namespace ampgain::report
