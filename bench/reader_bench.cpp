// Figures of the reader, printed side by side in one run: for each kind of run
// (the generator's, and one whose zero lines and baselines are single digits,
// each with LF and CRLF line ends), the getline/strtok/atoi loop, newline
// counting, and the calibration on every reader path this machine has; the
// compressed runs against their decoder alone; with --tool, the whole program
// on a large run of each kind (time and peak memory per path, plain, and for
// the generator's also compressed); with --batch N, N whole programs at once
// against the SSE2 path.
//
//   ampgain_reader_bench [--mb N] [--runs N] [--dir DIR] [--tool PATH]
//                        [--tool-mb N] [--batch N]
//
// Files are written to DIR and read from the page cache. Pin the process to
// two CPUs (taskset -c K,L) for the single-thread figures: a compressed run
// decodes on a second thread. The batch runs on every CPU.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/plain_loop.h"
#include "driver/calibration.h"
#include "tools/adc_compress.h"
#include "tools/adc_gen.h"
#include "waveform/decoded_source.h"

namespace {

using namespace ampgain;
using Clock = std::chrono::steady_clock;

// For failures of the bench itself, with status 1; wrong arguments go to usage(), with status 2.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "ampgain_reader_bench: %s\n", why.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void write_whole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The flush pushes the buffered bytes out before the stream is tested; without it a full disk
    // could go unnoticed until the destructor, which reports nothing.
    if (!out.flush()) die("cannot write " + path);
}

// Zero lines of 0..9 in place of 0..30: lines of single digits throughout.
std::string single_digit_zero_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text, and gets a newline in the
        // output.
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line(text.data() + pos, nl - pos);
        int low = 0;
        int fields = 0;
        // First pass over the line: skip spaces, read a number, skip to the next space. It only
        // counts low values, since whether to rewrite the line is known only at its end.
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            // The '\r' of a CRLF line end is not a field; counted as one, it would read as 0 and
            // add a low value.
            if (i >= line.size() || line[i] == '\r') break;
            // atoi knows nothing of the view's end, but stops at the space, '\r' or '\n' after the
            // digits, or at the string's terminating null.
            const int v = std::atoi(line.data() + i);
            low += v <= kLowValue;
            ++fields;
            while (i < line.size() && line[i] != ' ')
                ++i;
        }
        // The same test as in plain_zero_lines, so both agree on what a zero line is.
        if (low > kMinZerosLine) {
            for (std::size_t i = 0; i < line.size(); ++i) {
                const bool digit = line[i] >= '0' && line[i] <= '9';
                const bool nextDigit =
                    i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9';
                // A digit followed by another digit is dropped, which leaves the last digit of
                // each number: "27 4 10" becomes "7 4 0". Spaces and '\r' pass through, so the
                // number of fields and the line end stay as they were.
                if (!(digit && nextDigit)) out += line[i];
            }
        } else {
            out.append(line);
        }
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

// One generated file and its figures. mb is in units of 1,000,000 bytes, as the throughputs are,
// and bytesPerLine includes the line end.
struct RunKind {
    std::string name;
    std::string path;
    double mb = 0;
    double bytesPerLine = 0;
};

// Writes one run to path and also returns its text, so that the caller can measure or compress it
// without reading the file back.
std::string generate(const std::string& path, int mb, bool crlf, bool singleDigits) {
    GenOptions opt;
    // Here mb counts units of 2^20 bytes: 48 asks for at least 50,331,648 bytes, which the tables
    // show as 50 MB or more. The cast comes before the shift because 2048 << 20 no longer fits a
    // 32-bit int.
    opt.minBytes = static_cast<std::uint64_t>(mb) << 20;
    opt.crlf = crlf;
    if (singleDigits) {
        opt.baselines.fill(5.0);
        opt.noise = 1.0;
    }
    std::string text = generate_run_string(opt);
    if (singleDigits) text = single_digit_zero_lines(text);
    write_whole(path, text);
    return text;
}

// The minimum of the wall times, as other work on the machine can only make a run slower. runs
// must be at least 1, or the starting value 1e30 comes back; positive() sees to that for the
// command line.
double best_of(int runs, const std::function<void()>& f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

// The yardstick for merely touching every byte once. A line split between two reads needs no care,
// since only newlines count.
long long newline_count(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    static char buf[1 << 20];
    long long n = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        const char* p = buf;
        const char* end = buf + got;
        // After a hit p moves past the newline. When that is the end of the block, memchr searches
        // zero bytes and returns null, which ends the loop.
        while ((p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) !=
               nullptr) {
            ++n;
            ++p;
        }
    }
    ::close(fd);
    return n;
}

