// Line parser throughput in MB/s (Google Benchmark).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "tools/adc_gen.h"
#include "waveform/line_parser.h"

namespace {

const std::string& sample_text() {
    static const std::string text = [] {
        ampgain::GenOptions opt;
        opt.frames = 40;
        std::string s = ampgain::generate_run_string(opt);
        s.append(ampgain::kLinePadding, '\0');
        return s;
    }();
    return text;
}

void parse_lines(benchmark::State& state) {
    const std::string& text = sample_text();
    const std::size_t size = text.size() - ampgain::kLinePadding;
    std::int32_t values[ampgain::kNChan];
    for (auto _ : state) {
        const char* p = text.data();
        const char* end = p + size;
        int zero = 0;
        while (p < end) {
            const ampgain::LineFields f = ampgain::parse_line(p, values);
            zero += ampgain::is_zero_line(f);
            p = static_cast<const char*>(std::memchr(f.stop, '\n', end - f.stop)) + 1;
        }
        benchmark::DoNotOptimize(zero);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(parse_lines);

}  // namespace

BENCHMARK_MAIN();
