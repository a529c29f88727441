/*
 * Passes reads on to the inner source and hashes and counts the bytes that come back, so the hash
 * covers what read has returned so far; drain goes on to the end through the same read.
 */
#include "report/content_hash.h"

#include <vector>

namespace ampgain::report {

HashingSource::HashingSource(ByteSource& inner) : inner_(inner) {}

long HashingSource::read(char* dst, std::size_t n) {
    const long got = inner_.read(dst, n);
    if (got < 0) {
        failed_ = true;
        return got;
    }
    hash_.update(dst, static_cast<std::size_t>(got));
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
    return hash_.hex();
}

}  // namespace ampgain::report
