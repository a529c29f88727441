// The plain-line kernel for AVX2: a 64-byte window classified in two halves,
// the words of the field ends of every 8 bytes built and compressed by one
// byte shuffle from a table, and a line's 32 fields converted with
// multiply-adds.
#include <immintrin.h>

#include "waveform/line_kernel_impl.h"

namespace ampgain {
namespace {

// For each 8-bit mask of field ends (never two adjacent, so at most four), the
// byte indices that take each end's word, in order and last digit first, from
// the 16 bytes that begin 3 before the group. A plain array: this file must
// not share inline library code with the rest of the program.
struct CompressTable {
    std::uint8_t index[256][16];
};

constexpr CompressTable compress_table() {
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int b = 0; b < 8 && n < 4; ++b) {
            if (m & (1 << b)) {
                for (int k = 0; k < 4; ++k)
                    t.index[m][4 * n + k] = static_cast<std::uint8_t>(b + 3 - k);
                ++n;
            }
        }
    }
    return t;
}

alignas(64) constexpr CompressTable kCompress = compress_table();

struct Avx2 {
    static std::uint64_t bits(__m256i lo, __m256i hi) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    }

    // 0xFF where a byte is a digit: '0' to '9' moved to the bottom of the signed range.
    static __m256i digit_bytes(__m256i w) {
        return _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10),
                                 _mm256_add_epi8(w, _mm256_set1_epi8(-128 + 256 - '0')));
    }

    static Masks classify(const char* p) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i space = _mm256_set1_epi8(' ');
        const __m256i newline = _mm256_set1_epi8('\n');
        const __m256i cr = _mm256_set1_epi8('\r');
        const __m256i digitLo = digit_bytes(lo);
        const __m256i digitHi = digit_bytes(hi);
        const __m256i newlineLo = _mm256_cmpeq_epi8(lo, newline);
        const __m256i newlineHi = _mm256_cmpeq_epi8(hi, newline);
        Masks m;
        m.digits = bits(digitLo, digitHi);
        m.newlines = bits(newlineLo, newlineHi);
        m.plain = bits(
            _mm256_or_si256(_mm256_cmpeq_epi8(lo, space), _mm256_or_si256(digitLo, newlineLo)),
            _mm256_or_si256(_mm256_cmpeq_epi8(hi, space), _mm256_or_si256(digitHi, newlineHi)));
        m.returns = bits(_mm256_cmpeq_epi8(lo, cr), _mm256_cmpeq_epi8(hi, cr));
        return m;
    }

    static int extract(const char* p, std::uint64_t ends, std::uint32_t* out) {
        // Group g's table entry sits at 16 times its 8 bits of `ends`.
        const char* const table = reinterpret_cast<const char*>(kCompress.index);
        std::uint32_t* o = out;
        for (int g = 0; g < 8; ++g) {
            const std::uint64_t at = (g == 0 ? ends << 4 : ends >> (8 * g - 4)) & 0xFF0u;
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * g - 3));
            const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(table + at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(bytes, order));
            o += __builtin_popcountll(at);
        }
        return static_cast<int>(o - out);
    }

    static int convert(const std::uint32_t* words, std::int32_t* values) {
        __m256i isLow[4];
        for (int h = 0; h < 4; ++h) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8 * h));
            const __m256i d = _mm256_sub_epi8(w, _mm256_set1_epi8('0'));
            // Byte 0 is the last digit. The first byte that is not a digit has its
            // high bit set (a space, newline or zero byte); it and all above go.
            const __m256i high = _mm256_and_si256(d, _mm256_set1_epi8(-128));
            const __m256i lowest =
                _mm256_and_si256(high, _mm256_sub_epi32(_mm256_setzero_si256(), high));
            const __m256i keep =
                _mm256_add_epi32(_mm256_srli_epi32(lowest, 7), _mm256_set1_epi32(-1));
            const __m256i pairs =
                _mm256_maddubs_epi16(_mm256_and_si256(d, keep), _mm256_set1_epi16(0x0A01));
            const __m256i v = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00640001));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + 8 * h), v);
            isLow[h] = _mm256_cmpgt_epi32(_mm256_set1_epi32(kLowValue + 1), v);
        }
        // One byte per field, in some order: only the count is wanted.
        const __m256i all = _mm256_packs_epi16(_mm256_packs_epi32(isLow[0], isLow[1]),
                                               _mm256_packs_epi32(isLow[2], isLow[3]));
        return __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(all)));
    }
};

}  // namespace

std::size_t scan_plain_lines_avx2(const char* buf, std::size_t end, LineRecord* out,
                                  std::size_t cap, std::uint32_t* stream, std::size_t& count) {
    return scan_plain_lines<Avx2>(buf, end, out, cap, stream, count);
}

int convert_plain_line_avx2(const std::uint32_t* words, std::int32_t* values) {
    return Avx2::convert(words, values);
}

}  // namespace ampgain
