/*
 * Turns a possibly compressed byte source into plain text. The first read collects up to six bytes
 * to pick a codec; plain input then flows from the raw source on the caller's thread, after those
 * bytes are replayed. Otherwise a second thread pulls raw input through a Decoder into a ring of
 * slots, and the caller copies out of them. Two counters under one mutex decide who owns a slot:
 * the thread raises filled_ to publish it, the reader raises consumed_ to give it back. An error
 * is published with the last slot, so the reader meets it after the slots before it.
 */
#include "waveform/decoded_source.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

namespace ampgain {

// One codec's streaming decoder.
class Decoder {
  public:
    // Both counts 0 without failed means no progress: decode_stream() then fetches more input, or
    // ends the text if there is none or if input is left over.
    struct Step {
        std::size_t in = 0;   // bytes consumed
        std::size_t out = 0;  // bytes produced
        bool failed = false;  // damaged stream; message() says why
    };
    virtual ~Decoder() = default;
    // Decodes from in into out. `inputEnds`: no input follows these bytes.
    virtual Step step(const char* in, std::size_t inLen, char* out, std::size_t outLen,
                      bool inputEnds) = 0;
    // Whether the input so far ends where a stream ends.
    virtual bool complete() const = 0;
    const std::string& message() const { return message_; }

  protected:
    // Copies the text, so callers may pass the c_str() of a temporary string.
    Step failure(const char* what) {
        message_ = what;
        Step s;
        s.failed = true;
        return s;
    }
    std::string message_;
};

namespace {

// zlib and bzip2 count bytes in unsigned int. A larger buffer is offered in part, and the step
// reports only what was used of it.
unsigned clamp_uint(std::size_t n) {
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

class GzipDecoder final : public Decoder {
  public:
    // 15 asks for the largest window, and adding 16 accepts only the gzip wrapper, not a bare zlib
    // stream.
    GzipDecoder() { ok_ = inflateInit2(&s_, 15 + 16) == Z_OK; }
    ~GzipDecoder() override { inflateEnd(&s_); }

    Step step(const char* in, std::size_t inLen, char* out, std::size_t outLen, bool) override {
        if (!ok_) return failure("gzip: cannot start the decoder");
        // Must come before the reset below: resetting with no input left would clear ended_ and
        // make a finished file look truncated.
        if (ended_ && inLen == 0) return {};
        if (ended_ && (padded_ || in[0] == '\0')) {
            // Zero bytes after the last member (a tape or disk block's
            // padding) end the input, as gzip -d takes them.
            for (std::size_t k = 0; k < inLen; ++k)
                if (in[k] != '\0') return failure("gzip: data after the zero padding at the end");
            // Remembered across steps, because padding may span several input blocks: once it has
            // begun, even a block starting with a new gzip header is refused.
            padded_ = true;
            Step st;
            st.in = inLen;
            return st;
        }
        if (ended_) {
            inflateReset(&s_);  // the next member of a concatenation
            ended_ = false;
        }
        s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        s_.avail_in = clamp_uint(inLen);
        s_.next_out = reinterpret_cast<Bytef*>(out);
        s_.avail_out = clamp_uint(outLen);
        const unsigned availIn = s_.avail_in;
        const unsigned availOut = s_.avail_out;
        const int r = inflate(&s_, Z_NO_FLUSH);
        Step st;
        st.in = availIn - s_.avail_in;
        st.out = availOut - s_.avail_out;
        if (r == Z_STREAM_END) {
            ended_ = true;
        } else if (r == Z_NEED_DICT) {
            return failure("gzip: needs a preset dictionary");
        } else if (r == Z_DATA_ERROR) {
            return failure(s_.msg != nullptr ? (std::string("gzip: ") + s_.msg).c_str()
                                             : "gzip: damaged data");
        } else if (r == Z_MEM_ERROR) {
            return failure("gzip: out of memory");
        }
        // Z_BUF_ERROR also arrives here, as a step that did nothing; it is not damage, and
        // decode_stream() decides what it means.
        return st;
    }
    bool complete() const override { return ended_; }

  private:
    z_stream s_{};
    bool ok_ = false;
    bool ended_ = false;
    bool padded_ = false;
};

class ZstdDecoder final : public Decoder {
  public:
    ZstdDecoder() : d_(ZSTD_createDStream()) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }

    Step step(const char* in, std::size_t inLen, char* out, std::size_t outLen, bool) override {
        if (d_ == nullptr) return failure("zstd: cannot start the decoder");
        ZSTD_inBuffer i{in, inLen, 0};
        ZSTD_outBuffer o{out, outLen, 0};
        const std::size_t r = ZSTD_decompressStream(d_, &o, &i);
        if (ZSTD_isError(r)) return failure((std::string("zstd: ") + ZSTD_getErrorName(r)).c_str());
        // A call that does nothing says only what the next frame would need.
        if (i.pos != 0 || o.pos != 0) pending_ = r;
        Step st;
        st.in = i.pos;
        st.out = o.pos;
        return st;
    }
    // 0 from the decoder: a frame has been decoded and flushed completely.
    bool complete() const override { return pending_ == 0; }

  private:
    ZSTD_DStream* d_;
    // The decoder's last return value from a call that made progress. Nonzero means a frame is
    // unfinished or not fully flushed, so input ending then counts as truncated.
    std::size_t pending_ = 0;
};

const char* lzma_text(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR:
            return "xz: out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "xz: memory usage limit reached";
        case LZMA_FORMAT_ERROR:
            return "xz: file format not recognized";
        case LZMA_OPTIONS_ERROR:
            return "xz: unsupported options";
        case LZMA_DATA_ERROR:
            return "xz: compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "xz: unexpected end of input";
        default:
            return "xz: internal error";
    }
}

class XzDecoder final : public Decoder {
  public:
    // UINT64_MAX lifts the memory limit. With LZMA_CONCATENATED the decoder moves on to following
    // streams itself, and reports LZMA_STREAM_END only once it has been told LZMA_FINISH, which is
    // why step() needs inputEnds.
    XzDecoder() { ok_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }
    ~XzDecoder() override { lzma_end(&s_); }

