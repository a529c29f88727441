// The content hash of an ADC file, computed while the file is read: a
// ByteSource that passes the bytes of another one through unchanged and
// hashes them (XXH3-128) on the way. Wrapped around the raw file source, it
// hashes the file's bytes as stored, whatever reads them further on.
#pragma once

#include <cstdint>
#include <string>

#include "base/hashing.h"
#include "waveform/byte_source.h"

namespace ampgain::report {

class HashingSource final : public ByteSource {
  public:
    explicit HashingSource(ByteSource& inner);
    ~HashingSource() override = default;
    HashingSource(const HashingSource&) = delete;
    HashingSource& operator=(const HashingSource&) = delete;

    long read(char* dst, std::size_t n) override;
    const char* error_text() const override { return inner_.error_text(); }

    // Reads what is left of the inner source, so that the hash covers all of
    // it; false on a read error.
    bool drain();

    std::uint64_t bytes() const { return bytes_; }
    bool failed() const { return failed_; }
    // The hash of the bytes so far, 32 lower-case hex digits (XXH3-128,
    // canonical big-endian order).
    std::string hex() const;

  private:
    ByteSource& inner_;
    Xxh3Stream hash_;
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
};

}  // namespace ampgain::report
