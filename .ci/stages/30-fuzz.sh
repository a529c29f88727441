#!/usr/bin/env bash
# Every libFuzzer target, from its committed corpus, for a bounded time. A
# crash or a failed check stops the stage with the fuzzer's whole report; the
# input is kept under build-fuzz/artifacts/ for driver/tests/regressions/.
set -euo pipefail
# A minute a target on six cores or more, scaled down with the cores (at
# least 20 s), so that the whole CI run keeps its time on a small machine.
cores="$(nproc)"
default_seconds=$((cores >= 6 ? 60 : (cores * 10 > 20 ? cores * 10 : 20)))
seconds="${FUZZ_SECONDS:-${default_seconds}}"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMPGAIN_SANITIZE=ON \
    -DAMPGAIN_BUILD_FUZZ=ON -DAMPGAIN_BUILD_TESTS=OFF -DAMPGAIN_BUILD_BENCH=OFF
cmake --build build-fuzz -j "${CI_JOBS:-2}"
mkdir -p build-fuzz/artifacts
for source in fuzz/*_fuzz.cpp; do
    name="$(basename "${source}" .cpp)"
    work="$(mktemp -d)"
    report="$(mktemp)"
    cp -r "fuzz/corpus/${name}/." "${work}/" 2>/dev/null || true
    echo "--- ${name}: ${seconds} s"
    if ! "build-fuzz/fuzz/${name}" -max_total_time="${seconds}" -max_len=65536 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${name}-" "${work}" \
        > "${report}" 2>&1; then
        cat "${report}"
        echo "--- ${name}: FAILED; inputs in build-fuzz/artifacts/" >&2
        exit 1
    fi
    grep -E '^(Done |stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' \
        "${report}" || tail -n 20 "${report}"
    rm -rf "${work}" "${report}"
done
