#!/usr/bin/env bash
# The README's test command, warnings as errors (the default of the build).
set -euo pipefail
cmake -S . -B build && cmake --build build -j "${CI_JOBS:-2}" && ctest --test-dir build --output-on-failure -j "${CI_JOBS:-2}"
