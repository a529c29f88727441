// Compressed input of any bytes: the decoding source and the reader behind it
// end every input with the end of the text or a read error that has a reason,
// never a crash or a hang, and a source destroyed before the end stops its
// thread. The first byte picks a format's magic to put in front (or none) and
// the sizes of the raw pieces.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/reader.h"
#include "waveform/decoded_source.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const char* const kMagic[] = {"", "\x1F\x8B", "\x28\xB5\x2F\xFD", "\xFD\x37zXZ", "BZh9"};
const std::size_t kMagicSize[] = {0, 2, 4, 6, 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int magic = data[0] % 5;
    std::string bytes(kMagic[magic], kMagicSize[magic]);
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = (data[0] & 0x40) ? 7 : 4096;

    ampgain::test::ChunkedSource raw(bytes, piece);
    ampgain::DecodedSource src(raw);
    ampgain::AdcReader reader(4096);
    ampgain::FrameState state;
    ampgain::test::RecordingSink sink;
    const ampgain::ReadResult r = reader.read(src, 225, state, sink);
    if (r.stop == ampgain::ReadStop::ReadError) {
        check(r.errorCode == EIO || r.errorCode == EBADMSG);
        check(!r.errorText.empty());
    }
    if (src.codec() == ampgain::Codec::Plain) check(r.stop != ampgain::ReadStop::ReadError);
    return 0;
}
