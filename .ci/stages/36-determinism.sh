#!/usr/bin/env bash
# The same input gives a byte-identical gain log from the Release build
# (stage 10, build/) and the sanitizer build (stage 20, build-asan/), in both
# configurations: generated runs, and the hostile inputs of driver/tests/regressions/.
set -euo pipefail
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for exe in build/ampgain.exe build-asan/ampgain.exe build/tools/ampgain-gen; do
    if [[ ! -x "${exe}" ]]; then
        echo "36-determinism: ${exe} is built by stages 10 and 20" >&2
        exit 1
    fi
done
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

# compare NAME TAG ADCFILE: both builds calibrate ADCFILE, each in a directory
# of its own, with chip 1 and TAG.
compare() {
    local name="$1" tag="$2" adc="$3"
    mkdir -p "${work}/${name}/release" "${work}/${name}/asan"
    ln -s "$(realpath "${adc}")" "${work}/${name}/release/adc.txt"
    ln -s "$(realpath "${adc}")" "${work}/${name}/asan/adc.txt"
    local releaseStatus=0 asanStatus=0
    build/ampgain.exe 1 "${tag}" "${work}/${name}/release/adc.txt" > /dev/null 2>&1 ||
        releaseStatus=$?
    build-asan/ampgain.exe 1 "${tag}" "${work}/${name}/asan/adc.txt" > /dev/null 2>&1 ||
        asanStatus=$?
    if [[ "${releaseStatus}" -ne "${asanStatus}" ]]; then
        echo "36-determinism: ${name}: exit status ${releaseStatus} and ${asanStatus}" >&2
        exit 1
    fi
    local release="${work}/${name}/release/gain_korvo1_${tag}.log"
    local asan="${work}/${name}/asan/gain_korvo1_${tag}.log"
    if ! cmp "${release}" "${asan}"; then
        diff "${release}" "${asan}" >&2 || true
        exit 1
    fi
    echo "--- ${name} (${tag}): identical, $(($(wc -l < "${release}") - 1)) records"
}

# generated NAME TAG GENERATOR-OPTIONS...
generated() {
    local name="$1" tag="$2"
    shift 2
    build/tools/ampgain-gen "$@" "${work}/${name}.txt"
    compare "${name}" "${tag}" "${work}/${name}.txt"
}

generated tpc 20mV_calib-odd --seed 1
generated tpc-odd-crlf 20mV_calib-odd --seed 3 --odd-only --crlf
generated tpc-noisy 20mV_calib --seed 5 --noise 6 --frames 20
generated oxel 4mV_calib --seed 2 --oxel
generated oxel-noisy 4mV_calib --seed 4 --oxel --noise 6 --frames 20
for input in driver/tests/regressions/*; do
    [[ "${input}" == *.md ]] && continue
    compare "$(basename "${input}")-tpc" 20mV "${input}"
    compare "$(basename "${input}")-oxel" 4mV "${input}"
done
echo "36-determinism: the logs of both builds are identical"
