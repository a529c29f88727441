// Throughput of the read loop with frame analysis against a plain
// getline/strtok/atoi loop over the same generated file, and the peak memory of
// the whole tool on a large run.
//
//   ampgain_reader_bench [--mb N] [--runs N] [--dir DIR] [--tool PATH --tool-mb N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/plain_loop.h"
#include "run/calibration.h"
#include "tools/adc_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_run(const std::string& dir, const char* name, int mb) {
    const std::string path = dir + "/" + name;
    ampgain::GenOptions opt;
    opt.minBytes = static_cast<std::uint64_t>(mb) << 20;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || !ampgain::generate_run(opt, f) || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

long long file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long long>(in.tellg());
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The project's read loop with frame analysis, gain curves and fits.
double time_project(const std::string& path, long long& frames) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const auto t0 = Clock::now();
    auto cal = std::make_unique<ampgain::Calibration>();
    ampgain::AdcReader reader;
    ampgain::FdSource src(fd);
    ampgain::calibrate(src, ampgain::kTpc, reader, *cal);
    const double s = seconds_since(t0);
    ::close(fd);
    frames = cal->read.frames;
    return s;
}

// The same lines through istream::getline, strtok and atoi, classified.
double time_plain(const std::string& path, long long& zeroLines) {
    const auto t0 = Clock::now();
    std::ifstream in(path);
    zeroLines = ampgain::bench::plain_zero_lines(in);
    return seconds_since(t0);
}

void tool_memory(const std::string& tool, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(tool.c_str(), tool.c_str(), "100000", "20mV_bench", path.c_str(), nullptr);
        std::_Exit(127);
    }
    int status = 0;
    struct rusage ru {};
    const auto t0 = Clock::now();
    ::wait4(pid, &status, 0, &ru);
    const double s = seconds_since(t0);
    const double mb = static_cast<double>(file_size(path)) / 1e6;
    std::printf("whole tool on %.0f MB: exit %d, %.3f s, %.0f MB/s, peak RSS %.2f MB\n", mb,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, s, mb / s,
                static_cast<double>(ru.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 48;
    int runs = 5;
    int toolMb = 400;
    std::string dir = "/tmp";
    std::string tool;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mb")
            mb = std::atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--tool")
            tool = argv[i + 1];
        else if (a == "--tool-mb")
            toolMb = std::atoi(argv[i + 1]);
    }
    const std::string path = make_run(dir, "ampgain_bench_adc.txt", mb);
    const double size = static_cast<double>(file_size(path)) / 1e6;
    double bestProject = 1e30;
    double bestPlain = 1e30;
    long long frames = 0;
    long long zeroLines = 0;
    for (int r = 0; r < runs; ++r) {
        bestProject = std::min(bestProject, time_project(path, frames));
        bestPlain = std::min(bestPlain, time_plain(path, zeroLines));
    }
    std::printf("file: %.1f MB, %lld frames analysed, best of %d runs\n", size, frames, runs);
    std::printf("project reader + frame analysis: %8.1f MB/s\n", size / bestProject);
    std::printf("getline/strtok/atoi loop:        %8.1f MB/s\n", size / bestPlain);
    std::printf("ratio:                           %8.1f x\n", bestPlain / bestProject);
    std::remove(path.c_str());
    if (!tool.empty()) {
        const std::string big = make_run(dir, "ampgain_bench_big_adc.txt", toolMb);
        tool_memory(tool, big);
        std::remove(big.c_str());
        std::remove((dir + "/gain_korvo100000_20mV_bench.log").c_str());
    }
    return 0;
}
