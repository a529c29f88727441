#!/usr/bin/env bash
# ampgain.exe, ampgain-gen and their tests on a machine without the report's
# libraries: pkg-config finds nothing (no Cairo, fontconfig, SQLite, libpq)
# and nlohmann-json is not looked for. The parts that need them are switched
# off by their options (on, a missing library stops the configuration);
# everything that is built passes its tests.
set -euo pipefail
build="build-without-report"
PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH="" \
    cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DAMPGAIN_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DAMPGAIN_WITH_SERVER=OFF -DAMPGAIN_WITH_PYTHON=OFF \
    -DAMPGAIN_WITH_REPORT=OFF -DAMPGAIN_WITH_STORE_SQLITE=OFF -DAMPGAIN_WITH_STORE_POSTGRES=OFF \
    -DAMPGAIN_WITH_DASHBOARD=OFF
cmake --build "${build}" -j "${CI_JOBS:-2}"
for exe in ampgain.exe tools/ampgain-gen; do
    [[ -x ${build}/${exe} ]] || { echo "15-without-report-libraries: ${exe} not built" >&2; exit 1; }
done
if [[ -e ${build}/report/ampgain-report ]]; then
    echo "15-without-report-libraries: ampgain-report was built without its libraries" >&2
    exit 1
fi
ctest --test-dir "${build}" --output-on-failure -j "${CI_JOBS:-2}"
