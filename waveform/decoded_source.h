// ADC text that may be compressed. A DecodedSource reads the bytes of another
// ByteSource (the raw file, or a source that observes it) and recognises a
// compressed stream by its first bytes, never by the file's name:
//   gzip  1F 8B                 zstd  28 B5 2F FD (or a skippable frame)
//   xz    FD 37 7A 58 5A 00     bzip2 "BZh" and a digit 1 to 9
// Any other start is plain text and passes through unchanged. A plain file
// that happens to begin with one of these is read as that codec, so it stops
// at line 1 with the codec's error. Concatenated streams (several gzip
// members, zstd frames, xz streams or bzip2 streams one after another) read
// as one text.
//
// A compressed stream is decoded on a second thread into a small ring of
// buffers, so that decoding and reading overlap; memory does not depend on
// the file's size. A damaged or truncated stream is a read error whose
// error_text() is the codec's message ("gzip: invalid block type", "xz:
// unexpected end of input"); everything decoded before it is delivered first.
// A changed byte may show only at the stream's checksum, after the damaged
// text it produced has been delivered: the read error then still comes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "waveform/byte_source.h"

namespace ampgain {

enum class Codec { Plain, Gzip, Zstd, Xz, Bzip2 };

// The codec whose magic bytes begin `head` (at least 6 bytes, or the whole input).
Codec codec_of(std::string_view head);
const char* codec_name(Codec codec);

class Decoder;

class DecodedSource final : public ByteSource {
  public:
    // `raw` is read only through this source, and on the decoding thread when
    // the stream is compressed; it must outlive this source.
    explicit DecodedSource(ByteSource& raw);
    ~DecodedSource() override;
    DecodedSource(const DecodedSource&) = delete;
    DecodedSource& operator=(const DecodedSource&) = delete;

    long read(char* dst, std::size_t n) override;
    const char* error_text() const override;
    // Known after the first read.
    Codec codec() const { return codec_; }

  private:
    static constexpr int kSlots = 4;
    static constexpr std::size_t kSlotSize = std::size_t{256} << 10;
    static constexpr std::size_t kInputSize = std::size_t{128} << 10;

    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        bool last = false;  // nothing follows: end of the text, or the failure below
    };

    long start();
    void decode();  // the decoding thread
    void decode_stream();
    long fail(int err, const std::string& text);

    ByteSource& raw_;
    Codec codec_ = Codec::Plain;
    bool started_ = false;
    char head_[8] = {};
    std::size_t headSize_ = 0;
    std::size_t headPos_ = 0;

    std::unique_ptr<Decoder> decoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kSlots];
    long filled_ = 0;    // slots published by the decoding thread
    long consumed_ = 0;  // slots given back by the reader
    std::size_t slotPos_ = 0;
    bool stop_ = false;
    bool finished_ = false;  // the reader has seen the last slot
    int errorCode_ = 0;      // of the failure that ends the text, or 0
    std::string errorText_;
    std::thread thread_;
};

}  // namespace ampgain
