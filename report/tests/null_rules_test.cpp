// The record's null rules (docs/json-schema.md, "Null rules"), case by case,
// on one generated run that holds them all and on an odd run.
#include <gtest/gtest.h>

#include "report/chip_report.h"
#include "report/report_input.h"
#include "report/report_json.h"
#include "report/report_verdict.h"
#include "tests/support/result.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

// Generates a run in memory, reads it back as a report input, builds the chip report and turns
// that into a run record whose optional fields are then checked for a value or null. The first
// test packs the special channels into one run, judges it against a made-up reference and sends
// the record through JSON and back. The second uses a run of odd channels only. Both depend on the
// generator's gains and noise, so a changed setting there moves the expected table too.
ChipReport report_of(const GenOptions& opt) {
    const std::string bytes = generate_run_string(opt);
    MemorySource source(bytes);
    const ReportInput in = read_report_input(source, opt.config);
    RunInfo info;
    info.chip = "1";
    info.tag = opt.oddOnly ? "20mV_calib-odd" : "20mV_calib";
    return build_chip_report(*in.cal, info, {}, in.shapes.get(), in.spreads.get());
}

TEST(NullRules, EachCaseAsDocumented) {
    GenOptions opt;
    opt.seed = 3;
    opt.frames = 12;
    opt.gains.fill(8.5);
    opt.gains[3] = 5000.0;  // every step saturated: no fit
    opt.channelNoise[3] = 0.0;
    opt.gains[5] = 0.0;  // gain exactly 0, without noise
    opt.channelNoise[5] = 0.0;
    opt.gains[7] = 0.0;         // dead, with noise
    opt.channelNoise[9] = 0.0;  // a good channel without noise
    const ChipReport report = report_of(opt);
    record::RunRecord r = report_record(report);

    // A reference whose gain of channel 11 is 0 gives no change in %.
    Judgement j;
    acceptance::Reference ref;
    ref.chip = "1";
    ref.path = "old.json";
    ref.kind = "json";
    ref.hash = std::string(32, 'a');
    // Channel 11 alone gets a reference gain of 0; the others get 8.5, so channel 12 serves below
    // as the ordinary case in which changePercent has a value.
    for (int ch = 0; ch < kNChan; ++ch)
        ref.channels[ch] = {true, ch == 11 ? 0.0 : 8.5, 0.02};
    j.reference = ref;
    judge_report(measure_report(report, &report.health), j);
    add_judgement(r, j);

    const struct {
        const char* name;
        int channel;
        bool fitted, enc, encZero, inl, anyPull;
    } cases[] = {
        {"fitted, pulse, noise", 1, true, true, false, true, true},
        {"fitted, pulse, noise exactly 0", 9, true, true, true, true, false},
        {"no fit, zero noise", 3, false, false, false, false, false},
        {"gain exactly 0, zero noise (dead)", 5, true, false, false, false, false},
        {"dead channel with noise", 7, true, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const record::ChannelRecord& ch = r.channels[static_cast<std::size_t>(c.channel)];
        EXPECT_EQ(ch.gain.has_value(), c.fitted);
        EXPECT_EQ(ch.encElectrons.has_value(), c.enc);
        // A value of exactly 0 and a null are different results: channel 9 must hold 0.0, while
        // channel 5 must hold nothing.
        if (c.encZero) {
            EXPECT_EQ(ch.encElectrons, 0.0);
        }
        EXPECT_EQ(ch.inlPercent.has_value(), c.inl);
        // One point with a pull is enough, because a channel's points need not all have one.
        bool anyPull = false;
        for (const record::CurvePoint& p : ch.points)
            anyPull = anyPull || p.pull.has_value();
        EXPECT_EQ(anyPull, c.anyPull);
        EXPECT_EQ(ch.measured, true);
    }
    EXPECT_EQ(r.channels[5].gain, 0.0);
    EXPECT_EQ(r.channels[5].reasons, std::vector<std::string>{"no pulse"});
    ASSERT_TRUE(r.channels[11].reference);
    EXPECT_FALSE(r.channels[11].reference->changePercent);
    EXPECT_TRUE(r.channels[11].reference->pull);
    ASSERT_TRUE(r.channels[12].reference);
    EXPECT_TRUE(r.channels[12].reference->changePercent);
    // The record writes each null as null and reads it back so.
    const record::ParsedRecord back = record::parse_run_record(record::run_record_json(r), "r");
    // Stops here on a failed parse, since the next line needs the parsed value.
    ASSERT_TRUE(back.ok()) << test::message_of(back);
    EXPECT_EQ(back.value().channels, r.channels);
}

TEST(NullRules, AChannelNotMeasuredKeepsItsFitButNoCharge) {
    GenOptions opt;
    opt.seed = 4;
    opt.frames = 12;
    opt.oddOnly = true;
    const record::RunRecord r = report_record(report_of(opt));
    for (const record::ChannelRecord& c : r.channels) {
        SCOPED_TRACE(c.channel);
        // Even channels count as not measured: channel 4 keeps its gain but has neither
        // encElectrons nor inlPercent, while channel 5 has all three.
        EXPECT_EQ(c.measured, c.channel % 2 == 1);
        EXPECT_TRUE(c.gain.has_value()) << "what was computed is kept";
        EXPECT_EQ(c.encElectrons.has_value(), c.channel % 2 == 1);
        EXPECT_EQ(c.inlPercent.has_value(), c.channel % 2 == 1);
    }
    EXPECT_EQ(r.summary.flaggedChannels, std::vector<int>{}) << "the other half is no problem";
}

}  // namespace
}  // namespace ampgain::report
