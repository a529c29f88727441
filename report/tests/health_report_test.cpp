// Channel health in the report: the planted faults of a batch of generated
// chips are flagged and nothing else, bad input never puts NaN or infinity
// into the record, and the content hash is that of the file's bytes as stored.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "base/console.h"
#include "report/chip_report.h"
#include "report/content_hash.h"
#include "report/report_input.h"
#include "report/report_json.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

RunInfo info() {
    RunInfo i;
    i.chip = "100000";
    i.tag = "20mV_calib";
    i.adcFile = "run_adc.txt";
    i.gainLog = "./gain_korvo100000_20mV_calib.log";
    i.version = "1.0.0";
    return i;
}

ChipReport report_of(const GenOptions& opt) {
    const std::string bytes = generate_run_string(opt);
    MemorySource source(bytes);
    const ReportInput in = read_report_input(source, opt.config);
    return build_chip_report(*in.cal, info(), {}, in.shapes.get());
}

// Every number anywhere in the record is finite.
void expect_finite(const nlohmann::ordered_json& j, const std::string& at) {
    if (j.is_number_float()) {
        EXPECT_TRUE(std::isfinite(j.get<double>())) << at;
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            expect_finite(it.value(), at + "." + it.key());
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i)
            expect_finite(j[i], at + "[" + std::to_string(i) + "]");
    }
}

TEST(HealthFlags, ABatchOfChipsFlagsThePlantedFaultsAndNothingElse) {
    struct Chip {
        bool oxel;
        std::uint64_t seed;
        int noisy;      // 4 x the common noise
        int late;       // pulses 4 samples late
        int nonlinear;  // c = 0.25
    };
    const Chip batch[] = {
        {false, 21, 3, 9, 12},
        {false, 22, 30, 0, 17},
        {true, 23, 8, 25, 1},
        {true, 24, 14, 15, 31},
    };
    for (const Chip& chip : batch) {
        SCOPED_TRACE(chip.seed);
        GenOptions opt;
        opt.config = chip.oxel ? kOxel : kTpc;
        opt.seed = chip.seed;
        opt.frames = 120;
        opt.channelNoise[chip.noisy] = 6.0;
        opt.timingOffset[chip.late] = 4;
        opt.nonlinearity[chip.nonlinear] = 0.25;
        const ChipReport r = report_of(opt);
        for (const ChannelReport& c : r.channels) {
            SCOPED_TRACE(c.channel);
            EXPECT_EQ((c.flags & kFlagNoisy) != 0, c.channel == chip.noisy);
            EXPECT_EQ((c.flags & kFlagTimingOff) != 0, c.channel == chip.late);
            EXPECT_EQ((c.flags & kFlagNonlinear) != 0, c.channel == chip.nonlinear);
        }
        EXPECT_EQ(r.flagged.size(), 3u);
        const auto j = report_json(r);
        EXPECT_EQ(j["channels"][chip.noisy]["flags"], nlohmann::json::array({"noisy"}));
        EXPECT_EQ(j["channels"][chip.late]["flags"], nlohmann::json::array({"pulse timing off"}));
        // Bent enough to be seen, the curve also fits badly and its slope moves.
        const auto& bent = j["channels"][chip.nonlinear]["flags"];
        EXPECT_EQ(bent.back(), "nonlinear");
        const std::string why = flag_reasons(r.channels[chip.late], r).front();
        EXPECT_EQ(why, format_message("pulse timing off (peak at %d.0, chip median %d.0)",
                                      detector_config(opt.config).firstPeak + 4,
                                      detector_config(opt.config).firstPeak));
    }
}

TEST(HealthInTheRecord, BadInputGivesNullsNeverNaN) {
    struct Case {
        const char* what;
        std::function<void(GenOptions&)> set;
    };
    const Case cases[] = {
        {"channels never pulsed, one of them constant",
         [](GenOptions& o) {
             o.gains[4] = 0.0;
             o.gains[6] = 0.0;
             o.channelNoise[6] = 0.0;
         }},
        {"one frame", [](GenOptions& o) { o.frames = 1; }},
        {"no frame", [](GenOptions& o) { o.frames = 0; }},
        {"no noise at all", [](GenOptions& o) { o.noise = 0.0; }},
        {"odd channels only, Oxel",
         [](GenOptions& o) {
             o.oddOnly = true;
             o.config = kOxel;
         }},
        {"saturating channels",
         [](GenOptions& o) {
             o.gains[3] = 30.0;
             o.gains[7] = 600.0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GenOptions opt;
        opt.frames = 6;
        c.set(opt);
        const ChipReport r = report_of(opt);
        const auto j = report_json(r);
        expect_finite(j, "");
        // The text holds no "nan" or "inf" either (nlohmann writes them as null).
        const std::string text = report_json_text(r);
        EXPECT_EQ(text.find("NaN"), std::string::npos);
        EXPECT_EQ(text.find("Infinity"), std::string::npos);
        for (const auto& ch : j["channels"]) {
            if (opt.frames < 2) {
                EXPECT_TRUE(ch["pedestalDriftAdc"].is_null());
            }
            if (opt.frames == 0) {
                EXPECT_TRUE(ch["noiseAdc"].is_null());
            }
        }
        if (std::string(c.what).rfind("channels never", 0) == 0) {
            EXPECT_EQ(j["channels"][6]["noiseAdc"], 0.0);
            // Without a pulse there is no charge to divide by (the null rules).
            EXPECT_TRUE(j["channels"][6]["encElectrons"].is_null());
            EXPECT_EQ(j["channels"][6]["flags"], nlohmann::json::array({"no pulse"}));
        }
    }
}

TEST(ContentHash, TheBytesAsStoredWhateverIsReadFromThem) {
    GenOptions opt;
    opt.frames = 4;
    const std::string text = generate_run_string(opt);
    // The canonical XXH3-128 of the empty input.
    EXPECT_EQ(xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");

    MemorySource plain(text);
    const ReportInput a = read_report_input(plain, kTpc);
    EXPECT_EQ(a.file.sizeBytes, text.size());
    EXPECT_EQ(a.file.hash, xxh3_128_hex(text));
    EXPECT_EQ(a.cal->read.frames, 4);

    // A stop before the end still hashes the whole file.
    const std::string stopped = text + std::string(100000, '7') + "\n" + text;
    MemorySource cut(stopped);
    const ReportInput b = read_report_input(cut, kTpc);
    EXPECT_EQ(b.cal->read.stop, ReadStop::LineTooLong);
    EXPECT_EQ(b.file.hash, xxh3_128_hex(stopped));
    EXPECT_EQ(b.file.sizeBytes, stopped.size());

    // A compressed run: the hash and size of the compressed bytes, the
    // calibration of the text inside.
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    test::write_file(dir / "run.txt", text);
    if (test::run_in({"gzip", "-kn", "run.txt"}, dir).status != 0) GTEST_SKIP() << "no gzip";
    const std::string gz = test::read_file(dir / "run.txt.gz");
    MemorySource packed(gz);
    const ReportInput c = read_report_input(packed, kTpc);
    EXPECT_EQ(c.file.hash, xxh3_128_hex(gz));
    EXPECT_EQ(c.file.sizeBytes, gz.size());
    EXPECT_EQ(c.cal->read.frames, 4);
    EXPECT_EQ(c.cal->fits.channel[5].fit.p1, a.cal->fits.channel[5].fit.p1);
}

}  // namespace
}  // namespace ampgain::report
