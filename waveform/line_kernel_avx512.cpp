// The plain-line kernel for AVX-512BW: a 64-byte window classified into mask
// registers, the word of every field end built by one byte shuffle per 16
// bytes and compressed into a stream, and a line's 32 fields converted with
// multiply-adds.
#include <immintrin.h>

#include "waveform/line_kernel_impl.h"

namespace ampgain {
namespace {

struct Avx512 {
    static Masks classify(const char* p) {
        const __m512i w = _mm512_loadu_si512(p);
        Masks m;
        m.digits =
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(w, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
        m.newlines = _mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\n'));
        m.plain = m.digits | m.newlines | _mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8(' '));
        m.returns = _mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\r'));
        return m;
    }

    static int extract(const char* p, std::uint64_t ends, std::uint32_t* out) {
        // Word t of a group of 16 positions holds bytes t - 3 to t. Lanes 0 to 2
        // shuffle from the 16 bytes that begin 3 before the group, lane 3 from
        // the 16 that begin 4 bytes later.
        const __m512i index =
            _mm512_set_epi8(14, 13, 12, 11, 13, 12, 11, 10, 12, 11, 10, 9, 11, 10, 9, 8,  //
                            14, 13, 12, 11, 13, 12, 11, 10, 12, 11, 10, 9, 11, 10, 9, 8,  //
                            10, 9, 8, 7, 9, 8, 7, 6, 8, 7, 6, 5, 7, 6, 5, 4,              //
                            6, 5, 4, 3, 5, 4, 3, 2, 4, 3, 2, 1, 3, 2, 1, 0);
        int n = 0;
        for (int g = 0; g < 4; ++g) {
            const char* q = p + 16 * g;
            const __m512i early =
                _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 3)));
            const __m512i bytes = _mm512_mask_broadcast_i32x4(
                early, 0xF000, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1)));
            const __mmask16 pick = static_cast<__mmask16>(ends >> (16 * g));
            _mm512_storeu_si512(
                out + n, _mm512_maskz_compress_epi32(pick, _mm512_shuffle_epi8(bytes, index)));
            n += __builtin_popcount(pick);
        }
        return n;
    }

    static int convert(const std::uint32_t* words, std::int32_t* values) {
        int low = 0;
        for (int h = 0; h < 2; ++h) {
            const __m512i w = _mm512_loadu_si512(words + 16 * h);
            const __m512i d = _mm512_sub_epi8(w, _mm512_set1_epi8('0'));
            // Bytes at or before a word's last non-digit are not part of its field.
            __m512i cut = _mm512_movm_epi8(_mm512_cmpge_epu8_mask(d, _mm512_set1_epi8(10)));
            cut = _mm512_or_si512(cut, _mm512_srli_epi32(cut, 8));
            cut = _mm512_or_si512(cut, _mm512_srli_epi32(cut, 16));
            const __m512i pairs =
                _mm512_maddubs_epi16(_mm512_andnot_si512(cut, d), _mm512_set1_epi16(0x010A));
            const __m512i v = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
            _mm512_storeu_si512(values + 16 * h, v);
            low += __builtin_popcount(_mm512_cmple_epi32_mask(v, _mm512_set1_epi32(kLowValue)));
        }
        return low;
    }
};

}  // namespace

std::size_t scan_plain_lines_avx512(const char* buf, std::size_t end, LineRecord* out,
                                    std::size_t cap, std::uint32_t* stream, std::size_t& count) {
    return scan_plain_lines<Avx512>(buf, end, out, cap, stream, count);
}

int convert_plain_line_avx512(const std::uint32_t* words, std::int32_t* values) {
    return Avx512::convert(words, values);
}

}  // namespace ampgain
