/*
 * Serves bytes from a descriptor or a memory view; a read may return fewer bytes than asked.
 */
#include "waveform/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ampgain {

long FdSource::read(char* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, n);
        // A signal that arrives before any byte is read must not look like an error.
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

long MemorySource::read(char* dst, std::size_t n) {
    const std::size_t k = std::min(n, bytes_.size());
    if (k != 0) std::memcpy(dst, bytes_.data(), k);
    bytes_.remove_prefix(k);
    return static_cast<long>(k);
}

}  // namespace ampgain