    Step step(const char* in, std::size_t inLen, char* out, std::size_t outLen,
              bool inputEnds) override {
        if (!ok_) return failure("xz: cannot start the decoder");
        if (ended_) return {};
        s_.next_in = reinterpret_cast<const std::uint8_t*>(in);
        s_.avail_in = inLen;
        s_.next_out = reinterpret_cast<std::uint8_t*>(out);
        s_.avail_out = outLen;
        const lzma_ret r = lzma_code(&s_, inputEnds ? LZMA_FINISH : LZMA_RUN);
        Step st;
        st.in = inLen - s_.avail_in;
        st.out = outLen - s_.avail_out;
        if (r == LZMA_STREAM_END) {
            ended_ = true;
        } else if (r == LZMA_BUF_ERROR && !inputEnds) {
            // no progress possible yet; more input or room will come
        } else if (r != LZMA_OK) {
            return failure(lzma_text(r));
        }
        return st;
    }
    bool complete() const override { return ended_; }

  private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    bool ended_ = false;
};

const char* bzip2_text(int r) {
    switch (r) {
        case BZ_DATA_ERROR:
            return "bzip2: data integrity error";
        case BZ_DATA_ERROR_MAGIC:
            return "bzip2: not bzip2 data";
        case BZ_MEM_ERROR:
            return "bzip2: out of memory";
        default:
            return "bzip2: internal error";
    }
}

class Bzip2Decoder final : public Decoder {
  public:
    Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override {
        // After a failed restart in step() the old state has already been released, and ok_ is
        // false to keep it from being ended again.
        if (ok_) BZ2_bzDecompressEnd(&s_);
    }

    Step step(const char* in, std::size_t inLen, char* out, std::size_t outLen, bool) override {
        if (!ok_) return failure("bzip2: cannot start the decoder");
        // As for gzip, a restart without input would turn a finished stream into an incomplete
        // one.
        if (ended_ && inLen == 0) return {};
        if (ended_) {
            // The next stream of a concatenation.
            BZ2_bzDecompressEnd(&s_);
            s_ = bz_stream{};
            ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
            if (!ok_) return failure("bzip2: cannot start the decoder");
            ended_ = false;
        }
        s_.next_in = const_cast<char*>(in);
        s_.avail_in = clamp_uint(inLen);
        s_.next_out = out;
        s_.avail_out = clamp_uint(outLen);
        const unsigned availIn = s_.avail_in;
        const unsigned availOut = s_.avail_out;
        const int r = BZ2_bzDecompress(&s_);
        Step st;
        st.in = availIn - s_.avail_in;
        st.out = availOut - s_.avail_out;
        if (r == BZ_STREAM_END) {
            // The header takes 4 bytes and the marker after it 6, hence 10. For the text "BZh5
            // 12", the space after the digit is the fifth byte and matches no marker, so the total
            // is at most 10 and the message says the data is not bzip2. The totals start again
            // with each stream.
            ended_ = true;
        } else if (r == BZ_DATA_ERROR && s_.total_in_hi32 == 0 && s_.total_in_lo32 <= 10) {
            // "BZh" and a digit, then no block or end marker where it must be:
            // text that only begins like bzip2.
            return failure(bzip2_text(BZ_DATA_ERROR_MAGIC));
        } else if (r != BZ_OK) {
            return failure(bzip2_text(r));
        }
        return st;
    }
    bool complete() const override { return ended_; }

