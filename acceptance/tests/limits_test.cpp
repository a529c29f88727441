// The limits file: every key read into its place, and every mistake refused
// with the file, the line and the key.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "acceptance/limits.h"
#include "base/qa_defaults.h"
#include "tests/support/result.h"

namespace ampgain::acceptance {
namespace {

// Sets all keys of both key tables at once. Within a table the values differ from one another, so
// a row that points to the wrong field shows up as a wrong number and not by luck as the right
// one.
TEST(Limits, EveryKeyIsReadIntoItsPlace) {
    const std::string text = R"(schema = 1
[tpc.channel]
gain_mv_per_fc = [7.5, 10.5]
max_gain_error_mv_per_fc = 0.05
min_pulse_mv = 25
max_chi2_per_ndf = 4.5
max_median_deviation_percent = 15
max_median_deviation_sigmas = 6
min_robust_sigma_percent = 2
max_noise_adc = 3
max_enc_electrons = 900
max_noise_over_median = 1.6
noise_over_median_above_adc = 0.4
max_inl_percent = 0.8
peak_time_samples = [36, 42]
max_peak_time_offset_samples = 1.5
max_gain_change_percent = 4
max_gain_pull = 8
[tpc.chip]
max_bad_channels = 1
median_gain_mv_per_fc = [8.0, 10.0]
max_gain_spread_percent = 7
max_common_mode_noise_adc = 0.8
[oxel.chip]
max_bad_channels = 3
)";
    Limits l;
    // take() yields the error message, or "" once the value is in `l`. ASSERT stops the test here,
    // as the checks below would mean nothing on limits that were not read.
    ASSERT_EQ(test::take(parse_limits(text, "qa.toml"), l), "");
    const ChannelLimits& c = l.config[kTpc].channel;
    // Must be an ASSERT: going through -> on an empty optional is undefined.
    ASSERT_TRUE(c.gainMvPerFc);
    EXPECT_EQ(c.gainMvPerFc->low, 7.5);
    EXPECT_EQ(c.gainMvPerFc->high, 10.5);
    // An empty optional equals no value, so these comparisons also fail when the key was not read
    // at all.
    EXPECT_EQ(c.maxGainErrorMvPerFc, 0.05);
    EXPECT_EQ(c.minPulseMv, 25.0);  // an integer reads as a number
    EXPECT_EQ(c.maxChi2PerNdf, 4.5);
    EXPECT_EQ(c.maxMedianDeviationPercent, 15.0);
    EXPECT_EQ(c.maxMedianDeviationSigmas, 6.0);
    EXPECT_EQ(c.minRobustSigmaPercent, 2.0);
    EXPECT_EQ(c.maxNoiseAdc, 3.0);
    EXPECT_EQ(c.maxEncElectrons, 900.0);
    EXPECT_EQ(c.maxNoiseOverMedian, 1.6);
    EXPECT_EQ(c.noiseOverMedianAboveAdc, 0.4);
    EXPECT_EQ(c.maxInlPercent, 0.8);
    ASSERT_TRUE(c.peakTimeSamples);
    EXPECT_EQ(c.peakTimeSamples->low, 36.0);
    EXPECT_EQ(c.peakTimeSamples->high, 42.0);
    EXPECT_EQ(c.maxPeakTimeOffsetSamples, 1.5);
    EXPECT_EQ(c.maxGainChangePercent, 4.0);
    EXPECT_EQ(c.maxGainPull, 8.0);
    const ChipLimits& chip = l.config[kTpc].chip;
    EXPECT_EQ(chip.maxBadChannels, 1);
    ASSERT_TRUE(chip.medianGainMvPerFc);
    EXPECT_EQ(chip.medianGainMvPerFc->low, 8.0);
    EXPECT_EQ(chip.maxGainSpreadPercent, 7.0);
    EXPECT_EQ(chip.maxCommonModeNoiseAdc, 0.8);
    // Each configuration has its own limits.
    EXPECT_EQ(l.for_config(kOxel).chip.maxBadChannels, 3);
    // The text has no [oxel.channel] table, so the gain window of the TPC must not show up here.
    EXPECT_FALSE(l.for_config(kOxel).channel.gainMvPerFc);
    EXPECT_EQ(l.schema, 1);
    EXPECT_EQ(l.path, "qa.toml");
    // 128 bits are 32 hex digits.
    EXPECT_EQ(l.hash.size(), 32u);
}

// No text at all is valid TOML, so the walk has no key to visit and the defaults of Limits remain.
TEST(Limits, AnEmptyFileSetsNoLimit) {
    Limits l;
    ASSERT_EQ(test::take(parse_limits("", "empty.toml"), l), "");
    for (const int config : {kTpc, kOxel}) {
        const ConfigLimits& c = l.config[config];
        EXPECT_FALSE(c.channel.gainMvPerFc);
        EXPECT_FALSE(c.channel.maxNoiseAdc);
        EXPECT_FALSE(c.channel.minPulseMv);
        EXPECT_FALSE(c.chip.maxBadChannels);
        EXPECT_FALSE(c.chip.medianGainMvPerFc);
    }
    // The schema key may be left out; the version then counts as the supported one.
    EXPECT_EQ(l.schema, kLimitsSchema);
    // The hash is of the bytes: a comment changes it.
    Limits commented;
    // The degree sign is accepted because the line starts with '#'. The name is the same in both
    // calls, so the text alone can make the hashes differ.
    ASSERT_EQ(test::take(parse_limits("# nothing at 20 \u00b0C\n", "empty.toml"), commented), "");
    EXPECT_NE(commented.hash, l.hash);
    // Fixes the algorithm and its written form. If either changed, limits_of_record would no
    // longer match the hashes kept in stored records.
    EXPECT_EQ(l.hash, "99aa06d3014798d86001c324468d497f");  // XXH3-128 of no bytes
}

// Messages are compared whole, so a change of wording in Parser or ascii_for_toml has to be made
// here too.
TEST(Limits, MistakesNameFileLineAndKey) {
    // Two kinds of case depend on the order of the checks. [nan, 7.5] has the right shape and
    // fails in number(), before the ends are compared. The texts with "x" and "max_noise_adc" at
    // top level also hold an unknown key, but the ASCII check runs before toml++ and is what gets
    // reported.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"schema = 1\n\n[tpc.channel]\ngain_mv_per_fc = 8.5\n",
         "qa.toml:4: 'gain_mv_per_fc': expected [low, high]"},
        {"[tpc.channel]\ngain_mv_per_fc = [7.5]\n",
         "qa.toml:2: 'gain_mv_per_fc': expected [low, high]"},
        {"[tpc.channel]\ngain_mv_per_fc = [7.5, \"10\"]\n",
         "qa.toml:2: 'gain_mv_per_fc': expected [low, high]"},
        {"[tpc.channel]\ngain_mv_per_fc = [10.5, 7.5]\n",
         "qa.toml:2: 'gain_mv_per_fc': low end 10.5 is above high end 7.5"},
        {"[oxel.chip]\nmedian_gain_mv_per_fc = [9, 8]\n",
         "qa.toml:2: 'median_gain_mv_per_fc': low end 9 is above high end 8"},
        {"[tpc.channel]\ngain_mv_per_fc = [nan, 7.5]\n",
         "qa.toml:2: 'gain_mv_per_fc': expected a finite number"},
        {"[tpc.channel]\nmax_noise_adc = \"3\"\n", "qa.toml:2: 'max_noise_adc': expected a number"},
        {"[tpc.channel]\nmax_noise_adc = inf\n",
         "qa.toml:2: 'max_noise_adc': expected a finite number"},
        {"[tpc.channel]\nmax_noise_adc = -1\n",
         "qa.toml:2: 'max_noise_adc': expected a number of 0 or more"},
        {"[tpc.chip]\nmax_bad_channels = 1.5\n",
         "qa.toml:2: 'max_bad_channels': expected an integer 0 to 32"},
        {"[tpc.chip]\nmax_bad_channels = 33\n",
         "qa.toml:2: 'max_bad_channels': expected an integer 0 to 32"},
        {"[tpc.chip]\nmax_bad_channels = -1\n",
         "qa.toml:2: 'max_bad_channels': expected an integer 0 to 32"},
        {"[tpc.channel]\n\ngian_mv_per_fc = [1, 2]\n",
         "qa.toml:3: 'gian_mv_per_fc': unknown key in [tpc.channel]"},
        {"[tpc.chip]\nmax_noise_adc = 3\n",
         "qa.toml:2: 'max_noise_adc': unknown key in [tpc.chip]"},
        {"[tpc]\nchanel = {}\n", "qa.toml:2: 'chanel': unknown key in [tpc]"},
        {"[tpc]\nchannel = 3\n", "qa.toml:2: 'channel': expected a table"},
        {"tpc = 3\n", "qa.toml:1: 'tpc': expected a table"},
        {"[TPC.channel]\n", "qa.toml:1: 'TPC': unknown key"},
        {"schema = 2\n", "qa.toml:1: 'schema': schema 2 is not supported (this version reads 1)"},
        {"schema = \"1\"\n", "qa.toml:1: 'schema': expected an integer"},
        // Characters beyond ASCII between tokens are undefined behaviour in
        // toml++ 3.3; they are kept to comment lines.
        {"[tpc.channel]\nmax_noise_adc = 1 \u00b0\n",
         "qa.toml:2: a character beyond ASCII outside a comment line"},
        {"[tpc \u00b0]\n", "qa.toml:1: a character beyond ASCII outside a comment line"},
        {"x = \"#\" \u00b0\n", "qa.toml:1: a character beyond ASCII outside a comment line"},
        {"max_noise_adc = 1  # 20 \u00b0C\n",
         "qa.toml:1: a character beyond ASCII outside a comment line"},
    };
    for (const auto& c : cases) {
        // The cases share the same checks, so a failure could not be told apart without the text
        // in the trace.
        SCOPED_TRACE(c.text);
        // New for each case, so that nothing from an earlier one can be mistaken for a result of
        // this one.
        Limits l;
        EXPECT_EQ(test::take(parse_limits(c.text, "qa.toml"), l), c.error);
        // Nothing of a refused file is kept.
        EXPECT_FALSE(l.config[kTpc].channel.gainMvPerFc);
        // Texts that set one of these two limits badly would leave it here if parse_limits handed
        // out its partly filled value.
        EXPECT_FALSE(l.config[kTpc].channel.maxNoiseAdc);
    }
}