// The calibration as ampgain.exe runs it, on one reader path.
long long calibrate_path(const std::string& path, ReaderPath readerPath) {
    // Opened anew for each call, so every timed run starts at the file's first byte.
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto cal = std::make_unique<Calibration>();
    AdcReader reader(AdcReader::kDefaultBlock, readerPath);
    FdSource raw(fd);
    // Plain files pass through DecodedSource too, so plain and compressed runs are timed over the
    // same chain: descriptor, decoder, reader.
    DecodedSource src(raw);
    calibrate(src, kTpc, reader, *cal);
    ::close(fd);
    return cal->read.frames;
}

// The codec's library alone, one thread, output discarded.
long long decode_alone(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    FdSource raw(fd);
    DecodedSource src(raw);
    static char buf[1 << 20];
    long long n = 0;
    // Ends at 0 or at a negative result; n counts decoded bytes, not those of the file.
    for (long got; (got = src.read(buf, sizeof buf)) > 0;)
        n += got;
    ::close(fd);
    return n;
}

// Prints one row for each kind of run and one column for each reader path. The getline loop and
// the newline count are measured per kind, because the line length changes their speed as well.
void in_process(const std::vector<RunKind>& kinds, int runs) {
    const std::vector<ReaderPath> paths = supported_reader_paths();
    std::printf("\nIn one process, best of %d, MB/s (x getline loop, x newline count):\n", runs);
    std::printf("%-22s %9s %9s", "run", "getline", "newlines");
    for (ReaderPath p : paths)
        std::printf(" %22s", reader_path_name(p));
    std::printf("\n");
    for (const RunKind& k : kinds) {
        const double plain = best_of(runs, [&] {
            std::ifstream in(k.path);
            bench::plain_zero_lines(in);
        });
        const double nl = best_of(runs, [&] { newline_count(k.path); });
        std::printf("%-22s %9.0f %9.0f", k.name.c_str(), k.mb / plain, k.mb / nl);
        for (ReaderPath p : paths) {
            const double t = best_of(runs, [&] { calibrate_path(k.path, p); });
            // The factors are ratios of times, so above 1 means faster than the yardstick. With 50
            // MB, t = 0.05 s, plain = 0.5 s and nl = 0.025 s the cell reads 1000 MB/s, 10.0x and
            // 0.50x.
            std::printf("  %6.0f (%5.1fx %4.2fx)", k.mb / t, plain / t, nl / t);
        }
        std::printf("\n");
    }
}

// Paired with kSuffix by index, so the two must keep the same order. whole_tool uses only the
// first two entries and takes index 0 for zstd and 1 for gzip.
const Codec kCodecs[] = {Codec::Zstd, Codec::Gzip, Codec::Xz, Codec::Bzip2};
const char* kSuffix[] = {".zst", ".gz", ".xz", ".bz2"};

// `text` must be the content of k.path: the plain time comes from the file, the packed data from
// the text. Each packed file is removed before the next codec's is written.
void compressed_in_process(const RunKind& k, const std::string& text, int runs) {
    std::printf("\nCompressed %s, in one process, best of %d (reader path %s):\n", k.name.c_str(),
                runs, reader_path_name(default_reader_path()));
    std::printf("%-6s %9s %12s %12s %12s\n", "codec", "ratio", "decoder MB/s", "run MB/s",
                "run/limit");
    const double plain = best_of(runs, [&] { calibrate_path(k.path, default_reader_path()); });
    for (int i = 0; i < 4; ++i) {
        const std::string path = k.path + kSuffix[i];
        const std::string packed =
            compress_text(kCodecs[i], text, kCodecs[i] == Codec::Xz ? 1 : 0).value();
        write_whole(path, packed);
        const double dec = best_of(runs, [&] { decode_alone(path); });
        const double run = best_of(runs, [&] { calibrate_path(path, default_reader_path()); });
        // Both MB/s figures count decoded text, so they compare with the plain table. Decoding and
        // calibrating overlap on two threads, so the slower of the two is the limit: with dec =
        // 0.20 s, plain = 0.05 s and run = 0.22 s the last column shows 1.10x.
        std::printf("%-6s %8.1fx %12.0f %12.0f %11.2fx\n", codec_name(kCodecs[i]),
                    static_cast<double>(text.size()) / static_cast<double>(packed.size()),
                    k.mb / dec, k.mb / run, run / std::max(dec, plain));
        std::remove(path.c_str());
    }
}

