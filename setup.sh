#!/usr/bin/env bash
# Sets up a Debian 12 machine for ampgain and builds it:
#   ./setup.sh sample   installs the packages, builds, calibrates a generated sample run
#   ./setup.sh test     installs the packages, builds, runs every test
# The packages are those of packaging/debian-packages.txt not marked `ci`;
# they are installed with apt-get, through sudo when not run as root. The
# build and the tests use all cores, or AMPGAIN_JOBS.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    echo "usage: ./setup.sh sample|test" >&2
    exit 2
}
[[ $# -eq 1 ]] || usage
mode="$1"
[[ ${mode} == sample || ${mode} == test ]] || usage

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "setup.sh: installing packages needs root: run it as root or install sudo" >&2
        exit 1
    fi
}

mapfile -t packages < <(awk '!/^[[:space:]]*(#|$)/ && $2 != "ci" { print $1 }' \
    packaging/debian-packages.txt)
as_root env DEBIAN_FRONTEND=noninteractive apt-get update
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${packages[@]}"

jobs="${AMPGAIN_JOBS:-$(nproc)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "${jobs}"

if [[ ${mode} == test ]]; then
    ctest --test-dir build --output-on-failure -j "${jobs}"
    exit 0
fi
# A generated run with only the odd channels pulsed, as its name says.
mkdir -p sample
adc=sample/123510_korvo100000_20mV_calib-odd_adc.txt
build/tools/ampgain-gen --seed 1 --odd-only "${adc}"
build/ampgain.exe 100000 20mV_calib-odd "${adc}"
cat sample/gain_korvo100000_20mV_calib-odd.log
