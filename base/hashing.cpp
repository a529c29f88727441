/*
 * Turns XXH3 hashes into hex text, of bytes given at once or in pieces, and derives a file's key
 * from its resolved path, not its content. Both 128-bit routes end in to_hex, so the same bytes
 * give the same text.
 */
#include "base/hashing.h"

#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace ampgain {
namespace {

std::string to_hex(XXH128_hash_t h) {
    XXH128_canonical_t canonical;
    // Fixes the byte order, so the text does not depend on the machine's.
    XXH128_canonicalFromHash(&canonical, h);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : canonical.digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

XXH3_state_t* state(void* p) {
    return static_cast<XXH3_state_t*>(p);
}

}  // namespace

std::string xxh3_128_hex(std::string_view bytes) {
    return to_hex(XXH3_128bits_dispatch(bytes.data(), bytes.size()));
}

Xxh3Stream::Xxh3Stream() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    // The state must be reset before the first update.
    XXH3_128bits_reset(state(state_));
}

Xxh3Stream::~Xxh3Stream() {
    XXH3_freeState(state(state_));
}

void Xxh3Stream::update(const void* data, std::size_t n) {
    XXH3_128bits_update_dispatch(state(state_), data, n);
}

// The digest leaves the state unchanged, so more updates may follow.
std::string Xxh3Stream::hex() const {
    return to_hex(XXH3_128bits_digest(state(state_)));
}

std::optional<std::string> adc_file_key(const std::string& path) {
    // With a null buffer realpath() allocates the result by malloc, hence free as deleter.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return std::nullopt;
    const std::string_view text(resolved.get());
    // 16 digits and the NUL; %016llx keeps leading zeros.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(text.data(), text.size())));
    return std::string(key);
}

}  // namespace ampgain
