// Helpers for driving the fast reader in tests.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/reference_reader.h"
#include "waveform/adc_reader.h"

namespace ampgain::test {

// Records every frame handed over.
class RecordingSink final : public FrameSink {
  public:
    // Transposes the frame from at(channel, sample) into the reference reader's layout, one array
    // of kNChan values per sample, so that the results of both readers can be compared value by
    // value.
    void analyse_frame(const FrameBuffer& frame, int nSamples) override {
        reference::Frame f;
        for (int i = 0; i < nSamples; ++i) {
            std::array<std::int32_t, kNChan> sample;
            for (int ch = 0; ch < kNChan; ++ch)
                sample[ch] = frame.at(ch, i);
            f.samples.push_back(sample);
        }
        frames.push_back(std::move(f));
    }
    std::vector<reference::Frame> frames;
};

// Delivers bytes in pieces of a fixed size, then optionally fails.
class ChunkedSource final : public ByteSource {
  public:
    ChunkedSource(std::string bytes, std::size_t chunk, bool failAtEnd = false)
        : bytes_(std::move(bytes)), chunk_(chunk), failAtEnd_(failAtEnd) {}
    long read(char* dst, std::size_t n) override {
        // The error comes once the bytes are used up; without failAtEnd the same position gives 0,
        // the end of input.
        if (pos_ == bytes_.size() && failAtEnd_) {
            errno = EIO;
            return -1;
        }
        // With 10 bytes and a chunk of 4, large requests return 4, 4, 2 and then 0.
        const std::size_t k = std::min({n, chunk_, bytes_.size() - pos_});
        bytes_.copy(dst, k, pos_);
        pos_ += k;
        return static_cast<long>(k);
    }

  private:
    std::string bytes_;
    std::size_t chunk_;
    bool failAtEnd_;
    std::size_t pos_ = 0;
};

struct FastResult {
    ReadResult read;
    std::vector<reference::Frame> frames;
    FrameState state;
};

// The default chunk of SIZE_MAX leaves the piece size to the reader's own requests; a small one
// splits lines and fields across reads. The final state is returned as well, for checks beyond the
// frames.
inline FastResult fast_read(const std::string& bytes, int minSamples,
                            std::size_t block = AdcReader::kDefaultBlock,
                            std::size_t chunk = SIZE_MAX, ReaderPath path = default_reader_path()) {
    FastResult r;
    AdcReader reader(block, path);
    ChunkedSource src(bytes, chunk);
    RecordingSink sink;
    r.read = reader.read(src, minSamples, r.state, sink);
    r.frames = std::move(sink.frames);
    return r;
}

}  // namespace ampgain::test