// The edges of what each kind of key takes are accepted as written.
TEST(Limits, TheEdgesOfEachKindOfKeyAreAccepted) {
    // The edges are 0 for a number, equal ends for a window, and 0 and 32 for a count. An optional
    // holding 0 is not the same as an empty one: 0 is a limit that is applied, so comparing with
    // 0.0 also proves that it was set.
    const struct {
        std::string text;
        std::function<bool(const ConfigLimits&)> read;
    } cases[] = {
        {"[tpc.channel]\nmax_noise_adc = 0\n",
         [](const ConfigLimits& c) { return c.channel.maxNoiseAdc == 0.0; }},
        {"[tpc.channel]\nmax_gain_pull = 0.0\n",
         [](const ConfigLimits& c) { return c.channel.maxGainPull == 0.0; }},
        {"[tpc.chip]\nmax_common_mode_noise_adc = 0\n",
         [](const ConfigLimits& c) { return c.chip.maxCommonModeNoiseAdc == 0.0; }},
        {"[tpc.channel]\ngain_mv_per_fc = [8.5, 8.5]\n",
         [](const ConfigLimits& c) {
             // The first operand guards the two that follow, as the window may be empty if the
             // parser failed to set it.
             return c.channel.gainMvPerFc && c.channel.gainMvPerFc->low == 8.5 &&
                    c.channel.gainMvPerFc->high == 8.5;
         }},
        {"[tpc.chip]\nmedian_gain_mv_per_fc = [-1, -1]\n",
         [](const ConfigLimits& c) {
             // Window ends go through number() and not non_negative(), so -1 is accepted here
             // although max_noise_adc = -1 is refused.
             return c.chip.medianGainMvPerFc && c.chip.medianGainMvPerFc->low == -1.0 &&
                    c.chip.medianGainMvPerFc->high == -1.0;
         }},
        {"[tpc.chip]\nmax_bad_channels = 0\n",
         [](const ConfigLimits& c) { return c.chip.maxBadChannels == 0; }},
        {"[tpc.chip]\nmax_bad_channels = 32\n",
         [](const ConfigLimits& c) { return c.chip.maxBadChannels == 32; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Limits l;
        ASSERT_EQ(test::take(parse_limits(c.text, "qa.toml"), l), "");
        // The texts use tpc tables alone, so reading this one configuration is enough.
        EXPECT_TRUE(c.read(l.config[kTpc]));
    }
}

// These mistakes are found by toml++ before Parser sees a table. The wording after the position
// belongs to the library, so the comparisons stop after the ten characters of "qa.toml:2:".
TEST(Limits, TomlSyntaxErrorsGiveTheLine) {
    Limits l;
    const std::string error = test::take(parse_limits("schema = 1\n[tpc.channel\n", "qa.toml"), l);
    EXPECT_EQ(error.substr(0, 10), "qa.toml:2:") << error;
    // Position and space take 11 characters, so a longer message has at least one character of
    // description.
    EXPECT_GT(error.size(), 11u);
    // A table header that does not start with a key character trips an
    // assertion inside toml++ 3.3 unless its checks are off.
    EXPECT_EQ(test::take(parse_limits("\n[|pc.channel]\n", "qa.toml"), l).substr(0, 10),
              "qa.toml:2:");
    // A backslash before a character beyond ASCII in a string of a comment
    // line: the character reaches toml++ as a space.
    EXPECT_EQ(test::take(parse_limits("x = \"\"\"\"bh#a\n#\\\ufefd\n", "qa.toml"), l).substr(0, 10),
              "qa.toml:2:");
    EXPECT_EQ(
        test::take(parse_limits("[tpc.channel]\nmax_noise_adc = 1\nmax_noise_adc = 2\n", "qa.toml"),
                   l)
            .substr(0, 10),
        "qa.toml:3:");
}

// Covers the ways a file can fail in turn: it cannot be opened, it cannot be read, or its content
// is wrong.
TEST(Limits, FilesAreReadOrTheReasonGiven) {
    Limits l;
    EXPECT_EQ(test::take(read_limits("no/such/qa.toml"), l),
              "cannot read limits file 'no/such/qa.toml': No such file or directory");
    // A directory can be opened read-only and fails at the first read, so this goes through the
    // second error branch of read_file_text.
    EXPECT_EQ(test::take(read_limits("/"), l), "cannot read limits file '/': Is a directory");

    // The process id keeps test programs that run at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ampgain-limits-" + std::to_string(::getpid()));
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before read_limits opens the file.
    std::ofstream(path) << "[tpc.channel]\nmax_noise_adc = \"x\"\n";
    // An error in the content comes straight from parse_limits, with the path as its name and
    // without "cannot read limits file". EXPECT lets the test go on, so the file is removed even
    // after a mismatch.
    EXPECT_EQ(test::take(read_limits(path.string()), l),
              path.string() + ":2: 'max_noise_adc': expected a number");
    std::filesystem::remove(path);
}

// min_pulse_mv falls back to the same kQaDefaults value when the limits give none. If the shipped
// file drifted from these defaults, a chip could be judged differently with the file than without
// it.
TEST(Limits, TheShippedDefaultFileReadsAndSetsTheReportsThresholds) {
    Limits l;
    ASSERT_EQ(test::take(read_limits(AMPGAIN_DEFAULT_LIMITS), l), "");
    // Goes over the detector table and not a fixed list, so a new configuration is checked as soon
    // as it is added there.
    for (std::size_t config = 0; config < detector_configs().size(); ++config) {
        SCOPED_TRACE(config);
        const ChannelLimits& c = l.config[config].channel;
        // The report's flags and the verdict's defaults (base/qa_defaults.h).
        EXPECT_EQ(c.minPulseMv, kQaDefaults.minPulseMv);
        EXPECT_EQ(c.maxChi2PerNdf, kQaDefaults.maxChi2PerNdf);
        EXPECT_EQ(c.maxMedianDeviationSigmas, kQaDefaults.maxMedianDeviationSigmas);
        EXPECT_EQ(c.minRobustSigmaPercent, kQaDefaults.minRobustSigmaPercent);
        EXPECT_EQ(c.maxMedianDeviationPercent, kQaDefaults.maxMedianDeviationPercent);
        EXPECT_EQ(c.maxNoiseOverMedian, kQaDefaults.maxNoiseOverMedian);
        EXPECT_EQ(c.noiseOverMedianAboveAdc, kQaDefaults.noiseOverMedianAboveAdc);
        EXPECT_EQ(c.maxPeakTimeOffsetSamples, kQaDefaults.maxPeakTimeOffsetSamples);
        EXPECT_EQ(c.maxInlPercent, kQaDefaults.maxInlPercent);
        // The gain windows are checked for presence alone, with no value to compare them with
        // here.
        EXPECT_TRUE(c.gainMvPerFc);
        EXPECT_TRUE(l.config[config].chip.medianGainMvPerFc);
    }
}

// A configuration of the table without its tables in the shipped file would
// be judged against no limit at all.
TEST(Limits, TheShippedDefaultFileHasTheTablesOfEveryConfiguration) {
    // Searches the plain text because parse_limits accepts a file that lacks a table. If the file
    // cannot be opened the text is empty and all headers count as missing.
    std::ifstream in(AMPGAIN_DEFAULT_LIMITS);
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const DetectorConfig& c : detector_configs()) {
        for (const char* table : {".channel]", ".chip]"}) {
            // The line breaks on both sides demand a line of its own, such as "[tpc.channel]". A
            // header on the first line of the file, or one followed by a space or a comment, would
            // not be found.
            const std::string header = std::string("\n[") + c.limitsSection + table + "\n";
            EXPECT_NE(text.find(header), std::string::npos) << header;
        }
    }
}

// Every key of the shipped file is explained by a comment line above it, or
// by the note that the Oxel keys mean what the TPC ones do.
TEST(Limits, TheShippedDefaultFileExplainsEveryTpcKey) {
    std::ifstream in(AMPGAIN_DEFAULT_LIMITS);
    std::string line;
    // True while a comment line has been seen since the last blank line, table header or key that
    // used it up.
    bool commented = false;
    // Stays true to the end once an Oxel table has begun, so the TPC tables must come first in the
    // file for their keys to be checked.
    bool oxel = false;
    int keys = 0;
    while (std::getline(in, line)) {
        if (line.rfind("[oxel", 0) == 0) oxel = true;
        // The test for an empty line comes first, as line[0] is looked at next. A blank line
        // between a comment and a key cuts the two apart.
        if (line.empty() || line[0] == '[') {
            commented = false;
            continue;
        }
        if (line[0] == '#') {
            commented = true;
            continue;
        }
        // Whatever is left counts as a key, so an array spread over several lines would need a
        // comment above each of them.
        ++keys;
        if (!oxel) {
            EXPECT_TRUE(commented) << "no comment above: " << line;
        }
        // One comment may explain a pair of keys that belong together.
        if (line.rfind("max_gain_change_percent", 0) != 0) commented = false;
    }
    // A file that cannot be opened gives no lines, and the loop would then pass without having
    // checked anything.
    EXPECT_GT(keys, 0);
}

}  // namespace
}  // namespace ampgain::acceptance
