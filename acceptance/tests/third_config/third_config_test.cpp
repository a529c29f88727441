// A third detector configuration takes one row of the configuration table
// (base/detector_table.h; three_configs.cpp adds it to the shipped rows) and, to
// be judged by default, its tables in acceptance/limits.toml: two files. No
// other code names a configuration. These tests run the whole chain on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "acceptance/limits.h"
#include "acceptance/record.h"
#include "base/detector.h"
#include "driver/calibration.h"
#include "driver/command_line.h"
#include "gain/gain_fit.h"
#include "tests/support/files.h"
#include "tests/support/result.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

// Position of the "Wide" row in the table of three_configs.cpp. Configurations are known by their
// index, so moving that row breaks this constant and the "2 (Wide)" texts below.
constexpr int kWide = 2;

// "20mV_calib" holds neither "4mV" nor "9mV", so it falls through to TPC. The "-odd" suffix does
// not disturb the match on "9mV".
TEST(ThirdConfiguration, ItsTagSelectsItAndItsFactsComeFromItsRow) {
    // Asserted first, because the later checks read row 2 of the table.
    ASSERT_EQ(detector_configs().size(), 3u);
    EXPECT_EQ(choose_config("9mV_calib-odd"), kWide);
    EXPECT_EQ(choose_config("4mV_calib"), kOxel);
    EXPECT_EQ(choose_config("20mV_calib"), kTpc);
    EXPECT_EQ(config_by_label("Wide"), kWide);
    EXPECT_EQ(config_by_section("wide"), kWide);
    EXPECT_EQ(configs_text(), "0 (TPC), 1 (Oxel) or 2 (Wide)");
    EXPECT_EQ(choose_config_text(), "\"4mV\" in it: Oxel, \"9mV\" in it: Wide, else TPC");
    EXPECT_EQ(baseline_sample(detector_config(kWide), 236, 0), 233);
}

// A round trip: the generator writes 20 frames with known gains in the Wide layout, and the
// calibration has to find those gains again.
TEST(ThirdConfiguration, GeneratedRunsCalibrateToTheirGains) {
    GenOptions opt;
    opt.config = kWide;
    opt.frames = 20;
    const std::string run = generate_run_string(opt);
    const auto cal = calibrate_bytes(run, kWide);
    EXPECT_EQ(cal->idetConfig, kWide);
    const std::array<double, kNChan> gains = default_gains();
    for (int ch = 0; ch < kNChan; ++ch) {
        SCOPED_TRACE(ch);
        // The fitted slope is compared only for a channel with a fit; the first channel without
        // one ends the test.
        ASSERT_EQ(cal->fits.channel[ch].status, ChannelStatus::Fitted);
        // The tolerance is 2 % of the channel's own gain, so a gain of 8.5 may be off by 0.17.
        EXPECT_NEAR(cal->fits.channel[ch].fit.p1, gains[ch], 0.02 * gains[ch]);
    }
}

TEST(ThirdConfiguration, TheConsoleLineNamesIt) {
    test::TempDir dir;
    GenOptions opt;
    opt.config = kWide;
    opt.frames = 3;
    const std::string adc = (dir.path() / "1_korvo5_9mV_adc.txt").string();
    test::write_file(adc, generate_run_string(opt));
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Console console{out, err, "ampgain"};
    // The arguments live in named strings because argv needs writable characters that outlast the
    // call. The count of 4 leaves out the closing null pointer.
    std::string a0 = "ampgain.exe", a1 = "5", a2 = "9mV", a3 = adc;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    EXPECT_EQ(run_command_line(4, argv, console, {"syntax", "example"}), 0);
    // The stream was written to, so it must be repositioned before it is read.
    std::rewind(out);
    char line[256] = "";
    std::fgets(line, sizeof line, out);  // outfile = ...
    // Overwrites the first line. If there is no second line, the buffer keeps the "outfile" text
    // and the comparison fails.
    std::fgets(line, sizeof line, out);
    EXPECT_STREQ(line, " idetConfig = 2 Wide\n");
    std::fclose(out);
    std::fclose(err);
}

TEST(ThirdConfiguration, ItsLimitsAreReadFromItsSection) {
    acceptance::Limits l;
    ASSERT_EQ(
        test::take(acceptance::parse_limits("[wide.channel]\nmax_noise_adc = 3.0\n[wide.chip]\n"
                                            "max_bad_channels = 2\n",
                                            "wide.toml"),
                   l),
        "");
    EXPECT_EQ(l.for_config(kWide).channel.maxNoiseAdc, 3.0);
    EXPECT_EQ(l.for_config(kWide).chip.maxBadChannels, 2);
    // Limits in the Wide section leave the TPC ones unset.
    EXPECT_FALSE(l.for_config(kTpc).channel.maxNoiseAdc);
    // No row has the section "narrow". The name passed beside the text, "n.toml", becomes the
    // prefix of the error.
    EXPECT_EQ(
        test::take(acceptance::parse_limits("[narrow.chip]\nmax_bad_channels = 2\n", "n.toml"), l),
        "n.toml:1: 'narrow': unknown key");
}

TEST(ThirdConfiguration, ARecordOfItIsReadAndOneOfNoConfigurationRefused) {
    test::TempDir dir;
    // Writes a minimal record with a fitted gain for each channel and returns its path. The file
    // is named after the index, so the two records do not overwrite each other.
    const auto record = [&](int idet) {
        std::string text = "{\"schemaVersion\": 2, \"program\": \"ampgain-report\", ";
        text += "\"chip\": \"5\", \"tag\": \"9mV\", \"idetConfig\": ";
        text += std::to_string(idet);
        text += ", \"channels\": [";
        for (int ch = 0; ch < kNChan; ++ch) {
            if (ch > 0) text += ",";
            text += "{\"status\": \"fitted\", \"gain\": 8.5}";
        }
        text += "]}";
        const std::filesystem::path path = dir.path() / (std::to_string(idet) + ".json");
        test::write_file(path, text);
        return path.string();
    };
    const Result<acceptance::RecordRead> read = acceptance::read_record(record(kWide));
    ASSERT_EQ(test::message_of(read), "");
    EXPECT_EQ(read->measurement.idetConfig, kWide);
    // 3 is the first index past the three-row table. The message has to list the rows, the third
    // one included.
    const std::string refused = test::message_of(acceptance::read_record(record(3)));
    EXPECT_NE(refused.find("idetConfig: 3 is not 0 (TPC), 1 (Oxel) or 2 (Wide)"), std::string::npos)
        << refused;
}

}  // namespace
}  // namespace ampgain
