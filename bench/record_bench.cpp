// Decoding of a JSON run record: parse_run_record (simdjson) beside the tree
// reader it falls back to (nlohmann-json), the median of K passes over the
// file's text each. Prints figures only.
//   ampgain_record_bench RECORD.json [--passes K]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record/run_record.h"

namespace {

using namespace ampgain::record;
using Clock = std::chrono::steady_clock;

// Times two readers of one JSON text with a shared loop. main loads the whole file into memory
// first, then hands the text to median_ms once per reader, so no disk access falls inside a
// timing. Both medians are taken before anything is printed, and a parse that fails ends the
// program with status 1 and no figures.
template <class Parse>
double median_ms(const std::string& text, int passes, Parse parse) {
    std::vector<double> ms;
    for (int i = 0; i < passes; ++i) {
        const auto t = Clock::now();
        const ParsedRecord p = parse(text);
        // The clock stops while p is still alive, so neither the check below nor freeing the
        // record counts.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!p.ok()) {
            std::fprintf(stderr, "ampgain_record_bench: %s\n", p.error().message.c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    // The upper middle for an even count: 4 passes give ms[2]. At least one pass is needed, which
    // main's clamp assures.
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int passes = 201;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--passes" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, so that runs one pass, as a negative count
            // does.
            passes = std::max(1, std::atoi(argv[++i]));
        } else if (path.empty() && a.rfind("--", 0) != 0) {
            path = a;
        } else {
            std::fprintf(stderr, "usage: ampgain_record_bench RECORD.json [--passes K]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ampgain_record_bench RECORD.json [--passes K]\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const double fast = median_ms(
        text, passes, [](const std::string& t) { return parse_run_record(t, "bench.json"); });
    const double tree = median_ms(
        text, passes, [](const std::string& t) { return parse_run_record_tree(t, "bench.json"); });
    // In units of 10^6 bytes. mb / fast is per millisecond, hence the 1e3 below: 2 MB in 4 ms is
    // 500 MB/s.
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("record of %zu bytes, median of %d passes:\n", text.size(), passes);
    std::printf("  %-34s %8.3f ms %8.1f MB/s\n", "parse_run_record (simdjson)", fast,
                mb / fast * 1e3);
    std::printf("  %-34s %8.3f ms %8.1f MB/s   ratio %.2f\n", "tree reader (nlohmann-json)", tree,
                mb / tree * 1e3, tree / fast);
    return 0;
}
