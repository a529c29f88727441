/*
 * Picks the reader implementation by asking the CPU which instruction sets it has. Candidates are
 * tested from the narrowest to the widest vectors, a requested name is matched against the
 * survivors, and the result is cached for the process.
 */
#include "waveform/reader_path.h"

#include <cstdlib>
#include <cstring>

namespace ampgain {

const char* reader_path_name(ReaderPath path) {
    switch (path) {
        case ReaderPath::Sse2:
            return "sse2";
        case ReaderPath::Avx2:
            return "avx2";
        case ReaderPath::Avx512:
            return "avx512";
    }
    return "sse2";
}

bool reader_path_supported(ReaderPath path) {
    switch (path) {
        case ReaderPath::Sse2:
            return true;
#if defined(AMPGAIN_X86_KERNELS)
        case ReaderPath::Avx2:
            // The kernels count bits as well as use vectors, so avx2 alone does not qualify a CPU.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
        case ReaderPath::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                   __builtin_cpu_supports("popcnt");
#else
        case ReaderPath::Avx2:
        case ReaderPath::Avx512:
            return false;
#endif
    }
    return false;
}

std::vector<ReaderPath> supported_reader_paths() {
    std::vector<ReaderPath> paths;
    // Keep this order: choose_reader_path takes the last entry as its default.
    for (ReaderPath p : {ReaderPath::Sse2, ReaderPath::Avx2, ReaderPath::Avx512}) {
        if (reader_path_supported(p)) paths.push_back(p);
    }
    return paths;
}

ReaderPath choose_reader_path(const char* name) {
    const std::vector<ReaderPath> paths = supported_reader_paths();
    if (name != nullptr) {
        for (ReaderPath p : paths) {
            if (std::strcmp(name, reader_path_name(p)) == 0) return p;
        }
    }
    // The list is never empty, because Sse2 is supported unconditionally.
    return paths.back();
}

ReaderPath default_reader_path() {
    // A function-local static is initialised once, even with concurrent first callers; later
    // changes to the environment have no effect.
    static const ReaderPath path = choose_reader_path(std::getenv("AMPGAIN_READER_PATH"));
    return path;
}

}  // namespace ampgain
