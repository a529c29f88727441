#include "waveform/adc_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "waveform/line_parser.h"
#include "waveform/number_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ampgain {
namespace {

// One bit per byte of a 64-byte chunk.
struct ChunkMasks {
    std::uint64_t digits = 0;
    std::uint64_t newlines = 0;
    std::uint64_t other = 0;  // neither digit, space nor newline
};

ChunkMasks classify(const char* p) {
    ChunkMasks m;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i belowZero = _mm_set1_epi8('0' - 1);
    const __m128i aboveNine = _mm_set1_epi8('9' + 1);
    std::uint64_t plain = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, belowZero), _mm_cmplt_epi8(v, aboveNine));
        const __m128i nl = _mm_cmpeq_epi8(v, newline);
        const __m128i ok = _mm_or_si128(_mm_or_si128(digit, nl), _mm_cmpeq_epi8(v, space));
        const int shift = 16 * i;
        m.digits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(digit))} << shift;
        m.newlines |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(nl))} << shift;
        plain |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << shift;
    }
    m.other = ~plain;
#else
    for (int i = 0; i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (scan::is_digit(c)) {
            m.digits |= bit;
        } else if (c == '\n') {
            m.newlines |= bit;
        } else if (c != ' ') {
            m.other |= bit;
        }
    }
#endif
    return m;
}

// Carriage returns among the bytes of `candidates` in the chunk at p.
std::uint64_t returns_among(const char* p, std::uint64_t candidates) {
    std::uint64_t found = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
        const int b = __builtin_ctzll(candidates);
        if (p[b] == '\r') found |= std::uint64_t{1} << b;
    }
    return found;
}

// The field of `run` digits at q as a packed word (see unpack_digits): the four
// bytes that end with its last digit, the bytes before the field cleared.
// Needs 3 readable bytes before q; meaningful for runs of 1 to 4 digits.
inline std::uint32_t packed_field(const char* q, int run) {
    static constexpr std::uint32_t kKeep[8] = {0,           0x0F000000u, 0x0F0F0000u, 0x0F0F0F00u,
                                               0x0F0F0F0Fu, 0x0F0F0F0Fu, 0x0F0F0F0Fu, 0x0F0F0F0Fu};
    std::uint32_t x;
    std::memcpy(&x, q + run - 4, 4);
    return x & kKeep[run & 7];
}

// Values <= kLowValue among a line's kNChan packed fields: a value of at most
// 39 has no thousands (byte 0) and no hundreds (byte 1) and at most 3 tens
// (byte 2).
inline int packed_low_count(const std::uint32_t* w) {
    int low = 0;
    for (int i = 0; i < kNChan; ++i) {
        low += ((w[i] & 0xFFFFu) == 0) & ((w[i] & 0x00FF0000u) <= 0x00030000u);
    }
    return low;
}

// Appends the first `count` of `fields` to the line's fields, of which it keeps
// the first kNChan. Reads kNChan entries of `fields` whatever the count.
inline void append_fields(std::uint32_t* line, int& k, const std::uint32_t* fields, int count) {
    std::memcpy(line + k, fields, sizeof(std::uint32_t) * kNChan);
    k += count < kNChan - k ? count : kNChan - k;
}

void unpack_line(FrameState& st) {
    for (int i = 0; i < kNChan; ++i)
        st.lineValues[i] = unpack_digits(st.lineWords[i]);
    st.linePacked = false;
}

}  // namespace

std::string read_stop_text(const ReadResult& read) {
    char text[512] = "";
    switch (read.stop) {
        case ReadStop::EndOfInput:
            break;
        case ReadStop::LineTooLong:
            std::snprintf(text, sizeof text,
                          "reading stopped at line %lld: line of %d characters or more",
                          static_cast<long long>(read.stopLine), kMaxLineLength);
            break;
        case ReadStop::ReadError:
            std::snprintf(
                text, sizeof text, "reading stopped at line %lld: %s",
                static_cast<long long>(read.stopLine),
                read.errorText.empty() ? std::strerror(read.errorCode) : read.errorText.c_str());
            break;
    }
    return text;
}

