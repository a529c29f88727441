// The read loop: reads an ADC text file in large blocks, cuts it into lines,
// classifies each line and runs frame control, handing complete frames to a
// FrameSink. Line rules:
// - a line ends at '\n'; a last line without one is not used;
// - a line of kMaxLineLength (100000) characters or more before its newline
//   ends the reading at that line, unused;
// - a read error ends the reading;
// - a line with more than kMinZerosLine values <= kLowValue among its first
//   kNChan fields is a zero line; every other line, empty ones included, is a
//   data line.
// Memory is one buffer allocated at construction; nothing is allocated per
// line or per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "waveform/byte_source.h"
#include "waveform/frame_state.h"
#include "waveform/line_kernel.h"
#include "waveform/reader_path.h"

namespace ampgain {

enum class ReadStop {
    EndOfInput,
    LineTooLong,
    ReadError,
};

struct ReadResult {
    ReadStop stop = ReadStop::EndOfInput;
    std::int64_t lines = 0;       // lines used (zero lines and data lines)
    std::int64_t stopLine = 0;    // 1-based number of the line that stopped the reading
    int errorCode = 0;            // errno of a read error
    std::string errorText;        // the source's reason for a read error, when errno is not it
    std::int64_t frames = 0;      // frames handed over
    std::int64_t bytes = 0;       // bytes read
    std::int64_t plainLines = 0;  // lines read on the plain-line path, not by the line parser
};

// Why the reading stopped before the end, as "reading stopped at line N: ...";
// empty for EndOfInput.
std::string read_stop_text(const ReadResult& read);

class AdcReader {
  public:
    static constexpr std::size_t kDefaultBlock = std::size_t{1} << 20;

    // `path` picks the plain-line implementation; tests and benchmarks force one.
    explicit AdcReader(std::size_t blockSize = kDefaultBlock,
                       ReaderPath path = default_reader_path());

    ReaderPath path() const { return path_; }

    // Reads src to its end (or to a stop) into st. st is used as it stands, so
    // a fresh FrameState gives the start of a run.
    ReadResult read(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink);

  private:
    static constexpr std::size_t kChunk = 64;  // bytes classified at a time
    static constexpr std::size_t kFrontPadding = 64;
    static constexpr std::size_t kBackPadding = 128;
    static constexpr std::size_t kRecords = 256;  // lines a kernel reports at a time

    // Reads into the buffer behind the `fill` bytes of an unfinished line until
    // it holds a newline; returns the offset just past the last one, or 0 at
    // the end of the input or a stop, which r then records.
    std::size_t next_block(ByteSource& src, std::size_t& fill, ReadResult& r);
    ReadResult scan(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink);
    ReadResult scan_records(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink);

    std::size_t capacity_;
    ReaderPath path_;
    LineKernel kernel_ = nullptr;
    LineConverter convert_ = nullptr;
    std::unique_ptr<char[]> storage_;
    std::unique_ptr<LineRecord[]> records_;
    std::unique_ptr<std::uint32_t[]> stream_;
};

}  // namespace ampgain
