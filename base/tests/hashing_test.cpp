/*
 * Pins down the digest helpers and the UTC time text. The digest must not depend on how the input
 * is cut into pieces, and an ADC file's key must depend on the file that its path resolves to, so
 * the tests reach one file by several spellings.
 */
#include "base/hashing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/time.h"
#include "tests/support/files.h"

namespace ampgain {
namespace {

namespace fs = std::filesystem;

TEST(Hashing, Xxh3HexIsTheCanonicalDigestWhetherGivenWholeOrInPieces) {
    EXPECT_EQ(xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");
    const std::string text(1000, 'x');
    Xxh3Stream stream;
    stream.update(text.data(), 1);
    // An update of no bytes between two real ones must leave the digest unchanged.
    stream.update(text.data() + 1, 0);
    stream.update(text.data() + 1, text.size() - 1);
    EXPECT_EQ(stream.hex(), xxh3_128_hex(text));
    EXPECT_NE(xxh3_128_hex("a"), xxh3_128_hex("b"));
}

// The report names PNG pages with the key and the dashboard looks them up
// with it: one behaviour for both, also where the path does not resolve.
TEST(Hashing, AdcFileKeyResolvesLinksAndIsNoneWhereThePathDoesNotResolve) {
    test::TempDir dir;
    test::write_file(dir.path() / "a_adc.txt", "1\n");
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink(dir.path() / "a_adc.txt", dir.path() / "link_adc.txt");
    const std::optional<std::string> key = adc_file_key((dir.path() / "a_adc.txt").string());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 16u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(adc_file_key((dir.path() / "sub" / ".." / "a_adc.txt").string()), key);
    EXPECT_EQ(adc_file_key((dir.path() / "link_adc.txt").string()), key);
    // Same content as a_adc.txt under another name: the key has to tell files apart by path, not
    // by bytes.
    test::write_file(dir.path() / "b_adc.txt", "1\n");
    EXPECT_NE(adc_file_key((dir.path() / "b_adc.txt").string()), key);

    EXPECT_EQ(adc_file_key((dir.path() / "gone_adc.txt").string()), std::nullopt);
    // A regular file used as a directory fails to resolve, like a missing name.
    EXPECT_EQ(adc_file_key((dir.path() / "a_adc.txt" / "x").string()), std::nullopt);
    fs::remove(dir.path() / "a_adc.txt");
    // The link still exists here, but its target is gone.
    EXPECT_EQ(adc_file_key((dir.path() / "link_adc.txt").string()), std::nullopt);
}

TEST(Time, UtcTimeIsIso8601WithZ) {
    EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_time(1772352000), "2026-03-01T08:00:00Z");
    EXPECT_EQ(utc_now().size(), 20u);
}

}  // namespace
}  // namespace ampgain