AdcReader::AdcReader(std::size_t blockSize, ReaderPath path)
    : capacity_(blockSize + kMaxLineLength),
      path_(reader_path_supported(path) ? path : ReaderPath::Sse2),
      storage_(new char[kFrontPadding + capacity_ + kBackPadding]()) {
#if defined(AMPGAIN_X86_KERNELS)
    if (path_ == ReaderPath::Avx2) {
        kernel_ = scan_plain_lines_avx2;
        convert_ = convert_plain_line_avx2;
    }
    if (path_ == ReaderPath::Avx512) {
        kernel_ = scan_plain_lines_avx512;
        convert_ = convert_plain_line_avx512;
    }
#endif
    if (kernel_ != nullptr) {
        records_.reset(new LineRecord[kRecords]);
        stream_.reset(new std::uint32_t[kLineStreamWords]);
    }
}

ReadResult AdcReader::read(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink) {
    const ReadResult r = kernel_ != nullptr ? scan_records(src, minSamples, st, sink)
                                            : scan(src, minSamples, st, sink);
    if (st.linePacked) unpack_line(st);
    return r;
}

namespace {

// The reading stops before the next line.
ReadResult stop_at(ReadResult& r, ReadStop why) {
    r.stop = why;
    r.stopLine = r.lines + 1;
    return r;
}

}  // namespace

std::size_t AdcReader::next_block(ByteSource& src, std::size_t& fill, ReadResult& r) {
    char* const buf = storage_.get() + kFrontPadding;
    for (;;) {
        // A line that has not ended within kMaxLineLength characters is too
        // long, whatever follows.
        if (fill >= static_cast<std::size_t>(kMaxLineLength)) {
            stop_at(r, ReadStop::LineTooLong);
            return 0;
        }
        const long got = src.read(buf + fill, capacity_ - fill);
        if (got < 0) {
            r.errorCode = errno;
            if (const char* text = src.error_text()) r.errorText = text;
            stop_at(r, ReadStop::ReadError);
            return 0;
        }
        if (got == 0) return 0;
        r.bytes += got;
        const void* lastNl = memrchr(buf + fill, '\n', static_cast<std::size_t>(got));
        fill += static_cast<std::size_t>(got);
        if (lastNl != nullptr)
            return static_cast<std::size_t>(static_cast<const char*>(lastNl) + 1 - buf);
    }
}

// The vector paths: the kernel reports the lines of each block and gathers the
// plain ones' words; the line parser reads the others.
ReadResult AdcReader::scan_records(ByteSource& src, int minSamples, FrameState& st,
                                   FrameSink& sink) {
    ReadResult r;
    char* const buf = storage_.get() + kFrontPadding;
    std::size_t fill = 0;  // bytes of an unfinished line at the start of buf
    LineRecord* const records = records_.get();
    std::uint32_t* const stream = stream_.get();
    std::int32_t spare[kNChan];

    for (;;) {
        const std::size_t end = next_block(src, fill, r);
        if (end == 0) return r;

        std::size_t lineStart = 0;
        while (lineStart < end) {
            std::size_t count = 0;
            const char* const from = buf + lineStart;
            kernel_(from, end - lineStart, records, kRecords, stream, count);
            if (count == 0) break;
            // The values of the last plain line, copied to lineValues only when
            // another line needs them there or the records are reused.
            const std::int32_t* plain = nullptr;
            auto settle = [&st, &plain] {
                if (plain != nullptr) {
                    std::memcpy(st.lineValues.data(), plain, sizeof(std::int32_t) * kNChan);
                    st.linePacked = false;
                    plain = nullptr;
                }
            };
            for (std::size_t i = 0; i < count; ++i) {
                const LineRecord& rec = records[i];
                const std::size_t nl = static_cast<std::size_t>(from - buf) + rec.end;
                if (nl - lineStart >= static_cast<std::size_t>(kMaxLineLength)) {
                    settle();
                    return stop_at(r, ReadStop::LineTooLong);
                }
                if (rec.words < 0) {
                    settle();
                    if (st.linePacked) unpack_line(st);
                    if (parse_line(buf + lineStart, st.lineValues.data()).low > kMinZerosLine) {
                        r.frames += zero_line(st, minSamples, sink);
                    } else {
                        data_line(st);
                    }
                } else {
                    // Converted where a data line's values go, no copy; into a
                    // spare when a data line would restart the frame.
                    std::int32_t* const row = next_row(st);
                    std::int32_t* const values = row != nullptr ? row : spare;
                    const int low = convert_(stream + rec.words, values);
                    plain = values;
                    ++r.plainLines;
                    if (low > kMinZerosLine) {
                        r.frames += zero_line(st, minSamples, sink);
                    } else if (row != nullptr) {
                        data_line_in_next_row(st);
                    } else {
                        data_line(st, values);
                    }
                }
                ++r.lines;
                lineStart = nl + 1;
            }
            settle();
        }

        fill -= end;
        std::memmove(buf, buf + end, fill);
    }
}

