// The plain-line kernel for AVX2: a 64-byte window classified in two halves,
// the word of every field end built by one byte shuffle per 8 bytes and
// compressed by a permute from a table, and a line's 32 fields converted with
// multiply-adds.
#include <immintrin.h>

#include "waveform/line_kernel_impl.h"

namespace ampgain {
namespace {

// For each 8-bit mask, the indices of its set bits in order. A plain array:
// this file must not share inline library code with the rest of the program.
struct CompressTable {
    std::uint8_t index[256][8];
};

constexpr CompressTable compress_table() {
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int b = 0; b < 8; ++b) {
            if (m & (1 << b)) t.index[m][n++] = static_cast<std::uint8_t>(b);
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

    static __m256i digit_bytes(__m256i w) {
        const __m256i d = _mm256_sub_epi8(w, _mm256_set1_epi8('0'));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    }

    static Masks classify(const char* p) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        Masks m;
        m.digits = bits(digit_bytes(lo), digit_bytes(hi));
        const __m256i space = _mm256_set1_epi8(' ');
        const __m256i newline = _mm256_set1_epi8('\n');
        const __m256i cr = _mm256_set1_epi8('\r');
        m.spaces = bits(_mm256_cmpeq_epi8(lo, space), _mm256_cmpeq_epi8(hi, space));
        m.newlines = bits(_mm256_cmpeq_epi8(lo, newline), _mm256_cmpeq_epi8(hi, newline));
        m.returns = bits(_mm256_cmpeq_epi8(lo, cr), _mm256_cmpeq_epi8(hi, cr));
        return m;
    }

    static int extract(const char* p, std::uint64_t ends, std::uint32_t* out) {
        // Word t of a group of 8 positions holds bytes t - 3 to t, shuffled from
        // the 16 bytes that begin 3 before the group.
        const __m256i index = _mm256_set_epi8(10, 9, 8, 7, 9, 8, 7, 6, 8, 7, 6, 5, 7, 6, 5, 4,  //
                                              6, 5, 4, 3, 5, 4, 3, 2, 4, 3, 2, 1, 3, 2, 1, 0);
        int n = 0;
        for (int g = 0; g < 8; ++g) {
            const unsigned pick = static_cast<unsigned>(ends >> (8 * g)) & 0xFFu;
            const __m256i bytes = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * g - 3)));
            const __m256i order = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.index[pick])));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + n),
                _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, index), order));
            n += __builtin_popcount(pick);
        }
        return n;
    }

    static int convert(const std::uint32_t* words, std::int32_t* values) {
        int low = 0;
        for (int h = 0; h < 4; ++h) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8 * h));
            const __m256i d = _mm256_sub_epi8(w, _mm256_set1_epi8('0'));
            // Bytes at or before a word's last non-digit are not part of its field.
            __m256i cut =
                _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d),
                                 _mm256_set1_epi8(-1));
            cut = _mm256_or_si256(cut, _mm256_srli_epi32(cut, 8));
            cut = _mm256_or_si256(cut, _mm256_srli_epi32(cut, 16));
            const __m256i pairs =
                _mm256_maddubs_epi16(_mm256_andnot_si256(cut, d), _mm256_set1_epi16(0x010A));
            const __m256i v = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + 8 * h), v);
            const __m256i isLow = _mm256_cmpgt_epi32(_mm256_set1_epi32(kLowValue + 1), v);
            low += __builtin_popcount(
                static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(isLow))));
        }
        return low;
    }
};

}  // namespace

std::size_t scan_plain_lines_avx2(const char* buf, std::size_t end, LineRecord* out,
                                  std::size_t cap, std::size_t& count) {
    return scan_plain_lines<Avx2>(buf, end, out, cap, count);
}

}  // namespace ampgain
