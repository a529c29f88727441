#include "waveform/adc_reader.h"

#include <cerrno>
#include <cstring>

#include "waveform/line_parser.h"

namespace ampgain {

AdcReader::AdcReader(std::size_t blockSize)
    : capacity_(blockSize + kMaxLineLength),
      buffer_(new char[capacity_ + 2 * kLinePadding]()) {}

ReadResult AdcReader::read(ByteSource& src, int minSamples, FrameState& st, FrameSink& sink) {
    ReadResult r;
    char* const buf = buffer_.get();
    std::size_t fill = 0;  // bytes of an unfinished line at the start of buf
    std::int32_t scratch[kNChan];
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
        const char* const end = static_cast<const char*>(lastNl) + 1;
        const char* p = buf;
        while (p != end) {
            const LineFields f = parse_line(p, scratch);
            const char* nl = f.stop;
            if (*nl != '\n') nl = static_cast<const char*>(std::memchr(nl, '\n', end - nl));
            if (nl - p >= kMaxLineLength) {
                r.stop = ReadStop::LineTooLong;
                r.stopLine = r.lines + 1;
                return r;
            }
            std::memcpy(st.lineValues.data(), scratch, sizeof(std::int32_t) * f.fields);
            if (is_zero_line(f)) {
                r.frames += zero_line(st, minSamples, sink);
            } else {
                data_line(st);
            }
            ++r.lines;
            p = nl + 1;
        }
        const std::size_t tail = buf + fill - end;
        std::memmove(buf, end, tail);
        fill = tail;
        if (fill >= static_cast<std::size_t>(kMaxLineLength)) {
            r.stop = ReadStop::LineTooLong;
            r.stopLine = r.lines + 1;
            return r;
        }
    }
}

}  // namespace ampgain
