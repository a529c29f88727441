// XXH3 hashes as the records write them, and the key of an ADC file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ampgain {

// XXH3-128 of `bytes` as 32 lower-case hex digits, high half first (the
// canonical big-endian order).
std::string xxh3_128_hex(std::string_view bytes);

// XXH3-128 of bytes given piece by piece; hex() as xxh3_128_hex of them all.
class Xxh3Stream {
  public:
    Xxh3Stream();  // throws std::bad_alloc
    ~Xxh3Stream();
    Xxh3Stream(const Xxh3Stream&) = delete;
    Xxh3Stream& operator=(const Xxh3Stream&) = delete;

    void update(const void* data, std::size_t n);
    std::string hex() const;

  private:
    void* state_;  // XXH3_state_t
};

// A name for an ADC file that no other file shares: 16 hex digits of XXH3-64
// over its absolute path with every link resolved, so that two paths of one
// file give one key. None when the path cannot be resolved (no such file).
std::optional<std::string> adc_file_key(const std::string& path);

}  // namespace ampgain