// Figures of one finished program; status stays -1 if it did not exit by itself, for example when
// a signal ended it.
struct ProcessFigures {
    double seconds = 0;
    double peakMb = 0;
    int status = -1;
};

// `anyCpu`: the child may run on every CPU, whatever this process is pinned to.
pid_t spawn(const std::vector<std::string>& argv, const char* readerPath, bool anyCpu = false) {
    // Only the parent returns from here, with the child's id, and it must wait for that child. The
    // child either becomes the program or exits below.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (anyCpu) {
            cpu_set_t all;
            CPU_ZERO(&all);
            for (int c = 0; c < CPU_SETSIZE; ++c)
                CPU_SET(c, &all);
            ::sched_setaffinity(0, sizeof all, &all);
        }
        // The table shows the exit status; a run whose zero lines leave no
        // frame would warn of it on every run.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Set in the child alone, so this process keeps its own default path. With a null
        // readerPath the child inherits the environment as it is.
        if (readerPath != nullptr) ::setenv("AMPGAIN_READER_PATH", readerPath, 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. It does not search PATH
        // either, so argv[0] has to be a path to the program.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails. _Exit skips the exit handlers and static destructors that
        // the child copied from this process; 127 is the shell's status for a command that could
        // not be found.
        std::_Exit(127);
    }
    return pid;
}

