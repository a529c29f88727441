// Throughput in MB/s of the read loop's parts (Google Benchmark), on a
// generated run held in memory: the block reader with frame control alone, the
// whole calibration, the per-line fallback parser, and a getline/strtok/atoi
// loop for scale.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "bench/plain_loop.h"
#include "driver/calibration.h"
#include "tools/adc_gen.h"
#include "waveform/line_parser.h"

namespace {

// Generated at the first call and kept, so the benchmarks read the same bytes and generating them
// falls outside the timed loops.
const std::string& sample_text() {
    static const std::string text = [] {
        ampgain::GenOptions opt;
        opt.frames = 200;
        return ampgain::generate_run_string(opt);
    }();
    return text;
}

// The library divides this total by the measured time: 10 iterations over 1,000,000 bytes count as
// 10,000,000.
void set_bytes(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

class CountingSink final : public ampgain::FrameSink {
  public:
    // Touches one sample, so that the result depends on the frame's contents while the sink costs
    // next to nothing beside the reader.
    void analyse_frame(const ampgain::FrameBuffer& frame, int nSamples) override {
        frames += nSamples + frame.at(0, 0);
    }
    long frames = 0;
};

void reader_frame_control(benchmark::State& state) {
    const std::string& text = sample_text();
    ampgain::AdcReader reader;
    // Allocated once, outside the timed loop; each iteration assigns a fresh state, so that none
    // starts with what the previous one left.
    auto st = std::make_unique<ampgain::FrameState>();
    for (auto _ : state) {
        ampgain::MemorySource src(text);
        CountingSink sink;
        *st = ampgain::FrameState{};
        benchmark::DoNotOptimize(reader.read(src, 225, *st, sink));
        benchmark::DoNotOptimize(sink.frames);
    }
    set_bytes(state, text.size());
}
BENCHMARK(reader_frame_control);

void whole_calibration(benchmark::State& state) {
    const std::string& text = sample_text();
    ampgain::AdcReader reader;
    // One object serves all iterations, so its allocation is not timed.
    auto cal = std::make_unique<ampgain::Calibration>();
    for (auto _ : state) {
        ampgain::MemorySource src(text);
        ampgain::calibrate(src, ampgain::kTpc, reader, *cal);
        benchmark::DoNotOptimize(cal->fits.channel[0].fit.p1);
    }
    set_bytes(state, text.size());
}
BENCHMARK(whole_calibration);

void fallback_line_parser(benchmark::State& state) {
    std::string text = sample_text();
    const std::size_t size = text.size();
    // size was taken before this, so the padding is neither parsed as lines nor counted in the
    // throughput.
    text.append(ampgain::kLinePadding, '\0');
    std::int32_t values[ampgain::kNChan];
    for (auto _ : state) {
        const char* p = text.data();
        const char* end = p + size;
        int zero = 0;
        while (p < end) {
            const ampgain::LineFields f = ampgain::parse_line(p, values);
            zero += ampgain::is_zero_line(f);
            // The next line starts after the first newline from where the parser stopped. memchr
            // has to find one, so the text must end in '\n'.
            p = static_cast<const char*>(std::memchr(f.stop, '\n', end - f.stop)) + 1;
        }
        benchmark::DoNotOptimize(zero);
    }
    set_bytes(state, size);
}
BENCHMARK(fallback_line_parser);

void getline_strtok_atoi(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        // The stream copies the text, and that copy is part of the measured time.
        std::istringstream in(text);
        const long long zero = ampgain::bench::plain_zero_lines(in);
        benchmark::DoNotOptimize(zero);
    }
    set_bytes(state, text.size());
}
BENCHMARK(getline_strtok_atoi);

}  // namespace

BENCHMARK_MAIN();
