// Which implementation of the plain-line path the reader runs. Every path reads
// the same lines the same way; they differ only in the instructions they use.
// The path is chosen once per process from the CPU, and the environment
// variable AMPGAIN_READER_PATH (sse2, avx2 or avx512) can force one; a value
// that is unknown or that this CPU cannot run is ignored.
#pragma once

#include <vector>

namespace ampgain {

enum class ReaderPath {
    Sse2,    // the portable path: 16-byte classification, fields one by one
    Avx2,    // 32-byte classification, fields compressed by permutes
    Avx512,  // AVX-512BW: 64-byte classification and compress
};

const char* reader_path_name(ReaderPath path);
bool reader_path_supported(ReaderPath path);
// The paths this CPU and this build can run, the fallback first.
std::vector<ReaderPath> supported_reader_paths();
// The path for a value of AMPGAIN_READER_PATH (null when unset): the named path
// when it is supported, otherwise the fastest supported one.
ReaderPath choose_reader_path(const char* name);
// choose_reader_path of the environment, evaluated once.
ReaderPath default_reader_path();

}  // namespace ampgain