// One run of argv under /usr/bin/time, which reports the program's own peak
// memory (a child of this process would count the pages it shares with it).
ProcessFigures run_process(const std::vector<std::string>& argv, const char* readerPath) {
    // One name per bench process is enough, as these runs follow one another and each removes its
    // report.
    const std::string report = "/tmp/ampgain_bench_time." + std::to_string(::getpid());
    // The report goes to a file because spawn sends standard error to /dev/null. %M is the peak
    // resident memory in kilobytes, so 51200 becomes 50.0 below.
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
    timed.insert(timed.end(), argv.begin(), argv.end());
    ProcessFigures f;
    // The time includes starting both /usr/bin/time and the program, for the tool as well as for
    // the commands it is compared with.
    const auto t0 = Clock::now();
    const pid_t pid = spawn(timed, readerPath);
    int status = 0;
    ::waitpid(pid, &status, 0);
    f.seconds = seconds_since(t0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(report);
    double kb = 0;
    in >> kb;
    f.peakMb = kb / 1024.0;
    std::remove(report.c_str());
    return f;
}

// Keeps the figures of the fastest run together, so the memory and exit status shown belong to the
// run whose time is shown.
ProcessFigures best_process(int runs, const std::vector<std::string>& argv, const char* path) {
    ProcessFigures best;
    best.seconds = 1e30;
    for (int r = 0; r < runs; ++r) {
        const ProcessFigures f = run_process(argv, path);
        if (f.seconds < best.seconds) best = f;
    }
    return best;
}

// Runs the tool on a large file of each kind, then on the packed files, then as a batch. The order
// matters: the compressed rows need the time of the plain ones, and the big file has to stay until
// the batch has read it.
void whole_tool(const std::string& tool, const std::string& dir, int mb, int runs, int batch) {
    const std::string big = dir + "/ampgain_bench_big_adc.txt";
    const std::string single = dir + "/ampgain_bench_big_single_adc.txt";
    double size = 0;
    double singleSize = 0;
    {
        const std::string text = generate(big, mb, false, false);
        size = static_cast<double>(text.size()) / 1e6;
        for (int i = 0; i < 2; ++i)
            write_whole(big + kSuffix[i], compress_text(kCodecs[i], text).value());
    }  // the text is freed before any program starts
    singleSize = static_cast<double>(generate(single, mb, false, true).size()) / 1e6;
    // A kind's getline loop and wc -l, against which its runs are shown.
    struct Baseline {
        // mb is in units of 1,000,000 bytes; the other two are seconds, not speeds.
        double mb = 0;
        double getline = 0;
        double wc = 0;
    };
    auto baseline = [&](const std::string& file, double bytes) {
        Baseline b;
        b.mb = bytes;
        b.getline = best_of(runs, [&] {
            std::ifstream in(file);
            bench::plain_zero_lines(in);
        });
        // wc runs as a process of its own, so its time carries the same start-up cost as the
        // tool's.
        b.wc = best_process(runs, {"/usr/bin/wc", "-l", file}, nullptr).seconds;
        return b;
    };
    const Baseline gen = baseline(big, size);
    const Baseline sd = baseline(single, singleSize);
    std::printf(
        "\nWhole %s, best of %d: generator %.0f MB (getline loop %.0f MB/s, wc -l %.0f MB/s), "
        "single digits %.0f MB (getline loop %.0f MB/s, wc -l %.0f MB/s):\n",
        tool.c_str(), runs, size, size / gen.getline, size / gen.wc, singleSize,
        singleSize / sd.getline, singleSize / sd.wc);
    std::printf("%-14s %-7s %6s %9s %10s %8s %10s\n", "input", "path", "exit", "MB/s", "x getline",
                "x wc -l", "peak MB");
    // Each factor divides the yardstick's time by the run's. A limit of 0 leaves the last column
    // out, as for the plain runs, which have no decoder to be held against.
    auto show = [&](const char* input, const char* pathName, const ProcessFigures& f,
                    const Baseline& b, double limit) {
        std::printf("%-14s %-7s %6d %9.0f %10.1f %8.2f %10.1f", input, pathName, f.status,
                    b.mb / f.seconds, b.getline / f.seconds, b.wc / f.seconds, f.peakMb);
        if (limit > 0)
            std::printf("   %.2fx the larger of decoder alone and plain", f.seconds / limit);
        std::printf("\n");
    };
    double plainTool = 0;
    for (ReaderPath p : supported_reader_paths()) {
        // The arguments are chip, tag and ADC file. The runs share chip and tag, so they name the
        // same log in dir, which the end of this function removes.
        const ProcessFigures f =
            best_process(runs, {tool, "100000", "20mV_bench", big}, reader_path_name(p));
        // Kept as the calibration's share of the limit for the compressed runs below, which use
        // the default path as well.
        if (p == default_reader_path()) plainTool = f.seconds;
        show("plain", reader_path_name(p), f, gen, 0);
    }
    for (ReaderPath p : supported_reader_paths()) {
        const ProcessFigures f =
            best_process(runs, {tool, "100000", "20mV_bench", single}, reader_path_name(p));
        show("single digits", reader_path_name(p), f, sd, 0);
    }
    std::remove(single.c_str());
    for (int i = 0; i < 2; ++i) {
        const std::string path = big + kSuffix[i];
        const double dec = best_of(runs, [&] { decode_alone(path); });
        // No reader path is forced here, and the size in the table is that of the decoded text.
        const ProcessFigures f = best_process(runs, {tool, "100000", "20mV_bench", path}, nullptr);
        show(kSuffix[i], reader_path_name(default_reader_path()), f, gen, std::max(dec, plainTool));
        std::printf("%-14s decoder alone in one process: %.0f MB/s", "", size / dec);
        const char* cli = i == 0 ? "/usr/bin/zstd" : "/usr/bin/gzip";
        // The command-line decoder is an extra comparison; where it is not installed the row
        // simply ends without it.
        if (::access(cli, X_OK) == 0) {
            const ProcessFigures c = best_process(runs, {cli, "-dc", path}, nullptr);
            std::printf("; %s -dc %.0f MB/s, the run takes %.2fx its time", cli, size / c.seconds,
                        f.seconds / c.seconds);
        }
        std::printf("\n");
        std::remove(path.c_str());
    }
    if (batch > 0) {
        std::printf("\nBatch: %d runs of %.0f MB at once on any CPU, wall time:\n", batch, size);
        // The loop stops after the default path, so a machine whose default is SSE2 runs the batch
        // once, not twice.
        for (ReaderPath p : {ReaderPath::Sse2, default_reader_path()}) {
            const auto t0 = Clock::now();
            std::vector<pid_t> pids;
            for (int b = 0; b < batch; ++b) {
                // Each run gets its own chip number, 200000, 200001 and so on, so that programs
                // running at once do not write the same log. The last argument lifts the CPU
                // pinning, which would otherwise squeeze the batch onto the bench's few CPUs.
                pids.push_back(spawn({tool, std::to_string(200000 + b), "20mV_bench", big},
                                     reader_path_name(p), true));
            }
            int failed = 0;
            // Waiting starts only after the last program was started; waiting inside the loop
            // above would run them one by one.
            for (pid_t pid : pids) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            const double s = seconds_since(t0);
            // The speed is that of all runs together: 8 runs of 400 MB in 4 s give 800 MB/s.
            std::printf("%-7s %7.2f s  %7.0f MB/s in all  (%d failed)\n", reader_path_name(p), s,
                        size * batch / s, failed);
            if (p == default_reader_path()) break;
        }
        // Rebuilds the names from the same chip numbers and tag as the runs above; a change there
        // has to be made here too.
        for (int b = 0; b < batch; ++b) {
            std::remove(
                (dir + "/gain_korvo" + std::to_string(200000 + b) + "_20mV_bench.log").c_str());
        }
    }
    std::remove(big.c_str());
    std::remove((dir + "/gain_korvo100000_20mV_bench.log").c_str());
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "ampgain_reader_bench: %s\n"
                 "usage: ampgain_reader_bench [--mb N] [--runs N] [--dir DIR] [--tool PATH]\n"
                 "                            [--tool-mb N] [--batch N]\n",
                 why.c_str());
    std::exit(2);
}

