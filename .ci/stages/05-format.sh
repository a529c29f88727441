#!/usr/bin/env bash
# The C++ sources follow .clang-format.
set -euo pipefail
find app base driver waveform gain numeric health tests tools bench fuzz report packaging dashboard server campaign acceptance store python \
    -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run --Werror
