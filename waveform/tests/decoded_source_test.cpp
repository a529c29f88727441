/*
 * Compresses generated ADC runs in memory, feeds the bytes through DecodedSource and checks the
 * text, the reported codec and the errors that come out. Most tests follow one path: compress()
 * makes the bytes, test::ChunkedSource offers them in pieces of a chosen size, DecodedSource
 * decodes them, and drain() gathers text and failure into a Drained. One test puts AdcReader
 * behind the source instead of drain(). The CompressedRun tests run the whole tool as a process
 * and compare its exit status, stderr and gain log.
 */
#include "waveform/decoded_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/reader.h"
#include "tools/adc_compress.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string compress(Codec codec, const std::string& text) {
    Result<std::string> packed = compress_text(codec, text);
    EXPECT_TRUE(packed.ok());
    // EXPECT_TRUE records a failed compression but does not stop the test, so the empty string
    // keeps a failed result from being dereferenced here.
    return packed ? std::move(*packed) : std::string();
}

// The order matters: SameGainLogAsThePlainRun pairs these by index with its file names.
const Codec kCodecs[] = {Codec::Gzip, Codec::Zstd, Codec::Xz, Codec::Bzip2};

std::string small_run(bool crlf = false) {
    GenOptions opt;
    // ReaderStopsEarlyWithoutWaitingForTheRest counts on exactly three frames.
    opt.frames = 3;
    opt.crlf = crlf;
    return generate_run_string(opt);
}

// On a failure, text still holds what was delivered before it; err and why mean something only
// when failed is true.
struct Drained {
    std::string text;
    bool failed = false;
    int err = 0;
    std::string why;
};

// Everything the source delivers, read in pieces of `piece` bytes.
Drained drain(DecodedSource& src, std::size_t piece) {
    Drained d;
    std::vector<char> buf(piece);
    for (;;) {
        const long got = src.read(buf.data(), piece);
        if (got < 0) {
            d.failed = true;
            // Saved straight after the read, before another call can change errno.
            d.err = errno;
            // A std::string must not be built from a null pointer, so a source without a reason of
            // its own gives "".
            d.why = src.error_text() != nullptr ? src.error_text() : "";
            return d;
        }
        if (got == 0) return d;
        // The buffer has no terminator and a read may fill only part of it, so the count decides
        // how much is taken.
        d.text.append(buf.data(), static_cast<std::size_t>(got));
    }
}

TEST(DecodedSource, CodecsAreKnownByTheirMagicBytes) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view head;
        Codec codec;
    };
    // The sv suffix keeps embedded zero bytes. As a plain C string the six-byte xz head would end
    // before its \x00 and become the five-byte head that is expected to be Plain.
    const Case cases[] = {
        {"\x1F\x8B\x08\x00\x00\x00"sv, Codec::Gzip},
        {"\x28\xB5\x2F\xFD\x00\x00"sv, Codec::Zstd},
        {"\x5E\x2A\x4D\x18\x00\x00"sv, Codec::Zstd},
        {"\xFD\x37zXZ\x00"sv, Codec::Xz},
        {"BZh91AY"sv, Codec::Bzip2},
        {"BZh0"sv, Codec::Plain},
        {"BZh"sv, Codec::Plain},
        {"\x1F"sv, Codec::Plain},
        {"\xFD\x37zXZ"sv, Codec::Plain},
        {"512 498 507\n"sv, Codec::Plain},
        {""sv, Codec::Plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.head));
        EXPECT_EQ(codec_of(c.head), c.codec);
    }
}

TEST(DecodedSource, EveryCodecGivesBackTheText) {
    const std::string a = small_run();
    // Made with crlf set so that it differs from a; a lost, repeated or swapped stream then shows
    // in a + b.
    const std::string b = small_run(true);
    for (Codec codec : kCodecs) {
        struct Case {
            const char* name;
            std::string compressed;
            std::string text;
        };
        const std::vector<Case> cases = {
            {"one stream", compress(codec, a), a},
            {"concatenated", compress(codec, a) + compress(codec, b), a + b},
            {"empty", compress(codec, ""), ""},
            {"empty between", compress(codec, a) + compress(codec, "") + compress(codec, b), a + b},
        };
        for (const Case& c : cases) {
            // One-byte pieces split every header and every boundary between streams across reads;
            // SIZE_MAX sets no practical limit on a piece.
            for (std::size_t rawPiece : {std::size_t{1}, std::size_t{4093}, SIZE_MAX}) {
                if (rawPiece == 1 && c.compressed.size() > 200000) continue;
                SCOPED_TRACE(::testing::Message()
                             << codec_name(codec) << " " << c.name << " raw " << rawPiece);
                test::ChunkedSource raw(c.compressed, rawPiece);
                DecodedSource src(raw);
                const Drained d = drain(src, rawPiece == 1 ? 777 : 1 << 20);
                EXPECT_FALSE(d.failed) << d.why;
                EXPECT_EQ(src.codec(), codec);
                // EXPECT_EQ would print both runs in full on a mismatch.
                EXPECT_TRUE(d.text == c.text);
            }
        }
    }
}

