#!/usr/bin/env bash
# Memcheck over a full calibration of a generated sample in each configuration,
# with the Release build of stage 10: no memory error and no leak.
set -euo pipefail
if [[ ! -x build/ampgain.exe || ! -x build/tools/ampgain-gen ]]; then
    echo "35-valgrind: build/ampgain.exe and build/tools/ampgain-gen are built by stage 10" >&2
    exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

check() {
    local tag="$1" adc="$2"
    shift 2
    build/tools/ampgain-gen "$@" "${work}/${adc}"
    echo "--- memcheck: ampgain.exe 100000 ${tag} ${adc}"
    valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --track-origins=yes -q \
        build/ampgain.exe 100000 "${tag}" "${work}/${adc}"
    local log="${work}/gain_korvo100000_${tag}.log"
    if [[ "$(wc -l < "${log}")" -ne 33 ]]; then
        echo "35-valgrind: ${log} does not hold 32 records" >&2
        cat "${log}" >&2
        exit 1
    fi
}

check 20mV_calib-odd 123510_korvo100000_20mV_calib-odd_adc.txt --seed 1
check 4mV_calib 123511_korvo100000_4mV_calib_adc.txt --seed 2 --oxel
echo "35-valgrind: no memory error, no leak"