  private:
    bz_stream s_{};
    bool ok_ = false;
    bool ended_ = false;
};

std::unique_ptr<Decoder> make_decoder(Codec codec) {
    switch (codec) {
        case Codec::Gzip:
            return std::make_unique<GzipDecoder>();
        case Codec::Zstd:
            return std::make_unique<ZstdDecoder>();
        case Codec::Xz:
            return std::make_unique<XzDecoder>();
        case Codec::Bzip2:
            return std::make_unique<Bzip2Decoder>();
        case Codec::Plain:
            break;
    }
    return nullptr;
}

bool starts_with(std::string_view head, std::string_view magic) {
    return head.size() >= magic.size() && head.substr(0, magic.size()) == magic;
}

}  // namespace

Codec codec_of(std::string_view head) {
    using namespace std::string_view_literals;
    if (starts_with(head, "\x1F\x8B"sv)) return Codec::Gzip;
    if (starts_with(head, "\x28\xB5\x2F\xFD"sv)) return Codec::Zstd;
    // The low half of the first byte is free: 0x5A & 0xF0 gives 0x50 and matches, 0x60 does not.
    // The other three bytes are fixed.
    if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
        starts_with(head.substr(1), "\x2A\x4D\x18"sv)) {
        return Codec::Zstd;  // a skippable frame
    }
    // The sv suffix matters: it keeps the final zero byte in the pattern, which a plain C string
    // would lose.
    if (starts_with(head, "\xFD\x37zXZ\x00"sv)) return Codec::Xz;
    if (starts_with(head, "BZh"sv) && head.size() >= 4 && head[3] >= '1' && head[3] <= '9') {
        return Codec::Bzip2;
    }
    return Codec::Plain;
}

const char* codec_name(Codec codec) {
    switch (codec) {
        case Codec::Plain:
            return "plain";
        case Codec::Gzip:
            return "gzip";
        case Codec::Zstd:
            return "zstd";
        case Codec::Xz:
            return "xz";
        case Codec::Bzip2:
            return "bzip2";
    }
    return "plain";
}

DecodedSource::DecodedSource(ByteSource& raw) : raw_(raw) {}

// stop_ is set under the mutex so that the thread cannot miss it between testing its condition and
// going to sleep. The thread looks at stop_ only while waiting for a slot, so the join lasts until
// any slot in progress is done. It must finish before the members it uses are destroyed.
DecodedSource::~DecodedSource() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

// errno is set last, since the string assignment before it may allocate and change it.
long DecodedSource::fail(int err, const std::string& text) {
    errorCode_ = err;
    errorText_ = text;
    errno = err;
    return -1;
}

// Reads the first bytes and decides what the stream is.
long DecodedSource::start() {
    started_ = true;
    // A source may return fewer bytes than asked, so this loops until it has the six that the
    // longest signature needs. Input that ends sooner is judged on what there is.
    while (headSize_ < 6) {
        const long got = raw_.read(head_ + headSize_, 6 - headSize_);
        if (got < 0) {
            // Saved before another call can overwrite errno.
            const int err = errno;
            const char* text = raw_.error_text();
            return fail(err, text != nullptr ? text : "");
        }
        if (got == 0) break;
        headSize_ += static_cast<std::size_t>(got);
    }
    codec_ = codec_of(std::string_view(head_, headSize_));
    if (codec_ == Codec::Plain) return 0;
    decoder_ = make_decoder(codec_);
    // Allocated only for compressed input: 4 slots of 256 KiB, 1 MiB in all.
    for (Slot& s : slots_)
        s.data.reset(new char[kSlotSize]);
    try {
        // Started last, because the thread uses decoder_, the slots and head_ at once.
        thread_ = std::thread(&DecodedSource::decode, this);
    } catch (const std::system_error& e) {
        return fail(EAGAIN, std::string("cannot start the decoding thread: ") + e.what());
    }
    return 0;
}