int positive(const char* name, const char* value) {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    // Refuses an empty value, trailing characters as in "12x", and numbers outside 1 to 100000.
    // strtol turns an overflowing number into the largest or smallest long, which the range
    // refuses too, and what remains fits an int.
    if (*value == '\0' || *end != '\0' || v <= 0 || v > 100000) {
        usage(std::string(name) + " wants a positive number, not '" + value + "'");
    }
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 48;
    int runs = 5;
    int toolMb = 400;
    int batch = 0;
    std::string dir = "/tmp";
    std::string tool;
    // The name is checked before its value, so a lone unknown argument is reported as unknown, not
    // as lacking a value.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a != "--mb" && a != "--runs" && a != "--dir" && a != "--tool" && a != "--tool-mb" &&
            a != "--batch") {
            usage("unknown argument '" + a + "'");
        }
        if (i + 1 >= argc) usage(a + " wants a value");
        const char* v = argv[i + 1];
        if (a == "--mb") mb = positive("--mb", v);
        if (a == "--runs") runs = positive("--runs", v);
        if (a == "--tool-mb") toolMb = positive("--tool-mb", v);
        if (a == "--batch") batch = positive("--batch", v);
        if (a == "--dir") dir = v;
        if (a == "--tool") tool = v;
    }
    if (batch > 0 && tool.empty()) usage("--batch needs --tool");

    std::printf("reader paths on this machine:");
    for (ReaderPath p : supported_reader_paths())
        std::printf(" %s", reader_path_name(p));
    std::printf("; default %s\n", reader_path_name(default_reader_path()));

    std::vector<RunKind> kinds;
    // Only the generator's LF text is kept, for the compressed runs; the other texts are freed as
    // soon as they are measured.
    std::string generatorText;
    for (bool singleDigits : {false, true}) {
        for (bool crlf : {false, true}) {
            RunKind k;
            k.name = std::string(singleDigits ? "single digits" : "generator") +
                     (crlf ? " CRLF" : " LF");
            // The number of kinds so far gives each file its own name, 0 to 3.
            k.path = dir + "/ampgain_bench_" + std::to_string(kinds.size()) + "_adc.txt";
            const std::string text = generate(k.path, mb, crlf, singleDigits);
            k.mb = static_cast<double>(text.size()) / 1e6;
            k.bytesPerLine = static_cast<double>(text.size()) /
                             static_cast<double>(std::count(text.begin(), text.end(), '\n'));
            if (!singleDigits && !crlf) generatorText = text;
            kinds.push_back(k);
        }
    }
    std::printf("runs of %.0f MB; bytes per line:", kinds[0].mb);
    for (const RunKind& k : kinds)
        std::printf(" %s %.1f;", k.name.c_str(), k.bytesPerLine);
    std::printf("\n");
    in_process(kinds, runs);
    // kinds[0] is the generator's LF run, since both loops above start with false; generatorText
    // is its text.
    compressed_in_process(kinds[0], generatorText, runs);
    // The files go before the tool's part begins, which writes larger ones of its own.
    for (const RunKind& k : kinds)
        std::remove(k.path.c_str());
    if (!tool.empty()) whole_tool(tool, dir, toolMb, runs, batch);
    return 0;
}
