#include "waveform/adc_reader.h"

#include <cerrno>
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
    std::uint64_t returns = 0;
    std::uint64_t other = 0;  // neither digit, space nor newline ('\r' included)
};

ChunkMasks classify(const char* p) {
    ChunkMasks m;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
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
        m.returns |=
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))}
            << shift;
        plain |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << shift;
    }
    m.other = ~plain;
#else
    for (int i = 0; i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (scan::is_digit(c))
            m.digits |= bit;
        else if (c == '\n')
            m.newlines |= bit;
        else if (c != ' ')
            m.other |= bit;
        if (c == '\r') m.returns |= bit;
    }
#endif
    return m;
}

// The value of the digit run at q, of which `run` digits are known from the
// chunk's mask; a run that reaches the chunk's end may go on in the next.
inline std::int32_t field_value(const char* q, int run, bool mayContinue) {
    if (run <= 4 && !mayContinue) {
        // The four bytes that end with the run's last digit; the bytes before
        // the run are masked to zero digits. Needs 3 readable bytes before q.
        static constexpr std::uint32_t kKeep[5] = {0, 0x0F000000u, 0x0F0F0000u, 0x0F0F0F00u,
                                                   0x0F0F0F0Fu};
        std::uint32_t x;
        std::memcpy(&x, q + run - 4, 4);
        x &= kKeep[run];
        x = x * 10 + (x >> 8);
        return static_cast<std::int32_t>((((x & 0x00FF00FFu) * (1 + (100u << 16))) >> 16) &
                                         0xFFFFu);
    }
    std::uint64_t word;
    const int len = scan::leading_digits(q, word);
    return len < 8 ? scan::short_number(word, len) : scan::slow_field(q);
}

}  // namespace

AdcReader::AdcReader(std::size_t blockSize)
    : capacity_(blockSize + kMaxLineLength),
      storage_(new char[kFrontPadding + capacity_ + 64 + 2 * kLinePadding]()) {}

// Lines are found, and the fields of plain lines (digits and single-space
// runs only) parsed, from per-chunk bit masks: a field's position comes from
// the mask, not from the end of the field before it. A line holding any other
// byte is parsed again, alone, by parse_line.
ReadResult AdcReader::read(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink) {
    ReadResult r;
    char* const buf = storage_.get() + kFrontPadding;
    std::size_t fill = 0;  // bytes of an unfinished line at the start of buf
    // Room behind the kNChan fields of a line lets copies be whole blocks.
    std::int32_t scratch[2 * kNChan];

    for (;;) {
        const long got = src.read(buf + fill, capacity_ - fill);
        if (got < 0) {
            r.stop = ReadStop::ReadError;
            r.errorCode = errno;
            r.stopLine = r.lines + 1;
            return r;
        }
        if (got == 0) {
            if (fill >= static_cast<std::size_t>(kMaxLineLength)) {
                r.stop = ReadStop::LineTooLong;
                r.stopLine = r.lines + 1;
            }
            return r;
        }
        r.bytes += got;
        const void* lastNl = memrchr(buf + fill, '\n', static_cast<std::size_t>(got));
        fill += static_cast<std::size_t>(got);
        if (lastNl == nullptr) {
            if (fill >= static_cast<std::size_t>(kMaxLineLength)) {
                r.stop = ReadStop::LineTooLong;
                r.stopLine = r.lines + 1;
                return r;
            }
            continue;
        }
        const std::size_t end = static_cast<const char*>(lastNl) + 1 - buf;

        std::size_t lineStart = 0;
        bool dirty = false;
        int k = 0;
        std::uint64_t prevDigit = 0;
        ChunkMasks next = classify(buf);
        for (std::size_t base = 0; base < end; base += 64) {
            const ChunkMasks cur = next;
            const std::uint64_t valid =
                end - base >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - base)) - 1;
            next = base + 64 < end ? classify(buf + base + 64) : ChunkMasks{};
            const std::uint64_t digits = cur.digits & valid;
            const std::uint64_t newlines = cur.newlines & valid;
            // A carriage return between a digit and the newline only ends the last field.
            const std::uint64_t endingReturns = cur.returns & valid &
                                                ((newlines >> 1) | (next.newlines << 63)) &
                                                ((digits << 1) | prevDigit);
            std::uint64_t other = cur.other & valid & ~endingReturns;
            std::uint64_t starts = digits & ~((digits << 1) | prevDigit);
            prevDigit = digits >> 63;
            // Every field of the chunk first, in one tight loop ...
            std::int32_t values[64 + kNChan];
            int n = 0;
            for (std::uint64_t left = starts; left != 0; left &= left - 1) {
                const int b = __builtin_ctzll(left);
                const int run = __builtin_ctzll(~(digits >> b) | (std::uint64_t{1} << 63));
                values[n++] = field_value(buf + base + b, run, b + run >= 63);
            }
            // ... then handed to the lines they belong to.
            int used = 0;
            for (std::uint64_t left = newlines; left != 0; left &= left - 1) {
                const int b = __builtin_ctzll(left);
                const std::uint64_t bit = std::uint64_t{1} << b;
                const std::uint64_t upToHere = bit | (bit - 1);
                const int count = __builtin_popcountll(starts & upToHere) - used;
                std::memcpy(scratch + k, values + used, sizeof(std::int32_t) * kNChan);
                k += count < kNChan - k ? count : kNChan - k;
                used += count;
                dirty |= (other & upToHere) != 0;
                other &= ~upToHere;

                const std::size_t nl = base + static_cast<std::size_t>(b);
                if (nl - lineStart >= static_cast<std::size_t>(kMaxLineLength)) {
                    r.stop = ReadStop::LineTooLong;
                    r.stopLine = r.lines + 1;
                    return r;
                }
                int low = 0;
                if (dirty) {
                    low = parse_line(buf + lineStart, st.lineValues.data()).low;
                } else {
                    for (int i = 0; i < kNChan; ++i)
                        low += (i < k) & (scratch[i] <= kLowValue);
                    if (k == kNChan) {
                        std::memcpy(st.lineValues.data(), scratch, sizeof(std::int32_t) * kNChan);
                    } else {
                        std::memcpy(st.lineValues.data(), scratch, sizeof(std::int32_t) * k);
                    }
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
            const int count = n - used;
            std::memcpy(scratch + k, values + used, sizeof(std::int32_t) * kNChan);
            k += count < kNChan - k ? count : kNChan - k;
            dirty |= other != 0;
        }

        const std::size_t tail = fill - end;
        std::memmove(buf, buf + end, tail);
        fill = tail;
        if (fill >= static_cast<std::size_t>(kMaxLineLength)) {
            r.stop = ReadStop::LineTooLong;
            r.stopLine = r.lines + 1;
            return r;
        }
    }
}

}  // namespace ampgain
