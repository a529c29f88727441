/*
 * Checks how a calibration becomes a chip report: which channels are flagged, the chip statistics
 * behind the flags, and the JSON written from them. The flag-rule tests fill a small Calibration
 * by hand through fitted(), so the gains and chi2/ndf are known exactly. The tests on a run
 * generate raw run text and take it through calibrate_bytes first. Both ways end in
 * build_chip_report, whose result is held against expected flags or against the calibration it
 * came from. The last test needs neither and looks at read_stop_text alone.
 */
#include "report/chip_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "report/report_json.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

// A calibration whose fitted channels have the given gains (and chi2/ndf) and
// a gain curve through (60 fC, 60 fC x gain), the other channels no data; only
// what the report reads is filled in.
std::unique_ptr<Calibration> fitted(const std::vector<double>& gains, double chi2PerNdf = 1.0) {
    auto cal = std::make_unique<Calibration>();
    book_profiles(detector_config(kTpc).nSteps, cal->profiles);
    // Channels past the end of gains stay as constructed and are reported as having no data. ch
    // indexes the per-channel arrays without a check, so gains may hold at most one value per
    // channel.
    for (std::size_t ch = 0; ch < gains.size(); ++ch) {
        GraphErrors& curve = cal->curves.gainGraph[ch];
        curve = GraphErrors(detector_config(kTpc).nSteps + 2);
        // Only point 1 is set, and a count of 2 includes point 0 before it. The amplitude here is
        // what the no-pulse rule sees: gain 0.3 gives 18 mV.
        curve.set_point(1, 60.0, 60.0 * gains[ch]);
        cal->curves.nPoints[ch] = 2;
        ChannelGain& c = cal->fits.channel[ch];
        c.status = ChannelStatus::Fitted;
        // Filled by position: p0 is 0 and p1 the gain. chi2 is stored as a total, so the wanted
        // ratio is multiplied by the 11 degrees of freedom: 4.0 becomes 44 / 11.
        c.fit = {true, 13, 0.0, gains[ch], 0.1, 0.01, chi2PerNdf * 11, 11};
    }
    cal->read.frames = 1;
    return cal;
}

// Filled by position, so the order must follow the members of RunInfo. The odd tag also serves
// runs that pulse every channel; the flags expected below do not depend on it.
const RunInfo kInfo{"100000",
                    "20mV_calib-odd",
                    "run_adc.txt",
                    "./gain_korvo100000_20mV_calib-odd.log",
                    "1.0.0",
                    "",
                    0,
                    "",
                    false};