// Lines are found, and the fields of plain lines parsed, from per-chunk bit
// masks: a field's position comes from the mask, not from the end of the field
// before it. A plain line holds kNChan fields or more of one to four digits,
// separated by spaces, and nothing else (a carriage return after its last
// digit aside); it is kept packed. Any other line is parsed again, alone, by
// parse_line.
ReadResult AdcReader::scan(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink) {
    ReadResult r;
    char* const buf = storage_.get() + kFrontPadding;
    std::size_t fill = 0;  // bytes of an unfinished line at the start of buf
    // Room behind the kNChan fields of a line lets copies be whole blocks.
    std::uint32_t line[2 * kNChan];

    for (;;) {
        const std::size_t end = next_block(src, fill, r);
        if (end == 0) return r;

        std::size_t lineStart = 0;
        bool dirty = false;
        int k = 0;
        std::uint64_t prevDigit = 0;
        ChunkMasks next = classify(buf);
        for (std::size_t base = 0; base < end; base += kChunk) {
            const ChunkMasks cur = next;
            const std::uint64_t valid =
                end - base >= kChunk ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - base)) - 1;
            next = base + kChunk < end ? classify(buf + base + kChunk) : ChunkMasks{};
            const std::uint64_t digits = cur.digits & valid;
            const std::uint64_t newlines = cur.newlines & valid;
            std::uint64_t other = cur.other & valid;
            if (other != 0) {
                // A carriage return between a digit and the newline only ends the last field.
                other &=
                    ~returns_among(buf + base, other & ((newlines >> 1) | (next.newlines << 63)) &
                                                   ((digits << 1) | prevDigit));
            }
            const std::uint64_t starts = digits & ~((digits << 1) | prevDigit);
            prevDigit = digits >> 63;

            // Every field of the chunk first, in one tight loop. A field that
            // reaches the chunk's last byte may go on in the next chunk and is
            // measured from memory; every other one ends inside the chunk, so
            // its length comes from the mask. A field of more than four digits
            // is marked like a byte that is not plain.
            std::uint32_t words[64 + kNChan];
            const std::uint64_t open = (digits >> 63) != 0 && starts != 0
                                           ? std::uint64_t{1} << (63 - __builtin_clzll(starts))
                                           : 0;
            int n = 0;
            for (std::uint64_t left = starts & ~open; left != 0; left &= left - 1) {
                const int b = __builtin_ctzll(left);
                const int run = __builtin_ctzll(~(digits >> b));
                words[n++] = packed_field(buf + base + b, run);
                if (run > 4) other |= left & (~left + 1);
            }
            if (open != 0) {
                const char* q = buf + base + __builtin_ctzll(open);
                std::uint64_t ignored;
                const int run = scan::leading_digits(q, ignored);
                words[n++] = packed_field(q, run);
                if (run > 4) other |= open;
            }

            // ... then handed to the lines they belong to.
            int used = 0;
            for (std::uint64_t left = newlines; left != 0; left &= left - 1) {
                const int b = __builtin_ctzll(left);
                const std::uint64_t bit = std::uint64_t{1} << b;
                const std::uint64_t upToHere = bit | (bit - 1);
                const int count = __builtin_popcountll(starts & upToHere) - used;
                append_fields(line, k, words + used, count);
                used += count;
                dirty |= (other & upToHere) != 0 || k < kNChan;
                other &= ~upToHere;

                const std::size_t nl = base + static_cast<std::size_t>(b);
                if (nl - lineStart >= static_cast<std::size_t>(kMaxLineLength)) {
                    return stop_at(r, ReadStop::LineTooLong);
                }
                int low;
                if (dirty) {
                    if (st.linePacked) unpack_line(st);
                    low = parse_line(buf + lineStart, st.lineValues.data()).low;
                } else {
                    low = packed_low_count(line);
                    ++r.plainLines;
                    std::memcpy(st.lineWords.data(), line, sizeof(std::uint32_t) * kNChan);
                    st.linePacked = true;
                }
                if (low > kMinZerosLine) {
                    r.frames += zero_line(st, minSamples, sink);
                } else {
                    data_line(st);
                }
                ++r.lines;
                lineStart = nl + 1;
                dirty = false;
                k = 0;
            }
            append_fields(line, k, words + used, n - used);
            dirty |= other != 0;
        }

        fill -= end;
        std::memmove(buf, buf + end, fill);
    }
}

}  // namespace ampgain
