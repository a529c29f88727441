/*
 * Generates calibration runs in memory from GenOptions and checks their text byte by byte, line by
 * line and statistically, then checks how command-line arguments become those options. A typical
 * test starts from small_run, changes a few options, turns the generated text into rows of kNChan
 * values with parse_rows and indexes them by period, which is one frame of data lines plus the
 * zero lines after it. The leading zero lines come before the first period, so row arithmetic
 * starts at opt.zeroLines. Row counts are asserted before rows are indexed, because parse_rows
 * returns early on a malformed line. The command-line tests read an empty string from test::take
 * as success and other text as the error.
 */
#include "tools/adc_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "tests/support/result.h"

namespace ampgain {
namespace {

using Row = std::array<int, kNChan>;

// Splits the run into rows, failing the test on anything but lines of exactly
// 32 single-space-separated decimal fields in 0..1023 with the expected line end.
std::vector<Row> parse_rows(const std::string& text, bool crlf) {
    std::vector<Row> rows;
    // ADD_FAILURE records the failure without leaving the function, so the rows are still parsed.
    // An empty text passes and gives no rows.
    if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "run does not end with a newline";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // Without a final newline the rest of the text is the last line; pos then moves past the
        // end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        // The carriage return is removed here so that the field loop sees digits and spaces only.
        // When crlf is false a stray one reaches that loop and fails there as a bad separator or
        // bad field.
        if (crlf) {
            if (line.empty() || line.back() != '\r') {
                ADD_FAILURE() << "line " << rows.size() << " does not end with \\r\\n";
                return rows;
            }
            line.remove_suffix(1);
        }
        Row row{};
        int n = 0;
        std::size_t i = 0;
        while (true) {
            int v = 0;
            std::size_t digits = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
                v = v * 10 + (line[i] - '0');
                ++i;
                // Stopping at the fifth digit keeps v at 99999 or less, so a long digit string
                // cannot overflow int before it is rejected.
                if (++digits > 4) break;
            }
            // No digits means an empty line, or a leading, doubled or trailing space. The n ==
            // kNChan test has to come before the store below, since a 33rd field would be written
            // past the end of row.
            if (digits == 0 || digits > 4 || v > kGenAdcMax || n == kNChan) {
                ADD_FAILURE() << "line " << rows.size() << " bad field: " << line;
                return rows;
            }
            row[n++] = v;
            // A line may end only right after a field. After a separator the loop goes round again
            // and demands a digit, which is how a trailing space is caught.
            if (i == line.size()) break;
            if (line[i] != ' ') {
                ADD_FAILURE() << "line " << rows.size() << " bad separator: " << line;
                return rows;
            }
            ++i;
        }
        if (n != kNChan) {
            ADD_FAILURE() << "line " << rows.size() << " has " << n << " fields";
            return rows;
        }
        rows.push_back(row);
    }
    return rows;
}

// The tests compare this count with kMinZerosLine: a line with more low values than that is a zero
// line, otherwise it is a data line.
int low_count(const Row& row) {
    return static_cast<int>(
        std::count_if(row.begin(), row.end(), [](int v) { return v <= kLowValue; }));
}

// Takes the expected line end from the same options that generated the text, so the two cannot
// disagree.
std::vector<Row> parse_run(const GenOptions& opt) {
    return parse_rows(generate_run_string(opt), opt.crlf);
}

// Sets only the detector and the frame count; everything else keeps the defaults of GenOptions,
// which several tests rely on for seed, noise and baselines.
GenOptions small_run(bool oxel, int frames) {
    GenOptions opt;
    opt.config = oxel ? kOxel : kTpc;
    opt.frames = frames;
    return opt;
}

// The 64-bit FNV-1a hash: xor first, then multiply, with the product wrapping modulo 2^64. Reading
// the bytes as unsigned char matters, because a negative char would be sign-extended and disturb
// the upper bits of h.
std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h = (h ^ c) * 0x100000001b3ULL;
    }
    return h;
}