// Zero bytes after a gzip file's last member are padding (of a tape or disk
// block) and end it, as gzip -d takes them; anything else after the zeros,
// and zeros after the other formats, stay errors.
TEST(DecodedSource, GzipZeroPaddingEndsTheStream) {
    const std::string a = small_run();
    const std::string gz = compress(Codec::Gzip, a);
    const struct {
        const char* name;
        std::string bytes;
        bool failed;
    } cases[] = {
        {"one zero", gz + std::string(1, '\0'), false},
        {"a block of zeros", gz + std::string(4096 * 3 + 17, '\0'), false},
        {"zeros after a concatenation", gz + gz + std::string(512, '\0'), false},
        {"text after the zeros", gz + std::string(512, '\0') + "1 2\n", true},
        {"zstd with zeros", compress(Codec::Zstd, a) + std::string(512, '\0'), true},
    };
    for (const auto& c : cases) {
        // In pieces of 1000 bytes the 4096 * 3 + 17 = 12305 zeros span at least 13 of them, so
        // padding has to be recognised across raw reads.
        for (std::size_t piece : {std::size_t{1000}, SIZE_MAX}) {
            SCOPED_TRACE(::testing::Message() << c.name << " raw " << piece);
            test::ChunkedSource raw(c.bytes, piece);
            DecodedSource src(raw);
            const Drained d = drain(src, 1 << 20);
            EXPECT_EQ(d.failed, c.failed) << d.why;
            // Checked for the failing cases too: the first stream's text must be delivered before
            // the error.
            EXPECT_EQ(d.text.substr(0, a.size()), a);
        }
    }
}

TEST(DecodedSource, PlainTextPassesThrough) {
    for (const std::string& text :
         {small_run(), std::string(""), std::string("1"), std::string("BZh0 1 2\n")}) {
        // With two-byte pieces the first one of "BZh0 1 2\n" is only "BZ", too short to settle the
        // codec; bytes looked at for that decision must still come out as text.
        test::ChunkedSource raw(text, 2);
        DecodedSource src(raw);
        const Drained d = drain(src, 5);
        EXPECT_FALSE(d.failed);
        EXPECT_EQ(src.codec(), Codec::Plain);
        EXPECT_TRUE(d.text == text);
    }
}