// Returns at most the rest of one slot per call. With n = 100000, a full slot of 262144 bytes
// gives 100000, 100000 and 62144, and the third call hands the slot back.
long DecodedSource::read(char* dst, std::size_t n) {
    if (!started_ && start() < 0) return -1;
    // The order of the tests matters: while the decoding thread runs, errorCode_ belongs to it and
    // is guarded by the mutex, so it is looked at only for plain input or after the join. A stored
    // error is reported again on later reads.
    if ((codec_ == Codec::Plain || finished_) && errorCode_ != 0) {
        errno = errorCode_;
        return -1;
    }
    if (codec_ == Codec::Plain) {
        if (headPos_ < headSize_) {
            const std::size_t k = std::min(n, headSize_ - headPos_);
            std::memcpy(dst, head_ + headPos_, k);
            headPos_ += k;
            return static_cast<long>(k);
        }
        return raw_.read(dst, n);
    }
    if (finished_) return 0;

    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return filled_ > consumed_; });
    // The copy below runs without the lock: a published slot is left alone by the decoding thread
    // until consumed_ is raised.
    Slot& s = slots_[consumed_ % kSlots];
    lock.unlock();
    const std::size_t k = std::min(n, s.size - slotPos_);
    if (k != 0) std::memcpy(dst, s.data.get() + slotPos_, k);
    slotPos_ += k;
    if (slotPos_ < s.size) return static_cast<long>(k);

    // Taken before the slot is given back, since the decoding thread may then refill it and
    // overwrite the flag.
    const bool last = s.last;
    lock.lock();
    ++consumed_;
    slotPos_ = 0;
    lock.unlock();
    changed_.notify_all();
    if (!last) return k != 0 ? static_cast<long>(k) : read(dst, n);
    finished_ = true;
    // After the join, the error fields can be read without the lock.
    thread_.join();
    if (k != 0) return static_cast<long>(k);  // the end or the failure comes with the next read
    if (errorCode_ != 0) {
        errno = errorCode_;
        return -1;
    }
    return 0;
}

// Takes no lock, so call it only after a failed read. An empty errorText_ leaves the explanation
// to the raw source.
const char* DecodedSource::error_text() const {
    return errorText_.empty() ? raw_.error_text() : errorText_.c_str();
}

// Memory that runs out on this thread ends the reading with ENOMEM, as a
// read error would, instead of ending the program.
void DecodedSource::decode() {
    try {
        decode_stream();
    } catch (const std::bad_alloc&) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The slot that was being filled has not been published, so filled_ still names it. It
        // goes out empty and marked last, which wakes a waiting reader instead of leaving it
        // blocked.
        changed_.wait(lock, [this] { return stop_ || filled_ - consumed_ < kSlots; });
        if (stop_) return;
        Slot& s = slots_[filled_ % kSlots];
        s.size = 0;
        s.last = true;
        errorCode_ = ENOMEM;
        errorText_.clear();
        ++filled_;
        lock.unlock();
        changed_.notify_all();
    }
}

void DecodedSource::decode_stream() {
    std::unique_ptr<char[]> input(new char[kInputSize]);
    // start() has already taken these bytes from the raw source, and the decoder needs the stream
    // from its first byte.
    std::memcpy(input.get(), head_, headSize_);
    std::size_t inLen = headSize_;
    std::size_t inPos = 0;
    bool rawEnded = false;
    int err = 0;
    std::string text;
    for (bool last = false; !last;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With filled_ = 6 and consumed_ = 2 all four slots are in use and the thread waits.
            // Once consumed_ is 3, slot 6 % 4 = 2 is free again.
            changed_.wait(lock, [this] { return stop_ || filled_ - consumed_ < kSlots; });
            if (stop_) return;
        }
        Slot& s = slots_[filled_ % kSlots];
        s.size = 0;
        while (s.size < kSlotSize) {
            // Refills only when the old input is used up, so no leftover has to be moved. At the
            // end of the raw input inLen becomes 0, and the steps go on with empty input until the
            // decoder has given out what it still holds.
            if (inPos == inLen && !rawEnded) {
                const long got = raw_.read(input.get(), kInputSize);
                if (got < 0) {
                    err = errno;
                    const char* t = raw_.error_text();
                    if (t != nullptr) text = t;
                    last = true;
                    break;
                }
                rawEnded = got == 0;
                inLen = static_cast<std::size_t>(got);
                inPos = 0;
            }
            const Decoder::Step st =
                decoder_->step(input.get() + inPos, inLen - inPos, s.data.get() + s.size,
                               kSlotSize - s.size, rawEnded);
            // Damaged data is EBADMSG, a failing source keeps its own errno.
            if (st.failed) {
                err = EBADMSG;
                text = decoder_->message();
                last = true;
                break;
            }
            inPos += st.in;
            s.size += st.out;
            // A step without progress ends the text in two cases. Input left over means the
            // decoder refuses it; no input left and none to come is the end, and complete() tells
            // a proper end from a truncated one. Otherwise the loop goes round and reads more
            // input.
            if (st.in == 0 && st.out == 0 && (rawEnded || inPos < inLen)) {
                if (inPos < inLen) {
                    err = EBADMSG;
                    text = std::string(codec_name(codec_)) + ": data after the end of the stream";
                } else if (!decoder_->complete()) {
                    err = EBADMSG;
                    text = std::string(codec_name(codec_)) + ": unexpected end of input";
                }
                last = true;
                break;
            }
        }
        s.last = last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The error is stored under the same lock that publishes the last slot, so a reader
            // that sees the slot also sees the error.
            if (last) {
                errorCode_ = err;
                errorText_ = text;
            }
            ++filled_;
        }
        changed_.notify_all();
    }
}

}  // namespace ampgain
