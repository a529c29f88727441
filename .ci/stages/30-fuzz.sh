#!/usr/bin/env bash
# Every libFuzzer target, from its committed corpus, for a bounded time.
set -euo pipefail
seconds="${FUZZ_SECONDS:-60}"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMPGAIN_SANITIZE=ON \
    -DAMPGAIN_BUILD_FUZZ=ON -DAMPGAIN_BUILD_TESTS=OFF -DAMPGAIN_BUILD_BENCH=OFF
cmake --build build-fuzz -j "${CI_JOBS:-2}"
for source in fuzz/*_fuzz.cpp; do
    name="$(basename "${source}" .cpp)"
    work="$(mktemp -d)"
    cp -r "fuzz/corpus/${name}/." "${work}/" 2>/dev/null || true
    echo "--- ${name}: ${seconds} s"
    "build-fuzz/fuzz/${name}" -max_total_time="${seconds}" -max_len=65536 -timeout=20 \
        -print_final_stats=1 "${work}" 2>&1 | tail -n 20
    rm -rf "${work}"
done