// Truncated, corrupted or followed by other bytes: a read error with the
// codec's reason, after the text decoded before it.
TEST(DecodedSource, DamagedStreamsAreReadErrors) {
    const std::string text = small_run();
    for (Codec codec : kCodecs) {
        const std::string good = compress(codec, text);
        std::string flipped = good;
        // XOR with a non-zero value is certain to change the byte.
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
        struct Case {
            const char* name;
            std::string bytes;
        };
        // Six bytes are enough for each codec to be recognised, xz needing all six, so even the
        // shortest case fails in the decoder instead of passing as plain text.
        const std::vector<Case> cases = {
            {"magic only", good.substr(0, 6)},
            {"cut in half", good.substr(0, good.size() / 2)},
            {"last byte missing", good.substr(0, good.size() - 1)},
            {"a byte changed", flipped},
            {"other bytes after it", good + "512 498\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << codec_name(codec) << " " << c.name);
            test::ChunkedSource raw(c.bytes, 4096);
            DecodedSource src(raw);
            const Drained d = drain(src, 65536);
            ASSERT_TRUE(d.failed);
            EXPECT_EQ(d.err, EBADMSG);
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(d.why.rfind(std::string(codec_name(codec)) + ": ", 0), 0u) << d.why;
            // A changed byte may be found only at the stream's checksum, after the
            // damaged text; what comes before a cut is the text itself.
            if (c.bytes.size() < good.size()) {
                // Holds only if the decoded text is a prefix of the original, an empty one
                // included; extra text would also fail.
                EXPECT_TRUE(text.compare(0, d.text.size(), d.text) == 0);
            }
        }
    }
}

TEST(DecodedSource, ReadErrorOfTheRawSourceIsKept) {
    const std::string good = compress(Codec::Zstd, small_run());
    test::ChunkedSource raw(good.substr(0, good.size() / 2), 4096, true);
    DecodedSource src(raw);
    const Drained d = drain(src, 65536);
    EXPECT_TRUE(d.failed);
    EXPECT_EQ(d.err, EIO);
    // The same half stream without a raw error would give EBADMSG and a "zstd: " reason. EIO with
    // no reason shows that the failed read was not reported as a damaged stream.
    EXPECT_EQ(d.why, "");
}

TEST(DecodedSource, ReaderStopsEarlyWithoutWaitingForTheRest) {
    // A line that is too long stops the reading while the decoder still has work.
    std::string text = small_run() + std::string(200000, '7') + "\n" + small_run();
    const std::string packed = compress(Codec::Gzip, text);
    test::ChunkedSource raw(packed, 1000);
    DecodedSource src(raw);
    AdcReader reader;
    FrameState st;
    test::RecordingSink sink;
    const ReadResult r = reader.read(src, 225, st, sink);
    EXPECT_EQ(r.stop, ReadStop::LineTooLong);
    // The three frames before the long line; the second small_run() must add none.
    EXPECT_EQ(sink.frames.size(), 3u);
}

// The whole tool on compressed runs: the same gain log as the plain run; a
// damaged one stops with the codec's reason and leaves the log of what was read.
class CompressedRun : public ::testing::Test {
  protected:
    // Runs in dir, so adc is a bare file name, which is also how the tool's messages show it.
    test::ProcessResult run_tool(const fs::path& dir, const std::string& adc) {
        return test::run_process({{AMPGAIN_EXE, "100000", "20mV_calib", adc},
                                  dir,
                                  {},
                                  dir / ".stdout",
                                  dir / ".stderr"});
    }
    std::string log_in(const fs::path& dir) {
        // The name contains the two arguments that run_tool passes, so they have to change
        // together.
        return test::read_file(dir / "gain_korvo100000_20mV_calib.log");
    }
    TempDir tmp_;
};

TEST_F(CompressedRun, SameGainLogAsThePlainRun) {
    GenOptions opt;
    opt.frames = 8;
    const std::string text = generate_run_string(opt);
    fs::create_directory(tmp_.path() / "plain");
    test::write_file(tmp_.path() / "plain" / "run.txt", text);
    ASSERT_EQ(run_tool(tmp_.path() / "plain", "run.txt").status, 0);
    const std::string expected = log_in(tmp_.path() / "plain");
    // With a header alone the first newline is the last character. An empty log fails as well:
    // find gives npos, and size() - 1 wraps to the same value.
    ASSERT_NE(expected.find('\n'), expected.size() - 1);  // records, not only the header

    const char* names[] = {"run.txt.gz", "run.txt.zst", "run.txt.xz", "run.txt.bz2"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        // The log's name does not depend on the input file, so each codec gets its own directory
        // to keep a log from an earlier run out of the comparison.
        const fs::path dir = tmp_.path() / codec_name(kCodecs[i]);
        fs::create_directory(dir);
        test::write_file(dir / names[i], compress(kCodecs[i], text));
        const test::ProcessResult r = run_tool(dir, names[i]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(log_in(dir), expected);
    }
    // A name says nothing: plain text called .gz is plain text.
    const fs::path dir = tmp_.path() / "named";
    fs::create_directory(dir);
    test::write_file(dir / "run.txt.gz", text);
    EXPECT_EQ(run_tool(dir, "run.txt.gz").status, 0);
    EXPECT_EQ(log_in(dir), expected);
}

TEST_F(CompressedRun, DamagedStreamStopsTheReading) {
    GenOptions opt;
    opt.frames = 8;
    const std::string text = generate_run_string(opt);
    const std::string packed = compress(Codec::Gzip, text);
    // The cut leaves the gzip header whole but removes the trailer, so decoding starts and then
    // runs out of input.
    test::write_file(tmp_.path() / "run.txt.gz", packed.substr(0, packed.size() * 3 / 4));
    const test::ProcessResult r = run_tool(tmp_.path(), "run.txt.gz");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ampgain: run.txt.gz: reading stopped at line "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": gzip: unexpected end of input\n"), std::string::npos) << r.err;
    // read_file's result for an absent file; the log must exist despite exit status 1.
    EXPECT_NE(log_in(tmp_.path()), "<missing>");

    // Plain text that begins like a bzip2 stream is read as one.
    test::write_file(tmp_.path() / "bz.txt", "BZh9 " + text);
    const test::ProcessResult b = run_tool(tmp_.path(), "bz.txt");
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("ampgain: bz.txt: reading stopped at line 1: bzip2: not bzip2 data\n"),
              std::string::npos)
        << b.err;
}

}  // namespace
}  // namespace ampgain
