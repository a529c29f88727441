/*
 * Compresses a text held in memory with one of four codec libraries. compress_text picks the codec
 * and puts its default in place of a level of 0 or less; the helper then sizes a string for the
 * worst case, compresses into it and cuts it to the bytes written. The helpers share no state, and
 * a library error becomes a failed Result that names the codec.
 */
#include "tools/adc_compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstdint>

namespace ampgain {
namespace {

Result<std::string> gzip(const std::string& text, int level) {
    z_stream s{};
    // Adding 16 to the window bits (15, a 32 KiB window) asks zlib for a gzip header and CRC-32
    // trailer instead of its own format.
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("gzip: the compression failed");
    // The single deflate call below must find room for the whole stream: if space ran out it would
    // not return Z_STREAM_END, which counts as a failure here.
    std::string out(deflateBound(&s, static_cast<uLong>(text.size())) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const bool ok = deflate(&s, Z_FINISH) == Z_STREAM_END;
    out.resize(s.total_out);
    deflateEnd(&s);
    if (!ok) return fail("gzip: the compression failed");
    return out;
}

Result<std::string> zstd(const std::string& text, int level) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(c);
    // n is either a size or an error code, so it must be tested before it is used as a length.
    if (ZSTD_isError(n)) return fail("zstd: the compression failed");
    out.resize(n);
    return out;
}

Result<std::string> xz(const std::string& text, int level) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(static_cast<std::uint32_t>(level), LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                out.size()) != LZMA_OK) {
        return fail("xz: the compression failed");
    }
    out.resize(pos);
    return out;
}

Result<std::string> bzip2(const std::string& text, int level) {
    // Keeps the sum below within unsigned: at the limit, 2147483647 + 21474836 + 600 = 2168959083.
    if (text.size() > UINT_MAX / 2) return fail("bzip2: the compression failed");
    // One percent plus 600 bytes is the room bzip2 asks for in the worst case. n goes in as the
    // capacity and comes back as the compressed length.
    unsigned n = static_cast<unsigned>(text.size() + text.size() / 100 + 600);
    std::string out(n, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(text.data()),
                                 static_cast<unsigned>(text.size()), level, 0, 0) != BZ_OK) {
        return fail("bzip2: the compression failed");
    }
    out.resize(n);
    return out;
}

}  // namespace

Result<std::string> compress_text(Codec codec, const std::string& text, int level) {
    switch (codec) {
        case Codec::Gzip:
            return gzip(text, level > 0 ? level : 6);
        case Codec::Zstd:
            return zstd(text, level > 0 ? level : 3);
        case Codec::Xz:
            return xz(text, level > 0 ? level : 6);
        case Codec::Bzip2:
            return bzip2(text, level > 0 ? level : 9);
        case Codec::Plain:
            break;
    }
    return text;
}

}  // namespace ampgain
