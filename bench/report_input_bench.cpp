// What the content hash costs ampgain-report: its one pass over a generated
// run in memory (calibration, pulse shapes, XXH3-128 of the bytes) against
// the same pass without the hash, and the hash alone.
//
//   ampgain_report_input_bench [--mb N] [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/calibration.h"
#include "health/pulse_shape.h"
#include "report/content_hash.h"
#include "report/report_input.h"
#include "tools/adc_gen.h"
#include "waveform/decoded_source.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one generated run in three ways: the full report reading, the same calibration and pulse
// shapes without the hash, and the hash alone. main generates the run once, repeats the three in
// turn and keeps the shortest time of each. Interleaving them lets a slow spell of the machine
// fall on all three rather than on one. The hash's share then comes from the difference of the
// first two times.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double with_hash(const std::string& run) {
    ampgain::MemorySource source(run);
    const auto t0 = Clock::now();
    const ampgain::report::ReportInput in =
        ampgain::report::read_report_input(source, ampgain::kTpc);
    const double s = seconds_since(t0);
    // Checked after the time is taken: without a hash there is nothing to compare.
    if (in.file.hash.empty()) std::exit(1);
    return s;
}

double without_hash(const std::string& run) {
    ampgain::MemorySource source(run);
    const auto t0 = Clock::now();
    // The clock already runs, so allocating the results and setting up the decoder count too.
    auto cal = std::make_unique<ampgain::Calibration>();
    auto shapes = std::make_unique<ampgain::health::PulseShapes>(ampgain::kTpc);
    ampgain::DecodedSource decoded(source);
    ampgain::AdcReader reader;
    ampgain::calibrate(decoded, ampgain::kTpc, reader, *cal, shapes.get());
    return seconds_since(t0);
}

double hash_alone(const std::string& run) {
    const auto t0 = Clock::now();
    const std::string h = ampgain::xxh3_128_hex(run);
    const double s = seconds_since(t0);
    // 128 bits are 32 hex digits. The test also makes use of the result.
    if (h.size() != 32) std::exit(1);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 200;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--mb" || a == "--runs") && i + 1 < argc) {
            (a == "--mb" ? mb : runs) = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: ampgain_report_input_bench [--mb N] [--runs N]\n");
            return 2;
        }
    }
    ampgain::GenOptions opt;
    // Mebibytes to bytes: 200 << 20 is 209,715,200. It is a lower bound, so the rates below use
    // the run's real size.
    opt.minBytes = static_cast<std::uint64_t>(mb) << 20;
    const std::string run = ampgain::generate_run_string(opt);
    // Start values far above a pass's time, so the first round replaces them.
    double best[3] = {1e30, 1e30, 1e30};
    for (int r = 0; r < runs; ++r) {
        best[0] = std::min(best[0], without_hash(run));
        best[1] = std::min(best[1], with_hash(run));
        best[2] = std::min(best[2], hash_alone(run));
    }
    const double size = static_cast<double>(run.size()) / 1e6;
    std::printf("run: %.1f MB in memory, best of %d\n", size, runs);
    std::printf("report reading without the hash: %8.1f MB/s\n", size / best[0]);
    std::printf("report reading with the hash:    %8.1f MB/s\n", size / best[1]);
    std::printf("XXH3-128 alone:                  %8.1f MB/s\n", size / best[2]);
    // With 1.00 s without and 1.10 s with the hash the share is 100 * 0.10 / 1.10 = 9.1 %. The
    // figure in brackets divides the hash's own time by the full reading instead.
    std::printf("hash share of the reading time:  %8.1f %% (alone: %.1f %%)\n",
                100.0 * (best[1] - best[0]) / best[1], 100.0 * best[2] / best[1]);
    return 0;
}