TEST(AdcGen, OutputDependsOnlyOnTheOptions) {
    GenOptions opt = small_run(false, 40);  // > 1 MiB: several buffer flushes
    const std::string a = generate_run_string(opt);
    ASSERT_GT(a.size(), std::size_t{1} << 20);
    EXPECT_EQ(a, generate_run_string(opt));

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(generate_run(opt, f));
    // One byte more than expected is requested, so a file that is too long shows up as a size
    // difference instead of being cut to a matching prefix. The resize below then trims the string
    // to what was really read.
    std::string fromFile(a.size() + 1, '\0');
    // Besides going back to the start, this is the repositioning that C requires between writing a
    // stream and reading it.
    std::rewind(f);
    fromFile.resize(std::fread(fromFile.data(), 1, fromFile.size(), f));
    std::fclose(f);
    EXPECT_EQ(a, fromFile);

    opt.seed = 2;
    EXPECT_NE(a, generate_run_string(opt));
}

// Pins the bytes so that a change of platform, compiler or PRNG that alters the
// output is noticed; update the value only for an intended format change.
TEST(AdcGen, GoldenBytes) {
    GenOptions opt = small_run(false, 2);
    opt.seed = 7;
    EXPECT_EQ(fnv1a(generate_run_string(opt)), 0x30d4bf6af1e77cd8ULL);
    // The same options go on to the second hash, which therefore covers seed 7 and two frames with
    // the other detector and CRLF line ends.
    opt.config = kOxel;
    opt.crlf = true;
    EXPECT_EQ(fnv1a(generate_run_string(opt)), 0x89768bb5d2c420c4ULL);
}

TEST(AdcGen, LinesAndFrames) {
    struct Case {
        const char* name;
        GenOptions opt;
    };
    std::vector<Case> cases;
    cases.push_back({"tpc default", small_run(false, 5)});
    cases.push_back({"oxel default", small_run(true, 5)});
    GenOptions custom = small_run(false, 4);
    custom.frameLength = 300;
    custom.zeroLines = 13;
    custom.crlf = true;
    cases.push_back({"tpc 300 samples, 13 zero lines, crlf", custom});
    GenOptions noisy = small_run(true, 4);
    noisy.noise = 10.0;
    noisy.zeroLines = 1;
    cases.push_back({"oxel noise 10, 1 zero line", noisy});
    GenOptions clipped = small_run(true, 3);
    // Gains this high push pulses towards the top of the range. The samples must still stay within
    // kGenAdcMax, which parse_rows checks, and the data lines must still differ from zero lines.
    clipped.gains.fill(20.0);
    cases.push_back({"oxel clipped", clipped});
    // Without frames the run is just the leading zero lines.
    cases.push_back({"no frames", small_run(false, 0)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = generate_run_string(c.opt);
        if (!c.opt.crlf) {
            EXPECT_EQ(text.find('\r'), std::string::npos);
        }
        const std::vector<Row> rows = parse_rows(text, c.opt.crlf);
        const int length = gen_frame_length(c.opt);
        const int period = length + c.opt.zeroLines;
        // With 300 samples, 13 zero lines and 4 frames this is 13 + 4 * 313 = 1265 rows.
        ASSERT_EQ(rows.size(), std::size_t(c.opt.zeroLines + c.opt.frames * period));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // Position relative to the first data line, signed because it is negative in the
            // leading zero lines. With 300 samples and 13 zero lines, row 12 gives k = -1 (zero
            // line), row 13 gives 0 (data), row 313 gives 300 (zero line) and row 326 gives 313,
            // where the next frame begins.
            const long k = static_cast<long>(r) - c.opt.zeroLines;
            const bool data = k >= 0 && k % period < length;
            if (data) {
                EXPECT_LE(low_count(rows[r]), kMinZerosLine) << "data line " << r;
            } else {
                EXPECT_GT(low_count(rows[r]), kMinZerosLine) << "zero line " << r;
                // The count above would allow some channels to be high; this bounds each channel
                // of a zero line.
                EXPECT_LE(*std::max_element(rows[r].begin(), rows[r].end()), 30);
            }
        }
    }
}

