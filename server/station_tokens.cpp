/*
 * Makes upload tokens from the system's random bytes, reduces a token to the SHA-256 digits under
 * which it is stored and looked up, and checks station names.
 */
#include "server/station_tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace ampgain::server {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

Result<std::string> new_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail("the system gives no random bytes");
    // Four characters of prefix and two digits for each of 32 bytes: 68 characters.
    return "agt_" + hex(bytes.data(), bytes.size());
}

std::string token_hash(const std::string& token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    // The empty string stands for a failed digest, since a real one has 64 digits.
    if (EVP_Digest(token.data(), token.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1)
        return "";
    return hex(digest.data(), n);
}

bool valid_station_name(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    // The ranges are spelled out, so the locale has no say and the bytes of a UTF-8 letter are
    // refused.
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

}  // namespace ampgain::server
