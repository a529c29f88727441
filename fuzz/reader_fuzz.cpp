// The fast reader against the plain reference reader: the same lines used, the
// same frames handed over with the same samples, the same final state, for any
// bytes, for small and large read blocks, on every path this machine can run.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/reader.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the configuration's frame length and the read sizes.
    const int minSamples = (data[0] & 1) ? 200 : 225;
    const std::size_t block = (data[0] & 2) ? 64 : 4096;
    const std::size_t chunk = (data[0] & 4) ? 5 : SIZE_MAX;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const ampgain::reference::Result ref = ampgain::reference::read(input, minSamples);
    for (ampgain::ReaderPath path : ampgain::supported_reader_paths()) {
        const auto fast = ampgain::test::fast_read(input, minSamples, block, chunk, path);
        check((fast.read.stop == ampgain::ReadStop::LineTooLong) == ref.stoppedEarly);
        check(fast.read.stop != ampgain::ReadStop::ReadError);
        check(fast.read.lines == ref.lines);
        check(fast.read.frames == static_cast<std::int64_t>(ref.frames.size()));
        check(fast.frames.size() == ref.frames.size());
        for (std::size_t i = 0; i < ref.frames.size(); ++i) {
            check(fast.frames[i].samples == ref.frames[i].samples);
        }
        check(fast.state.nSamples == ref.nSamples);
        check(fast.state.nZeroLines == ref.nZeroLines);
        if (!ref.stoppedEarly) check(fast.state.lineValues == ref.lineValues);
    }
    return 0;
}