TEST(AdcGen, CrlfOnlyChangesLineEnds) {
    GenOptions opt = small_run(true, 3);
    const std::string lf = generate_run_string(opt);
    opt.crlf = true;
    std::string crlf = generate_run_string(opt);
    // The counts have to be taken before the erase below removes the carriage returns.
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\r'), std::count(lf.begin(), lf.end(), '\n'));
    std::erase(crlf, '\r');
    EXPECT_EQ(crlf, lf);
}

// With no noise every frame is the noise-free template: flat baselines, and
// pulses of the expected height peaking at the nominal samples.
TEST(AdcGen, PulsesWithoutNoise) {
    struct Case {
        const char* name;
        GenOptions opt;
        // Whether at least one pulse must reach kGenAdcMax; when false, none may.
        bool expectClipping;
    };
    std::vector<Case> cases;
    GenOptions tpc = small_run(false, 3);
    tpc.noise = 0.0;
    cases.push_back({"tpc default gains", tpc, false});
    GenOptions oxel = tpc;
    oxel.config = kOxel;
    cases.push_back({"oxel default gains", oxel, false});
    GenOptions odd = tpc;
    odd.oddOnly = true;
    odd.frameLength = 226;
    for (int ch = 0; ch < kNChan; ++ch) {
        // Each channel gets its own gain and a mostly fractional baseline, so swapped channels or
        // wrong rounding show. Channel 1 has gain 4.37 and baseline 109.4, which must appear as
        // 109.
        odd.gains[ch] = 4.0 + 0.37 * ch;
        odd.baselines[ch] = 100.3 + 9.1 * ch;
    }
    cases.push_back({"tpc odd only, custom gains and baselines", odd, false});
    GenOptions oddOxel = oxel;
    oddOxel.oddOnly = true;
    cases.push_back({"oxel odd only", oddOxel, false});
    GenOptions even = tpc;
    even.evenOnly = true;
    cases.push_back({"tpc even only", even, false});
    GenOptions clip = oxel;
    clip.gains.fill(14.0);
    cases.push_back({"oxel clipped", clip, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GenOptions& opt = c.opt;
        const DetectorConfig& cfg = detector_config(opt.config);
        const int length = gen_frame_length(opt);
        const std::vector<Row> rows = parse_run(opt);
        ASSERT_EQ(rows.size(), std::size_t(opt.zeroLines + opt.frames * (length + opt.zeroLines)));
        // The first data line of the first frame, which serves as the template for the later
        // frames and for the checks below.
        const auto first = rows.begin() + opt.zeroLines;
        for (int f = 1; f < opt.frames; ++f) {
            const auto frame = first + f * (length + opt.zeroLines);
            EXPECT_TRUE(std::equal(first, first + length, frame)) << "frame " << f;
        }

        // Marks the samples that no pulse may touch: everything farther than kGenPulseHalfWidth
        // from each nominal peak. The bounds test inside covers pulses that reach over either end
        // of the frame.
        std::vector<bool> flat(length, true);
        for (int s = 0; s < cfg.nSteps; ++s) {
            const int peak = cfg.firstPeak + kSpacing * s;
            for (int i = peak - kGenPulseHalfWidth; i <= peak + kGenPulseHalfWidth; ++i) {
                if (i >= 0 && i < length) flat[i] = false;
            }
        }
        // The windows the tool takes the baseline from must be flat.
        const int pedFirst = opt.config == kOxel ? length - kLastPed : kFirstPed;
        // For kOxel the window is counted back from the end of the frame, so the two limits change
        // places: kLastPed gives the first sample and kFirstPed the last.
        const int pedLast = opt.config == kOxel ? length - kFirstPed : kLastPed;
        for (int i = pedFirst; i <= pedLast; ++i) {
            EXPECT_TRUE(flat[i]) << "sample " << i;
        }

        bool clipped = false;
        for (int ch = 0; ch < kNChan; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const int base = static_cast<int>(std::lround(opt.baselines[ch]));
            // With neither flag set both halves of the condition apply and each channel is pulsed;
            // oddOnly silences the even channels and evenOnly the odd ones.
            const bool pulsed = (ch % 2 == 1 && !opt.evenOnly) || (ch % 2 == 0 && !opt.oddOnly);
            for (int i = 0; i < length; ++i) {
                // A channel without pulses must sit at its rounded baseline over the whole frame,
                // including the samples where the others have pulses.
                if (flat[i] || !pulsed) {
                    EXPECT_EQ(first[i][ch], base) << "sample " << i;
                }
            }
            if (!pulsed) continue;
            const int p0 = cfg.firstPeak;
            // The neighbours must be strictly lower, which fixes the peak to exactly this sample.
            // A first pulse flattened at the ceiling would tie with its neighbours and fail.
            for (int i = p0 - cfg.peakWindow; i <= p0 + cfg.peakWindow; ++i) {
                if (i != p0) {
                    EXPECT_LT(first[i][ch], first[p0][ch]) << "sample " << i;
                }
            }
            for (int s = 0; s < cfg.nSteps; ++s) {
                const double charge = cfg.mVSteps[s] * cfg.chargeScale;
                // Expected pulse height in ADC counts: gain times injected charge, converted with
                // kScaleFactorADC.
                const double amplitude = opt.gains[ch] * charge / kScaleFactorADC;
                const int sample = first[p0 + kSpacing * s][ch];
                // The kMaxPeakVal limit is demanded of the default gains only, as the custom ones
                // may go beyond it.
                if (opt.gains == default_gains()) {
                    EXPECT_LT(sample, kMaxPeakVal) << "step " << s;
                }
                if (sample == kGenAdcMax) {
                    clipped = true;
                    // A sample at the ceiling is accepted only if the unclipped sum really gets
                    // there; the one count of slack allows for the rounded baseline.
                    EXPECT_GE(base + amplitude, kGenAdcMax - 1.0) << "step " << s;
                } else {
                    // One count of tolerance is needed because baseline and height are rounded
                    // separately here. A baseline of 100.3 and a height of 50.4 round to 100 and
                    // 50, but their sum 150.7 rounds to 151, a difference of 51.
                    EXPECT_NEAR(sample - base, std::round(amplitude), 1.0) << "step " << s;
                }
            }
        }
        // Checked once after all channels and steps, since one clipped sample anywhere is enough
        // to set the flag.
        EXPECT_EQ(clipped, c.expectClipping);
    }
}

TEST(AdcGen, NoiseIsGaussianAndIndependent) {
    GenOptions opt = small_run(false, 20);
    opt.noise = 5.0;
    // Zero gain removes the pulses, so what is left above or below the baseline is noise alone.
    opt.gains.fill(0.0);
    const std::vector<Row> rows = parse_run(opt);
    const int length = gen_frame_length(opt);
    const int period = length + opt.zeroLines;
    ASSERT_EQ(rows.size(), std::size_t(opt.zeroLines + opt.frames * period));

    std::vector<std::vector<double>> dev;  // per data line, sample minus baseline
    std::vector<std::vector<Row>> frames;
    for (int f = 0; f < opt.frames; ++f) {
        const auto first = rows.begin() + opt.zeroLines + f * period;
        frames.emplace_back(first, first + length);
        for (const Row& row : frames.back()) {
            dev.emplace_back(kNChan);
            for (int ch = 0; ch < kNChan; ++ch) {
                dev.back()[ch] = row[ch] - opt.baselines[ch];
            }
        }
    }
    // Sorting brings identical frames next to each other, so one pass over neighbours finds a
    // repeat anywhere in the run. The deviations were copied to dev beforehand and keep their time
    // order, which the next-line product needs.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end()) << "repeated frame";

    double n = 0.0, sum = 0.0, sum2 = 0.0, within = 0.0, nextLine = 0.0, nextChannel = 0.0;
    for (std::size_t r = 0; r < dev.size(); ++r) {
        for (int ch = 0; ch < kNChan; ++ch) {
            const double d = dev[r][ch];
            n += 1.0;
            sum += d;
            sum2 += d * d;
            // On whole counts a limit of 5 takes in deviations up to 5.5, or 1.1 sigma, so the
            // expected share is about 0.729 and not the 0.683 of one sigma.
            within += std::abs(d) <= opt.noise ? 1.0 : 0.0;
            // Both products wrap round at the end, so each sum has exactly n terms. Dividing by n
            // and by the variance below turns them into correlation coefficients, close to zero
            // for independent samples.
            nextLine += d * dev[(r + 1) % dev.size()][ch];
            nextChannel += d * dev[r][(ch + 1) % kNChan];
        }
    }
    const double var = opt.noise * opt.noise;
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    // Rounding to counts adds 1/12 to the variance.
    EXPECT_NEAR(sum2 / n, var + 1.0 / 12.0, 0.03 * var);
    // |round(x)| <= 5 exactly when |x| < 5.5.
    EXPECT_NEAR(within / n, std::erf(5.5 / (opt.noise * std::sqrt(2.0))), 0.01);
    EXPECT_NEAR(nextLine / n / var, 0.0, 0.02);
    EXPECT_NEAR(nextChannel / n / var, 0.0, 0.02);
}

// A common mode is one value per data line for all channels: alone it moves
// every channel alike; with channel noise the mean over the channels carries it
// and the channels about that mean keep their own noise.
TEST(AdcGen, CommonModeIsOneValuePerLineForAllChannels) {
    GenOptions opt = small_run(false, 20);
    opt.gains.fill(0.0);
    const std::string plain = generate_run_string(opt);
    opt.commonMode = 0.0;
    // Equal bytes mean that a common mode of zero must not shift the sequence of the channel noise
    // either.
    EXPECT_EQ(generate_run_string(opt), plain);  // none: the run without it
    for (const double noise : {0.0, 1.0}) {
        SCOPED_TRACE(noise);
        opt.noise = noise;
        opt.commonMode = 2.0;
        const std::vector<Row> rows = parse_run(opt);
        const int length = gen_frame_length(opt);
        const int period = length + opt.zeroLines;
        double n = 0.0, common2 = 0.0, own2 = 0.0;
        for (int f = 0; f < opt.frames; ++f) {
            for (int i = 0; i < length; ++i) {
                const Row& row = rows[static_cast<std::size_t>(opt.zeroLines + f * period + i)];
                // The mean has to be complete before the second loop can take it off each channel.
                double mean = 0.0;
                for (int ch = 0; ch < kNChan; ++ch)
                    mean += (row[ch] - opt.baselines[ch]) / kNChan;
                for (int ch = 0; ch < kNChan; ++ch) {
                    const double own = row[ch] - opt.baselines[ch] - mean;
                    if (noise == 0.0) {
                        // Exact equality is possible because a whole-count shift divided by 32 is
                        // exact in binary, so the mean equals the shift of each channel.
                        ASSERT_EQ(own, 0.0);
                    }
                    own2 += own * own;
                }
                common2 += mean * mean;
                n += 1.0;
            }
        }
        // Rounding to counts adds 1/12 to each channel's variance when it has noise.
        const double channel = noise > 0.0 ? noise * noise + 1.0 / 12.0 : 0.0;
        // Without channel noise the channels round alike, and the full 1/12 stays in the mean:
        // 4.083. With noise of 1 the channel variance 1.083 is averaged over 32 channels, giving
        // 4.034.
        EXPECT_NEAR(common2 / n, 4.0 + channel / kNChan + (noise > 0.0 ? 0.0 : 1.0 / 12.0),
                    0.05 * 4.0);
        // Subtracting the line's mean takes 1/32 of each channel's own variance with it, so 1.083
        // becomes about 1.049. The 1e-12 keeps the tolerance above zero when there is no channel
        // noise.
        EXPECT_NEAR(own2 / (n * kNChan), channel * (kNChan - 1) / kNChan, 0.03 * channel + 1e-12);
    }
}

TEST(AdcGen, MinBytesStopsAfterTheFrameThatReachesIt) {
    for (const bool oxel : {false, true}) {
        SCOPED_TRACE(oxel ? "oxel" : "tpc");
        GenOptions opt = small_run(oxel, 1000);
        opt.minBytes = 300000;
        const std::string run = generate_run_string(opt);
        ASSERT_GE(run.size(), opt.minBytes);
        const std::size_t rows = parse_rows(run, false).size();
        const int period = gen_frame_length(opt) + opt.zeroLines;
        // The number of frames is recovered from the row count; the assertion below proves that
        // the run ends on a whole frame and was not cut at the byte limit.
        const int frames = static_cast<int>((rows - opt.zeroLines) / period);
        ASSERT_EQ(rows, std::size_t(opt.zeroLines + frames * period));

        // With the byte limit off, the same number of frames must give the same text, and one
        // frame fewer must fall short of the limit. Together these show that the run ended at the
        // first frame that reached it.
        opt.minBytes = 0;
        opt.frames = frames;
        EXPECT_EQ(generate_run_string(opt), run);
        opt.frames = frames - 1;
        EXPECT_LT(generate_run_string(opt).size(), 300000u);
    }
}

TEST(AdcGen, CommandLineAccepted) {
    {
        GenCommand cmd;
        // The seed is 2^64 - 1, the largest that fits. Values are given both as a separate
        // argument and after an equals sign.
        const std::vector<std::string_view> args = {"--seed",
                                                    "18446744073709551615",
                                                    "--oxel",
                                                    "--frames",
                                                    "3",
                                                    "--frame-length=250",
                                                    "--zero-lines",
                                                    "15",
                                                    "--noise",
                                                    "0",
                                                    "--odd-only",
                                                    "--crlf",
                                                    "out.txt"};
        ASSERT_EQ(test::take(parse_gen_command(args), cmd), "");
        const GenOptions& o = cmd.options;
        EXPECT_EQ(o.seed, 18446744073709551615ULL);
        EXPECT_TRUE(o.config == kOxel && o.oddOnly && o.crlf);
        EXPECT_EQ(o.frames, 3);
        EXPECT_EQ(o.frameLength, 250);
        EXPECT_EQ(o.zeroLines, 15);
        EXPECT_EQ(o.noise, 0.0);
        EXPECT_EQ(o.minBytes, 0u);
        EXPECT_EQ(cmd.outPath, "out.txt");
        EXPECT_FALSE(cmd.help);
    }
    {
        GenCommand cmd;
        std::string gains;
        for (int ch = 0; ch < kNChan; ++ch) {
            if (ch > 0) gains += ',';
            gains += std::to_string(ch);
            gains += ".5";
        }
        // The argument views the characters of gains, so the string must be finished first and
        // outlive the call. The single --gain comes earlier and is overridden in each channel by
        // the list.
        const std::vector<std::string_view> args = {"--gain",    "3",   "--gains", gains,
                                                    "--size-mb", "0.5", "-"};
        ASSERT_EQ(test::take(parse_gen_command(args), cmd), "");
        for (int ch = 0; ch < kNChan; ++ch) {
            EXPECT_EQ(cmd.options.gains[ch], ch + 0.5);
        }
        // 0.5 * 1048576 bytes: the option counts in units of 2^20.
        EXPECT_EQ(cmd.options.minBytes, 524288u);
        EXPECT_EQ(cmd.outPath, "-");
    }
    {
        GenCommand cmd;
        // Items have the form channel:value. The second --timing changes channel 9 only, so the -3
        // given earlier for channel 27 must survive.
        const std::vector<std::string_view> args = {
            "--channel-noise", "3:6,20:0.5", "--pedestal=5:400",
            "--timing",        "9:4,27:-3",  "--nonlinearity",
            "12:0.2",          "--timing",   "9:-10",
            "--common-mode",   "2.5",        "o"};
        ASSERT_EQ(test::take(parse_gen_command(args), cmd), "");
        const GenOptions& o = cmd.options;
        EXPECT_EQ(o.channelNoise[3], 6.0);
        EXPECT_EQ(o.channelNoise[20], 0.5);
        EXPECT_LT(o.channelNoise[4], 0.0);  // the common noise
        EXPECT_EQ(o.baselines[5], 400.0);
        EXPECT_EQ(o.baselines[6], default_baselines()[6]);
        EXPECT_EQ(o.timingOffset[9], -10);  // the later value wins
        EXPECT_EQ(o.timingOffset[27], -3);
        EXPECT_EQ(o.nonlinearity[12], 0.2);
        EXPECT_EQ(o.commonMode, 2.5);
    }
    {
        GenCommand cmd;
        // The double dash ends the options, which lets an output path begin with a dash.
        const std::vector<std::string_view> args = {"--gain=12.25", "--", "-odd"};
        ASSERT_EQ(test::take(parse_gen_command(args), cmd), "");
        for (double g : cmd.options.gains) {
            EXPECT_EQ(g, 12.25);
        }
        EXPECT_EQ(cmd.outPath, "-odd");
    }
    {
        GenCommand cmd;
        // An unknown option is an error even when help is requested after it.
        const std::vector<std::string_view> args = {"--bogus", "-h"};
        EXPECT_NE(test::take(parse_gen_command(args), cmd), "");
        // Help alone is accepted although no output path is given.
        const std::vector<std::string_view> help = {"--help"};
        EXPECT_EQ(test::take(parse_gen_command(help), cmd), "");
        EXPECT_TRUE(cmd.help);
    }
}

TEST(AdcGen, CommandLineRejected) {
    std::string gains31 = "1";
    for (int i = 1; i < 31; ++i) {
        gains31 += ",1";
    }
    const std::string gains32 = gains31 + ",1";
    const std::string gains33 = gains32 + ",1";
    const std::string trailingComma = gains32 + ",";
    // The empty first item plus 31 values make 32 items, so the count is right and only the empty
    // item can cause the rejection.
    const std::string leadingComma = std::string(",").append(gains31);
    const std::string badItem = gains31 + ",x";
    // Several values sit just outside a limit: 2147483648 is one more than a 32-bit int holds,
    // 18446744073709551616 is 2^64, and 1e400 is too large for a double. The views point into the
    // strings above, which must stay alive and unchanged while the table is used.
    const std::vector<std::vector<std::string_view>> cases = {
        {},
        {"a", "b"},
        {""},
        {"--frames"},
        {"--frames", "-1", "o"},
        {"--frames", "3x", "o"},
        {"--frames", " 3", "o"},
        {"--frames", "", "o"},
        {"--frames", "2147483648", "o"},
        {"--frame-length", "0", "o"},
        {"--frame-length", "100001", "o"},
        {"--zero-lines", "-1", "o"},
        {"--seed", "-1", "o"},
        {"--seed", "18446744073709551616", "o"},
        {"--seed", "+1", "o"},
        {"--noise", "nan", "o"},
        {"--noise", "inf", "o"},
        {"--noise", "-0.5", "o"},
        {"--noise", "1.5e", "o"},
        {"--common-mode", "-1", "o"},
        {"--common-mode", "nan", "o"},
        {"--gain", "-1", "o"},
        {"--gain", "1e400", "o"},
        {"--gains", gains31, "o"},
        {"--gains", gains33, "o"},
        {"--gains", trailingComma, "o"},
        {"--gains", badItem, "o"},
        {"--gains", leadingComma, "o"},
        {"--channel-noise", "3", "o"},
        {"--channel-noise", "32:1", "o"},
        {"--channel-noise", "3:-1", "o"},
        {"--channel-noise", "3:1,", "o"},
        {"--pedestal", "x:1", "o"},
        {"--timing", "1:11", "o"},
        {"--timing", "1:1.5", "o"},
        {"--nonlinearity", "1:2", "o"},
        {"--size-mb", "0", "o"},
        {"--size-mb", "x", "o"},
        {"--oxel=1", "o"},
        {"--bogus", "o"},
        {"-x", "o"},
    };
    // A control: the same list with exactly 32 values is accepted, so the failures with 31 and 33
    // are due to the count.
    GenCommand ok;
    ASSERT_EQ(
        test::take(parse_gen_command(std::vector<std::string_view>{"--gains", gains32, "o"}), ok),
        "");
    for (const auto& args : cases) {
        std::string joined;
        for (std::string_view a : args) {
            // Brackets keep empty arguments and spaces visible in the failure message, as in
            // [--frames][][o].
            joined.append("[").append(a).append("]");
        }
        GenCommand cmd;
        EXPECT_NE(test::take(parse_gen_command(args), cmd), "") << joined;
    }
}

}  // namespace
}  // namespace ampgain
