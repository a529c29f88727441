// Where the ADC text comes from: a file descriptor or a block of memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace ampgain {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Copies up to n bytes into dst; returns the count, 0 at end of input, or
    // -1 on a read error with errno set.
    virtual long read(char* dst, std::size_t n) = 0;
    // After a failed read: the reason when errno alone does not say it (a
    // damaged compressed stream), else null.
    virtual const char* error_text() const { return nullptr; }
};

class FdSource final : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    long read(char* dst, std::size_t n) override;

  private:
    int fd_;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    long read(char* dst, std::size_t n) override;

  private:
    std::string_view bytes_;
};

}  // namespace ampgain
