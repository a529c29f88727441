#!/usr/bin/env bash
# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the preconditions checked (assert() and _GLIBCXX_ASSERTIONS, no -DNDEBUG);
# the first report stops the process. -O1 with line tables only, as the
# sanitizers' reports need, compiles in half the time of -O2 -g.
set -euo pipefail
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMPGAIN_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DAMPGAIN_ASSERTIONS=ON -DAMPGAIN_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
if grep -q -- '-DNDEBUG' build-asan/compile_commands.json ||
    ! grep -q -- '-D_GLIBCXX_ASSERTIONS' build-asan/compile_commands.json; then
    echo "20-sanitizers: the build does not check assertions" >&2
    exit 1
fi
cmake --build build-asan -j "${CI_JOBS:-2}"
ctest --test-dir build-asan --output-on-failure -j "${CI_JOBS:-2}"
