#!/usr/bin/env bash
# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer; the
# first report stops the process.
set -euo pipefail
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMPGAIN_SANITIZE=ON -DAMPGAIN_BUILD_BENCH=OFF
cmake --build build-asan -j "${CI_JOBS:-2}"
ctest --test-dir build-asan --output-on-failure -j "${CI_JOBS:-2}"
