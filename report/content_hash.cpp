#include "report/content_hash.h"

#include <xxh_x86dispatch.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace ampgain::report {
namespace {

std::string to_hex(XXH128_hash_t h) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, h);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : canonical.digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace

HashingSource::HashingSource(ByteSource& inner) : inner_(inner), state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(state_);
}

HashingSource::~HashingSource() {
    XXH3_freeState(state_);
}

long HashingSource::read(char* dst, std::size_t n) {
    const long got = inner_.read(dst, n);
    if (got < 0) {
        failed_ = true;
        return got;
    }
    XXH3_128bits_update_dispatch(state_, dst, static_cast<std::size_t>(got));
    bytes_ += static_cast<std::uint64_t>(got);
    return got;
}

bool HashingSource::drain() {
    std::vector<char> block(std::size_t{1} << 20);
    for (;;) {
        const long got = read(block.data(), block.size());
        if (got == 0) return true;
        if (got < 0) return false;
    }
}

std::string HashingSource::hex() const {
    return to_hex(XXH3_128bits_digest(state_));
}

std::string xxh3_128_hex(std::string_view bytes) {
    return to_hex(XXH3_128bits_dispatch(bytes.data(), bytes.size()));
}

std::string adc_file_key(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    const std::string_view key = resolved ? std::string_view(resolved.get()) : path;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(key.data(), key.size())));
    return text;
}

}  // namespace ampgain::report