TEST(FlagRules, DistanceFromTheMedian) {
    // Median 10; with a tight chip the robust sigma is floored at 1 % of the
    // median, so 5 sigma is 0.5; with a loose chip 20 % (2.0) is the limit.
    const struct {
        const char* what;
        // In the loose chips the median absolute deviation is 1, so five sigma lies well above 2.0
        // and the 20 % limit decides: 11.9 is 1.9 away and passes, 7.9 is 2.1 away and does not.
        std::vector<double> gains;
        int channel;
        bool flagged;
    } cases[] = {
        {"tight chip, just inside 5 sigma", {10, 10, 10, 10, 10.49}, 4, false},
        {"tight chip, just beyond 5 sigma", {10, 10, 10, 10, 10.51}, 4, true},
        {"tight chip, below the median", {10, 10, 10, 10, 9.4}, 4, true},
        {"loose chip, 19 % away", {8, 9, 10, 10, 11, 12, 11.9}, 6, false},
        {"loose chip, 21 % away", {8, 9, 10, 10, 11, 12, 7.9}, 6, true},
        {"a single channel is its own median", {3.0}, 0, false},
        {"all gains equal", {9.02, 9.02, 9.02}, 1, false},
        {"a low channel", {9, 9.1, 8.9, 9.05, 1.0}, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary calibration is destroyed at the end of this statement, before the report
        // is looked at.
        const ChipReport r = build_chip_report(*fitted(c.gains), kInfo);
        // Masks one bit, so other flags on the channel do not disturb the case. The low channel at
        // 1.0 still reaches 60 mV and is therefore compared, not set aside as having no pulse.
        EXPECT_EQ((r.channels[c.channel].flags & kFlagFarFromMedian) != 0, c.flagged);
        EXPECT_EQ(r.stats.nFitted, static_cast<int>(c.gains.size()));
    }
    const ChipReport tight = build_chip_report(*fitted({10, 10, 10, 10, 10.51}), kInfo);
    EXPECT_DOUBLE_EQ(tight.stats.medianGain, 10.0);
    // Four of the five gains equal the median, so the median absolute deviation is 0 and the floor
    // takes over: 1 % of 10 is 0.1. The last channel, 0.51 away, is then at 5.1 sigma.
    EXPECT_DOUBLE_EQ(tight.stats.robustSigma, 0.1);
    EXPECT_DOUBLE_EQ(tight.stats.allowedDeviation, 0.5);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(tight.channels[ch].flags, 0u);
    EXPECT_EQ(tight.channels[4].flags, unsigned{kFlagFarFromMedian});
    EXPECT_EQ(tight.channels[5].flags, unsigned{kFlagNoData});
    EXPECT_NEAR(tight.channels[4].deviationSigmas, 5.1, 1e-9);
}

TEST(FlagRules, AChannelWithoutPulseIsLeftOutOfTheComparison) {
    // 60 fC x 0.3 mV/fC = 18 mV: below the 20 mV a pulse must reach.
    const ChipReport r = build_chip_report(*fitted({9, 9.1, 8.9, 9.05, 0.3, 0.34}), kInfo);
    EXPECT_EQ(r.channels[4].flags, unsigned{kFlagNoPulse});
    // 60 fC x 0.34 is 20.4 mV, just enough for a pulse, so this channel is compared and found far
    // off.
    EXPECT_EQ(r.channels[5].flags, unsigned{kFlagFarFromMedian});
    EXPECT_EQ(r.stats.nFitted, 6);
    EXPECT_EQ(r.stats.nCompared, 5);
    // The median of 0.34, 8.9, 9, 9.05 and 9.1. With the 0.3 channel included it would be 8.95, so
    // this value shows that the channel was left out.
    EXPECT_DOUBLE_EQ(r.stats.medianGain, 9.0);
    EXPECT_EQ(flag_reasons(r.channels[4], r).front(), "no pulse (largest amplitude 18.0 mV)");
}

TEST(FlagRules, ChiSquarePerDegreeOfFreedom) {
    // The limit itself still passes; only a ratio above 4 is flagged. Equal gains keep the
    // distance rule out of the way.
    EXPECT_EQ(build_chip_report(*fitted({9, 9}, 4.0), kInfo).channels[0].flags, 0u);
    EXPECT_EQ(build_chip_report(*fitted({9, 9}, 4.01), kInfo).channels[0].flags, kFlagChi2);
    auto noNdf = fitted({9, 9}, 1.0);
    // Without degrees of freedom there is no ratio to form: it is reported as 0 and not flagged,
    // however large chi2 is.
    noNdf->fits.channel[0].fit.ndf = 0;
    noNdf->fits.channel[0].fit.chi2 = 100.0;
    const ChipReport r = build_chip_report(*noNdf, kInfo);
    EXPECT_EQ(r.channels[0].flags, 0u);
    EXPECT_EQ(r.channels[0].chi2PerNdf, 0.0);
}

TEST(ChipReportFromARun, FlagsSaturationNoGainAndOutliers) {
    GenOptions opt;
    opt.frames = 12;
    // A ramp from 8.00 to 9.55 spreads the ordinary channels without taking one of them out of the
    // allowed range. The median of the fitted channels comes to about 8.8, and 6.5 is 26 % below
    // that.
    for (int ch = 0; ch < kNChan; ++ch)
        opt.gains[ch] = 8.0 + 0.05 * ch;
    opt.gains[3] = 30.0;   // top steps saturate
    opt.gains[7] = 600.0;  // every step saturates
    opt.gains[20] = 6.5;   // 26 % below the median
    const auto cal = calibrate_bytes(generate_run_string(opt), kTpc);
    const ChipReport r = build_chip_report(*cal, kInfo);

    EXPECT_EQ(r.flagged, std::vector<int>({3, 7, 20}));
    const ChannelReport& c3 = r.channels[3];
    EXPECT_EQ(c3.flags, unsigned{kFlagSaturated | kFlagFarFromMedian});
    ASSERT_FALSE(c3.saturated.empty());
    // Step 0 is the largest pulse, so it saturates first.
    EXPECT_EQ(c3.saturated.front().step, 0);
    EXPECT_GE(c3.saturated.front().rawPeak, kMaxPeakVal);
    EXPECT_EQ(c3.points.size(), static_cast<std::size_t>(cal->curves.nPoints[3]));
    // A step ends up either as a curve point or as a saturated entry, never lost or counted twice.
    // The one extra is the curve point that belongs to no step.
    EXPECT_EQ(c3.points.size() + c3.saturated.size(),
              static_cast<std::size_t>(detector_config(kTpc).nSteps + 1));

    const ChannelReport& c7 = r.channels[7];
    EXPECT_EQ(c7.status, ChannelStatus::AllSaturated);
    // Without a fitted gain there is nothing to compare with the median, so the distance flag must
    // stay off.
    EXPECT_EQ(c7.flags, unsigned{kFlagNoGain | kFlagSaturated});
    EXPECT_EQ(c7.gainNotDetermined, "all steps saturated");
    EXPECT_TRUE(c7.gainLogRecord.empty());
    EXPECT_EQ(flag_reasons(c7, r).front(), "gain not determined (all steps saturated)");

    EXPECT_EQ(r.channels[20].flags, unsigned{kFlagFarFromMedian});
    EXPECT_EQ(flag_reasons(r.channels[20], r).front().substr(0, 5), "-26 %");
    EXPECT_EQ(r.stats.nFitted, 31);
    for (const ChannelReport& c : r.channels) {
        EXPECT_NEAR(c.baseline, opt.baselines[c.channel], 1.0) << c.channel;
    }
}

TEST(ChipReportFromARun, OddOnlyRunComparesTheOddChannels) {
    GenOptions opt;
    opt.frames = 8;
    opt.oddOnly = true;
    const ChipReport r = build_chip_report(*calibrate_bytes(generate_run_string(opt), kTpc), kInfo);
    EXPECT_EQ(r.stats.nFitted, 32);
    // The even channels are fitted too, but without a pulse they do not enter the comparison.
    EXPECT_EQ(r.stats.nCompared, 16);
    for (const ChannelReport& c : r.channels) {
        SCOPED_TRACE(c.channel);
        if (c.channel % 2 == 1) {
            EXPECT_EQ(c.flags, 0u);
        } else {
            EXPECT_NE(c.flags & kFlagNoPulse, 0u);
            EXPECT_EQ(c.flags & kFlagFarFromMedian, 0u);
        }
    }
    // If the 16 unpulsed channels were compared, the median would fall between their gains near 0
    // and those of the pulsed ones.
    EXPECT_GT(r.stats.medianGain, 8.0);
}

TEST(ChipReportFromARun, TheRecordsAreThoseOfTheGainLog) {
    GenOptions opt;
    opt.frames = 8;
    opt.oddOnly = true;
    const auto cal = calibrate_bytes(generate_run_string(opt), kTpc);
    const ChipReport r = build_chip_report(*cal, kInfo);
    std::string records;
    for (const ChannelReport& c : r.channels) {
        if (!c.gainLogRecord.empty()) records += c.gainLogRecord + "\n";
    }
    // Joined in channel order behind the header, the records must equal the log text character for
    // character. Channels without a record add no line, not even an empty one.
    EXPECT_EQ(gain_log_header() + records, format_gain_log(cal->fits));
}

TEST(ChipReportFromARun, NoFrameGivesNoDataEverywhere) {
    GenOptions opt;
    opt.frames = 0;
    const ChipReport r = build_chip_report(*calibrate_bytes(generate_run_string(opt), kTpc), kInfo);
    EXPECT_EQ(r.stats.nFitted, 0);
    EXPECT_EQ(r.flagged.size(), static_cast<std::size_t>(kNChan));
    for (const ChannelReport& c : r.channels) {
        EXPECT_EQ(c.flags, unsigned{kFlagNoData});
        EXPECT_TRUE(c.points.empty());
    }
    const auto j = report_json(r);
    // A median of no gains is written as null, so a reader cannot take it for a measured 0.
    EXPECT_TRUE(j["summary"]["medianGain"].is_null());
    EXPECT_EQ(j["channels"][5]["status"], "no data");
    EXPECT_TRUE(j["channels"][5]["gain"].is_null());
}

TEST(ReportJson, GainsRoundTripExactly) {
    GenOptions opt;
    opt.frames = 6;
    opt.config = kOxel;
    const auto cal = calibrate_bytes(generate_run_string(opt), kOxel);
    const ChipReport r = build_chip_report(*cal, kInfo);
    // Goes through the written text and back, so digits lost in writing would show: the doubles
    // below are compared exactly, without a tolerance.
    const auto j = nlohmann::json::parse(report_json_text(r));
    EXPECT_EQ(j["config"], "Oxel");
    EXPECT_EQ(j["framesAnalysed"], 6);
    EXPECT_EQ(j["fitRange"], nlohmann::json::array({1, 150}));
    // Fatal on a wrong size, because indexing a const JSON array past its end is undefined.
    ASSERT_EQ(j["channels"].size(), static_cast<std::size_t>(kNChan));
    for (int ch = 0; ch < kNChan; ++ch) {
        const auto& c = j["channels"][ch];
        const LineFit& fit = cal->fits.channel[ch].fit;
        ASSERT_EQ(c["status"], "fitted");
        EXPECT_EQ(c["gain"].get<double>(), fit.p1);
        EXPECT_EQ(c["gainError"].get<double>(), fit.e1);
        EXPECT_EQ(c["intercept"].get<double>(), fit.p0);
        EXPECT_EQ(c["ndf"], fit.ndf);
        EXPECT_EQ(c["points"].size(), static_cast<std::size_t>(cal->curves.nPoints[ch]));
        // The last two Oxel points, steps 1 and 0, lie above the fit range.
        EXPECT_FALSE(c["points"].back()["inFitRange"].get<bool>());
        // Histogram bins count from 1, channels from 0.
        EXPECT_EQ(c["baseline"].get<double>(), cal->profiles.hBase.bin_content(ch + 1));
    }
}

TEST(ReadStopText, NamesTheLineAndTheCause) {
    ReadResult read;
    EXPECT_EQ(read_stop_text(read), "");
    read.stop = ReadStop::LineTooLong;
    read.stopLine = 42;
    EXPECT_EQ(read_stop_text(read),
              "reading stopped at line 42: line of 100000 characters or more");
    // stopLine is still 42 from the case above. The expected text calls strerror itself, as the
    // wording of the message depends on the platform.
    read.stop = ReadStop::ReadError;
    read.errorCode = EIO;
    EXPECT_EQ(read_stop_text(read),
              std::string("reading stopped at line 42: ") + std::strerror(EIO));
}

}  // namespace
}  // namespace ampgain::report
