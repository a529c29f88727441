#!/usr/bin/env bash
# The C++ sources follow .clang-format.
set -euo pipefail
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
