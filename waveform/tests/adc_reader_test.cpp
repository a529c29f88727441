/*
 * Checks the reading of ADC text, from the fields of one line up to whole runs split into frames.
 * Small builders make zero lines and data lines, which go through an AdcReader, mostly by way of
 * fast_read, and the frames, line counts and end state are compared with numbers worked out by
 * hand. The differential tests instead pass the same text to reference::read and demand equal
 * results from the supported reader paths at several block and piece sizes. FrameState lives on
 * between reads, so a test that reuses one depends on the order of its steps.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "tests/support/reader.h"
#include "tools/adc_gen.h"
#include "waveform/line_parser.h"

namespace ampgain {
namespace {

using test::fast_read;

std::string repeat(const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line;
    return s;
}

// 32 values, the first `low` of them 0 and the rest `value`.
std::string line_with(int low, int value = 500) {
    std::string s;
    for (int k = 0; k < kNChan; ++k) {
        if (k) s += ' ';
        s += std::to_string(k < low ? 0 : value);
    }
    return s + '\n';
}

// 500 is above the low limit of 39, so kData has no low field while kZero has 32. They are the
// clearest members of their two classes.
const std::string kZero = line_with(32);
const std::string kData = line_with(0);

std::string zeros(int n) {
    return repeat(kZero, n);
}
std::string data(int n) {
    return repeat(kData, n);
}

// Just the space separates fields: tabs inside a field end its number, so "1\t2\t3" is one field
// of value 1, and a carriage return standing alone after a space is a field of value 0. Text
// without a leading number also gives 0, and numbers outside 32 bits stop at INT32_MAX or
// INT32_MIN. A NUL ends the line, which is why those strings are built with an explicit length; a
// plain literal would be cut at the NUL before the parser saw it.
TEST(LineParser, FieldsAsStrtokAndAtoiReadThem) {
    struct Case {
        std::string line;
        std::vector<std::int32_t> values;  // the fields stored
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"    ", {}},
        {"1 2 3", {1, 2, 3}},
        {"  7   8  ", {7, 8}},
        {"12.7 abc -5 +9 +-1 - 0x10", {12, 0, -5, 9, 0, 0, 0}},
        {"5 6\r", {5, 6}},
        {"5 6 \r", {5, 6, 0}},
        {"\r", {0}},
        {"1\t2\t3", {1}},
        {"\t7 \v\f\r8", {7, 8}},
        {"2147483647 -2147483648 2147483648 -2147483649",
         {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}},
        {"99999999999999999999 -99999999999999999999", {INT32_MAX, INT32_MIN}},
        {"1234567 12345678 123456789 0000000000000000012", {1234567, 12345678, 123456789, 12}},
        {"39 40 1023x", {39, 40, 1023}},
        {std::string("1 2\0 3 4", 8), {1, 2}},
        {std::string("1 2 \0 3 4", 9), {1, 2}},
        {std::string("\0 1", 3), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::int32_t values[kNChan] = {};
        const LineFields f = parse_line_text(c.line, values);
        // Fatal on a mismatch, since the loop below takes the field count from the expected values
        // and would compare fields that were never stored.
        ASSERT_EQ(f.fields, static_cast<int>(c.values.size()));
        int low = 0;
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            EXPECT_EQ(values[k], c.values[k]) << "field " << k;
            // Works out the expected low count from the expected values, 39 being the highest low
            // one. "39 40 1023x" gives 1.
            low += c.values[k] <= 39;
        }
        EXPECT_EQ(f.low, low);
    }
}

// A line is a zero line from nine low fields on; eight are not enough. Words count as 0 and
// negative numbers are low too, so nine of either make a zero line, and so do nine fields of 39,
// but not nine of 40. An empty line has no low field and is therefore data.
TEST(LineParser, ClassifiesByLowValuesAmongTheFirst32Fields) {
    struct Case {
        std::string line;
        bool zero;
    };
    std::string forty = line_with(0);
    // Takes off the newline, so that the eight zeros join the same line as fields 33 to 40.
    forty.pop_back();
    for (int i = 0; i < 8; ++i)
        forty += " 0";
    const std::vector<Case> cases = {
        {"0 0 0 0 0 0 0 0", false},
        {"0 0 0 0 0 0 0 0 0", true},
        {"a b c d e f g h i", true},
        {"-1 -1 -1 -1 -1 -1 -1 -1 -1", true},
        {"39 39 39 39 39 39 39 39 39", true},
        {"40 40 40 40 40 40 40 40 40", false},
        {line_with(8).substr(0, line_with(8).size() - 1), false},
        {line_with(9).substr(0, line_with(9).size() - 1), true},
        {forty, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::int32_t values[kNChan] = {};
        EXPECT_EQ(is_zero_line(parse_line_text(c.line, values)), c.zero);
    }
}

// Frame control in configuration "TPC", line block by line block: a zero line
// after more than 225 samples hands the frame over; more than 12 zero lines
// make the next data line start a new frame; a frame that reaches 300 samples
// starts again at the next data line.
TEST(AdcReader, FrameControlStepByStep) {
    struct Step {
        std::string lines;
        int nSamples;
        int nZeroLines;
        int framesHandedOver;
        int handedOverLength;  // length of the frame handed over, if any
    };
    // Read in order, each step going on from the state before it. After the hand-over the sample
    // count is 0, so two more zero lines raise the zero count to 3 without a second frame. The 13
    // zero lines leave the 100 open samples in place; it is the next data line that drops them and
    // starts at 1. The later gap of 4 is short enough to join, so 100 and 200 samples make 300,
    // and one more data line starts again at 1.
    const std::vector<Step> steps = {
        {zeros(20), 0, 20, 0, 0},  {data(230), 230, 0, 0, 0}, {zeros(1), 0, 1, 1, 230},
        {zeros(2), 0, 3, 0, 0},    {data(100), 100, 0, 0, 0}, {zeros(13), 100, 13, 0, 0},
        {data(1), 1, 0, 0, 0},     {data(99), 100, 0, 0, 0},  {zeros(4), 100, 4, 0, 0},
        {data(200), 300, 0, 0, 0}, {data(1), 1, 0, 0, 0},     {data(239), 240, 0, 0, 0},
    };
    // State and reader are shared by the steps, while sink and source are new for each, so the
    // frames counted belong to that step alone.
    FrameState state;
    AdcReader reader(4096);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        test::RecordingSink sink;
        MemorySource src(steps[i].lines);
        const ReadResult r = reader.read(src, detector_config(kTpc).minSamples, state, sink);
        EXPECT_EQ(r.stop, ReadStop::EndOfInput);
        EXPECT_EQ(state.nSamples, steps[i].nSamples);
        EXPECT_EQ(state.nZeroLines, steps[i].nZeroLines);
        ASSERT_EQ(static_cast<int>(sink.frames.size()), steps[i].framesHandedOver);
        if (!sink.frames.empty()) {
            EXPECT_EQ(static_cast<int>(sink.frames[0].samples.size()), steps[i].handedOverLength);
        }
    }
}

TEST(AdcReader, FrameBoundaries) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<int> frames;  // lengths handed over
        int nSamplesAfter;
    };
    const int tpc = detector_config(kTpc).minSamples;
    const std::vector<Case> cases = {
        {"minSamples is not enough", data(tpc) + zeros(1), {}, tpc},
        {"minSamples + 1 is", data(tpc + 1) + zeros(1), {tpc + 1}, 0},
        {"300 in a row", data(300) + zeros(1), {300}, 0},
        {"301 start over", data(301) + zeros(1), {}, 1},
        {"530 leave the last 230", data(530) + zeros(1), {230}, 0},
        {"12 zero lines join", data(100) + zeros(12) + data(130) + zeros(1), {230}, 0},
        {"13 zero lines split", data(100) + zeros(13) + data(130) + zeros(1), {}, 130},
        {"open frame at the end", zeros(3) + data(260), {}, 260},
        {"zero line without newline", data(260) + kZero.substr(0, kZero.size() - 1), {}, 260},
        {"empty lines are data", data(200) + repeat("\n", 30) + zeros(1), {230}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = fast_read(c.input, tpc);
        ASSERT_EQ(r.frames.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(static_cast<int>(r.frames[i].samples.size()), c.frames[i]);
        }
        EXPECT_EQ(r.state.nSamples, c.nSamplesAfter);
        EXPECT_EQ(r.read.stop, ReadStop::EndOfInput);
    }
}

// Values persist from line to line, and a short line overwrites just the channels it names. The
// first sample is 7, 8 and then zeros, the second is 600 throughout, and the third is 1, 2 and
// then 600 carried over. data(0) adds nothing, so three samples remain.
TEST(AdcReader, ShortLinesCarryEarlierValuesAndValuesStartAtZero) {
    // Channel 3 is never set by the long lines' successors: they hold 2 fields.
    std::string input = "7 8\n" + line_with(0, 600) + "1 2\n";
    const auto r = fast_read(input + data(0), 225);
    EXPECT_EQ(r.state.lineValues[0], 1);
    EXPECT_EQ(r.state.lineValues[1], 2);
    EXPECT_EQ(r.state.lineValues[2], 600);
    EXPECT_EQ(r.state.frame.at(2, 0), 0);  // before any line set channel 2
    EXPECT_EQ(r.state.frame.at(2, 2), 600);
    EXPECT_EQ(r.state.frame.at(0, 2), 1);
    EXPECT_EQ(r.state.nSamples, 3);
}

TEST(AdcReader, LineLengthLimit) {
    std::string fields = kData;
    fields.pop_back();
    // Lines of 99,999 and 100,000 characters: one field, and 32 plain fields.
    const std::string oks[] = {"5" + std::string(99998, ' ') + "\n",
                               fields + std::string(99999 - fields.size(), ' ') + "\n"};
    const std::string tooLongs[] = {"5" + std::string(99999, ' ') + "\n",
                                    fields + std::string(100000 - fields.size(), ' ') + "\n"};
    for (ReaderPath path : supported_reader_paths()) {
        // Blocks of 4096 are far shorter than these lines, so the reader has to carry an
        // unfinished line over many blocks and still count its length correctly.
        for (std::size_t block : {std::size_t{4096}, AdcReader::kDefaultBlock}) {
            for (int kind = 0; kind < 2; ++kind) {
                SCOPED_TRACE(::testing::Message()
                             << reader_path_name(path) << " block " << block << " kind " << kind);
                const std::string& ok = oks[kind];
                const std::string& tooLong = tooLongs[kind];
                auto read = [&](const std::string& in) {
                    return fast_read(in, 225, block, SIZE_MAX, path);
                };
                auto r = read(data(3) + ok + data(2));
                EXPECT_EQ(r.read.stop, ReadStop::EndOfInput);
                // Three lines before, the long one and two after make 6. The sample at index 3
                // comes from the long line, so its value shows that it was parsed and not just
                // skipped.
                EXPECT_EQ(r.read.lines, 6);
                EXPECT_EQ(r.state.frame.at(0, 3), kind == 0 ? 5 : 500);

                r = read(data(3) + tooLong + data(2));
                EXPECT_EQ(r.read.stop, ReadStop::LineTooLong);
                // The stop line counts from 1 and names the line that is too long, while lines
                // counts those finished before it.
                EXPECT_EQ(r.read.stopLine, 4);
                EXPECT_EQ(r.read.lines, 3);

                // A long last line without newline is still a line of 100000 characters.
                r = read(data(1) + tooLong.substr(0, tooLong.size() - 1));
                EXPECT_EQ(r.read.stop, ReadStop::LineTooLong);
                // A line within the limit but without a newline ends the input normally and isn't
                // counted, leaving the one data line.
                r = read(data(1) + ok.substr(0, ok.size() - 1));
                EXPECT_EQ(r.read.stop, ReadStop::EndOfInput);
                EXPECT_EQ(r.read.lines, 1);
            }
        }
    }
}

TEST(AdcReader, ReadErrorStopsTheReading) {
    for (ReaderPath path : supported_reader_paths()) {
        SCOPED_TRACE(reader_path_name(path));
        AdcReader reader(4096, path);
        test::ChunkedSource src(data(230) + zeros(1) + data(5), 1000, true);
        test::RecordingSink sink;
        FrameState state;
        const ReadResult r = reader.read(src, 225, state, sink);
        EXPECT_EQ(r.stop, ReadStop::ReadError);
        EXPECT_EQ(r.errorCode, EIO);
        EXPECT_EQ(r.stopLine, 237);
        EXPECT_EQ(sink.frames.size(), 1u);
    }
}

// Every path this machine can run, read in blocks and pieces of several sizes.
void expect_same_as_reference(const std::string& input, int minSamples) {
    const reference::Result ref = reference::read(input, minSamples);
    for (ReaderPath path : supported_reader_paths()) {
        for (std::size_t block :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, AdcReader::kDefaultBlock}) {
            for (std::size_t chunk : {std::size_t{3}, std::size_t{65536}, SIZE_MAX}) {
                SCOPED_TRACE(::testing::Message()
                             << reader_path_name(path) << " block " << block << " chunk " << chunk);
                const auto fast = fast_read(input, minSamples, block, chunk, path);
                EXPECT_EQ(fast.read.stop == ReadStop::LineTooLong, ref.stoppedEarly);
                EXPECT_EQ(fast.read.lines, ref.lines);
                EXPECT_EQ(fast.state.nSamples, ref.nSamples);
                EXPECT_EQ(fast.state.nZeroLines, ref.nZeroLines);
                // Fatal, because the loop below indexes the fast reader's frames by the
                // reference's count.
                ASSERT_EQ(fast.frames.size(), ref.frames.size());
                for (std::size_t i = 0; i < ref.frames.size(); ++i) {
                    ASSERT_EQ(fast.frames[i].samples, ref.frames[i].samples) << "frame " << i;
                }
                if (ref.lines > 0 && !ref.stoppedEarly) {
                    EXPECT_EQ(fast.state.lineValues, ref.lineValues);
                }
                if (chunk == 3 && block > 4096) break;  // slow and covered by the smaller blocks
            }
        }
    }
}

TEST(AdcReaderDifferential, GeneratedRunsOfBothConfigurations) {
    for (bool oxel : {false, true}) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "oxel " << oxel << " crlf " << crlf);
            GenOptions opt;
            opt.config = oxel ? kOxel : kTpc;
            opt.crlf = crlf;
            opt.frames = 6;
            opt.seed = 7;
            const std::string run = generate_run_string(opt);
            expect_same_as_reference(run, detector_config(oxel ? kOxel : kTpc).minSamples);
            // Generated lines, CRLF ones included, never need the line parser.
            for (ReaderPath path : supported_reader_paths()) {
                SCOPED_TRACE(reader_path_name(path));
                const auto r = fast_read(run, detector_config(oxel ? kOxel : kTpc).minSamples,
                                         AdcReader::kDefaultBlock, SIZE_MAX, path);
                EXPECT_EQ(r.frames.size(), 6u);
                // Equal results alone would also come from the slower line parser; this shows that
                // it wasn't used.
                EXPECT_EQ(r.read.plainLines, r.read.lines);
            }
        }
    }
}

// Random lines built from the pieces that matter to the rules.
std::string random_input(std::mt19937_64& rng) {
    static const std::vector<std::string> tokens = {
        "0",       "5",          "39",           "40",
        "512",     "1023",       "-7",           "+3",
        "12.5",    "abc",        "\r",           "\t9",
        "4\t5",    "2147483648", "-99999999999", "00000000000000042",
        "1234567", "12345678",   "x1",           "",
    };
    std::string s;
    const int lines = std::uniform_int_distribution<int>(1, 900)(rng);
    for (int i = 0; i < lines; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 11)(rng);
        if (kind < 4) {
            s += kData;
        } else if (kind < 6) {
            s += kZero;
        } else if (kind < 8) {
            // Full lines of plain numbers of any length, leading zeros included.
            const int n = std::uniform_int_distribution<int>(31, 34)(rng);
            for (int k = 0; k < n; ++k) {
                const int digits = std::uniform_int_distribution<int>(1, 9)(rng);
                for (int d = 0; d < digits; ++d) {
                    s += static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(rng));
                }
                s += std::string(std::uniform_int_distribution<int>(1, 2)(rng), ' ');
            }
            s += std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? "\r\n" : "\n";
        } else {
            const int n = std::uniform_int_distribution<int>(0, 45)(rng);
            for (int k = 0; k < n; ++k) {
                s += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(rng)];
                // No space at all is allowed too, which glues tokens together: "39" and "40"
                // become 3940, and "12.5" and "abc" one field that reads as 12.
                s += std::string(std::uniform_int_distribution<int>(0, 2)(rng), ' ');
            }
            if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) s += '\0';
            s += std::uniform_int_distribution<int>(0, 20)(rng) == 0 ? "\r\n" : "\n";
        }
    }
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) s += "1 2 3";  // no newline
    return s;
}

// The list of supported paths starts with Sse2, and its last entry is the default. A null or
// unknown name selects that default instead of failing.
TEST(ReaderPath, ChosenByNameWhenThisMachineHasIt) {
    const std::vector<ReaderPath> paths = supported_reader_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), ReaderPath::Sse2);
    EXPECT_EQ(choose_reader_path(nullptr), paths.back());
    EXPECT_EQ(choose_reader_path("no such path"), paths.back());
    for (ReaderPath p : paths) {
        EXPECT_EQ(choose_reader_path(reader_path_name(p)), p);
        EXPECT_EQ(AdcReader(4096, p).path(), p);
    }
    // The two fallbacks differ: choosing an unsupported path by name gives the last supported one,
    // while passing it straight to AdcReader gives Sse2. On a machine with both paths this loop
    // checks nothing.
    for (ReaderPath p : {ReaderPath::Avx2, ReaderPath::Avx512}) {
        if (!reader_path_supported(p)) {
            EXPECT_EQ(choose_reader_path(reader_path_name(p)), paths.back());
            EXPECT_EQ(AdcReader(4096, p).path(), ReaderPath::Sse2);
        }
    }
}

// Hand-made lines at the edges of the packed path, each as the first lines of a
// frame that is handed over, so that every stored value is compared.
TEST(AdcReaderDifferential, PackedPathEdges) {
    // The last space is removed before the ending is added, so endings such as " \r\n" control
    // exactly what follows the last field. Without fields the line is just its ending.
    auto line = [](const std::vector<std::string>& fields, const char* end = "\n") {
        std::string s;
        for (const std::string& f : fields)
            s += f + ' ';
        if (!s.empty()) s.pop_back();
        return s + end;
    };
    // Spreads n copies of v evenly among total fields. For n = 9 and 32 fields the spacing is 32 /
    // 9 = 3, so v stands at 0, 3 and so on up to 24. n must lie between 1 and total, or the
    // spacing can't be used as a divisor.
    auto some = [](int n, const std::string& v, int total = kNChan,
                   const std::string& rest = "500") {
        std::vector<std::string> f;
        for (int k = 0; k < total; ++k)
            f.push_back(k % (total / n) == 0 && k / (total / n) < n ? v : rest);
        return f;
    };
    std::vector<std::pair<std::string, std::string>> cases;  // name, first lines of a frame
    // Low values: 39 and below, 30 to 39 included, whatever the leading zeros.
    for (const char* v : {"0", "9", "29", "30", "35", "39", "039", "0039", "40", "0040", "49",
                          "130", "139", "300", "1039", "3039", "9999"}) {
        // Nine copies make a zero line when v is low and eight don't, so the pair shows the class
        // of v. 039 is low, while 1039 is not, though it ends in the same two digits.
        cases.push_back({std::string("nine of ") + v, line(some(9, v)) + line(some(8, v))});
    }
    // Four digits stay packed, five or more do not.
    for (const char* v : {"1000", "9999", "0000", "10000", "12345", "99999", "00039", "00040",
                          "123456", "1234567", "12345678"}) {
        std::vector<std::string> f = some(3, v);
        // some(3, v) puts v at 0, 10 and 20; this adds it as the last field, right before the
        // newline.
        f.back() = v;
        cases.push_back({std::string("fields of ") + v, line(f) + line(some(9, v))});
    }
    // The bound of 32 fields: fewer carry earlier values, more are ignored.
    std::vector<std::string> counted;
    // Rising values make a field stored in the wrong channel show up. The 31 fields leave the last
    // channel at 500 from the line before; the list then grows to 32 and 33 fields, so the order
    // of these cases matters.
    for (int k = 0; k < 31; ++k)
        counted.push_back(std::to_string(600 + k));
    std::vector<std::string> forty = some(1, "700", kNChan);
    for (int k = 0; k < 8; ++k)
        forty.push_back("0");
    std::vector<std::string> tail5 = forty;
    tail5.back() = "12345";
    cases.push_back({"31 fields", line(some(1, "900")) + line(counted) + line(some(1, "800"))});
    counted.push_back("631");
    cases.push_back({"32 fields", line(counted) + line(some(1, "800"))});
    counted.push_back("0");
    cases.push_back({"33 fields", line(counted) + line(counted, "\r\n")});
    cases.push_back({"40 fields, 8 zeros after the 32nd", line(forty) + line(tail5)});
    // 0 and 7 are both low, so these are two zero lines, each far longer than 32 fields.
    cases.push_back({"200 fields of 0", line(std::vector<std::string>(200, "0")) +
                                            line(std::vector<std::string>(200, "7"))});
    cases.push_back({"line ends", line(some(1, "600"), "\r\n") + line(some(1, "601"), " \r\n") +
                                      "\r\n" + line(some(1, "602"), "  \n") + "\n"});
    // Short first fields whose four bytes reach back into the line before.
    cases.push_back({"short first fields", "x7\n" + line(some(1, "5")) + "8\t9\r\n" +
                                               line(some(1, "61")) + "a\n" + line(some(1, "0")) +
                                               "\xff\x80\n" + line(some(1, "703"))});

    // Every field length across every 64-byte boundary: the same lines shifted.
    // A line of one field of five digits is not plain wherever that field lies.
    std::vector<std::string> lengths;
    // Gives 1, 12, 123 and 1234 in turn. 1 and 12 are low, so 16 of the 32 fields are, and the
    // line is a zero line. Shifts of 0 to 63 spaces move its fields through the positions of a
    // 64-byte block.
    for (int k = 0; k < kNChan; ++k)
        lengths.push_back(std::string("1234").substr(0, 1 + k % 4));
    std::vector<std::string> oneLong(kNChan, "1234");
    oneLong[12] = "56789";
    for (int shift = 0; shift < 64; ++shift) {
        const std::string pad(static_cast<std::size_t>(shift), ' ');
        cases.push_back({"shift " + std::to_string(shift),
                         pad + line(lengths) + pad + line(oneLong, "\r\n") + pad + line(lengths)});
    }

    const int tpc = detector_config(kTpc).minSamples;
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        // The 230 data lines carry the frame past the minimum, and the few lines of a case keep it
        // below 300, so those of them that are data stay at the front of the frame handed over.
        const std::string input = lines + data(230) + zeros(1);
        // Makes sure that a frame exists to compare; two readers that both handed over nothing
        // would agree as well.
        ASSERT_EQ(reference::read(input, tpc).frames.size(), 1u);
        expect_same_as_reference(input, tpc);
        if (HasFatalFailure()) return;
    }
}

// Which lines the plain-line path takes on every path; the line parser reads the
// rest. Plain lines, CRLF ones included, are what keeps the reader fast.
TEST(AdcReader, PlainLinesTakeThePlainPath) {
    std::string fours;
    for (int k = 0; k < kNChan; ++k)
        fours += "1234 ";
    fours.pop_back();
    // Drops the first "1234 ", leaving 31 fields, so that one field put in front makes 32 again
    // and is the sole reason for a line not being plain.
    const std::string line31 = fours.substr(5);
    struct Case {
        std::string line;
        bool plain;
    };
    // A plain line has at least 32 fields of one to four digits, with spaces around them and at
    // most one carriage return directly after the last. A space before that return makes it a
    // field of its own, and a five-digit field counts against the line even after the 32nd.
    const std::vector<Case> cases = {
        {fours + "\n", true},
        {"  " + fours + "   \n", true},
        {fours + "\r\n", true},
        {fours + " 7 8\n", true},
        {fours + " \r\n", false},
        {line31 + "\n", false},
        {"12345 " + line31 + "\n", false},
        {fours + " 12345\n", false},
        {"-1 " + line31 + "\n", false},
        {"1\t" + line31 + "\n", false},
        {fours + "\r\r\n", false},
    };
    for (ReaderPath path : supported_reader_paths()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << reader_path_name(path) << " " << c.line);
            const auto r = fast_read(c.line, 225, AdcReader::kDefaultBlock, SIZE_MAX, path);
            EXPECT_EQ(r.read.lines, 1);
            EXPECT_EQ(r.read.plainLines, c.plain ? 1 : 0);
        }
    }
}

// The count of zero lines in a row stops at its limit: a data line after any
// number of them still drops the open frame.
TEST(AdcReader, ZeroLineCountSaturates) {
    FrameState state;
    state.nSamples = 100;
    // Three more zero lines would take the count past INT_MAX, and signed overflow is undefined.
    // The count must stay large, so that the data line drops the 100 open samples and starts again
    // at 1 with a zero count of 0.
    state.nZeroLines = INT_MAX - 1;
    AdcReader reader(4096);
    test::RecordingSink sink;
    const std::string gapThenData = zeros(3) + data(1);
    MemorySource src(gapThenData);
    reader.read(src, 225, state, sink);
    EXPECT_EQ(state.nSamples, 1);
    EXPECT_EQ(state.nZeroLines, 0);
    const std::string three = zeros(3);
    MemorySource more(three);
    reader.read(more, 225, state, sink);
    // After the data line counting starts afresh, so the limit leaves no trace.
    EXPECT_EQ(state.nZeroLines, 3);
    state.nZeroLines = INT_MAX;
    const std::string two = zeros(2);
    MemorySource last(two);
    reader.read(last, 225, state, sink);
    EXPECT_EQ(state.nZeroLines, INT_MAX);
}

TEST(AdcReaderDifferential, RandomLines) {
    // A fixed seed repeats the inputs from run to run, though the standard leaves the
    // distributions' algorithm open, so another library may give other lines.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const std::string input = random_input(rng);
        // Even rounds use a minimum of 225 samples and odd ones 200, so frames are closed at two
        // different lengths.
        expect_same_as_reference(input, i % 2 ? 200 : 225);
        // Ends at the first fatal mismatch, with the round's number in the trace.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ampgain
