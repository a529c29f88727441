// Properties of the text repairs over random bytes: whatever a record or a
// folder name holds, the page gets valid UTF-8 and a data block that parses
// back to the same value and cannot end its script element.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "dashboard/campaign_view.h"
#include "dashboard/dashboard_page.h"

namespace ampgain::dashboard {
namespace {

// A strict decoder, written apart from valid_utf8: true when `s` is UTF-8.
bool is_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: C3 gives 2, E2 gives 3 and F0 gives 4. A
        // continuation byte such as A9 matches none of them and gets 0, so it cannot start a
        // character.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
        // The mask drops the length bits and keeps the payload, 5, 4 or 3 bits for two, three or
        // four bytes.
        std::uint32_t cp = len == 1   ? b
                           : len == 2 ? (b & 0x1Fu)
                           : len == 3 ? (b & 0x0Fu)
                                      : (b & 0x07u);
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c >> 6) != 2) return false;
            // Each further byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // The table is indexed by length and holds the smallest code point that needs it. C0 80
        // decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800, a
        // surrogate.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string random_text(std::mt19937& rng) {
    // Mostly the bytes that matter: markup, quotes, separators, UTF-8 lead
    // and continuation bytes.
    static const std::string kPieces[] = {"<",
                                          ">",
                                          "&",
                                          "\"",
                                          "'",
                                          "/",
                                          "</script",
                                          "<!--",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xC3",
                                          "\xA9",
                                          "\xED\xA0\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "a",
                                          " "};
    // Both bounds are inclusive. Indices 0 to 16 pick one of the 17 pieces and 17 stands for a
    // random byte, so a new piece means changing this bound and the comparison below.
    std::uniform_int_distribution<int> length(0, 24), piece(0, 17), byte(0, 255);
    std::string s;
    for (int n = length(rng); n > 0; --n) {
        const int p = piece(rng);
        s += p < 17 ? kPieces[p] : std::string(1, static_cast<char>(byte(rng)));
    }
    return s;
}

TEST(TextSafety, RepairedTextIsUtf8AndRepairingTwiceChangesNothing) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string in = random_text(rng);
        const std::string out = valid_utf8(in);
        ASSERT_TRUE(is_utf8(out)) << testing::PrintToString(in);
        ASSERT_EQ(valid_utf8(out), out);
        // Without this check a repair that returned an empty string for everything would pass the
        // two above.
        if (is_utf8(in)) {
            ASSERT_EQ(out, in);
        }
    }
}

TEST(TextSafety, TheDataBlockParsesBackAndHidesEveryClosingSequence) {
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
        // The name is repaired first because dump throws on a string that is not valid UTF-8.
        const std::string name = valid_utf8(random_text(rng));
        const nlohmann::json value = {{"name", name}, {"list", {name, 1.5, nullptr}}};
        const std::string safe = script_safe_json(value.dump());
        ASSERT_EQ(safe.find('<'), std::string::npos);
        ASSERT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos);
        ASSERT_EQ(safe.find("\xE2\x80\xA9"), std::string::npos);
        // The list mixes text, a number and null, so the escaping must leave the other JSON types
        // intact as well.
        ASSERT_EQ(nlohmann::json::parse(safe), value) << testing::PrintToString(name);
    }
}

}  // namespace
}  // namespace ampgain::dashboard
