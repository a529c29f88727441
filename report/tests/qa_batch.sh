#!/usr/bin/env bash
# usage: qa_batch.sh AMPGAIN_GEN AMPGAIN_REPORT LIMITS DIR
# A QA batch as a test stand runs it: generated chips with planted faults (low
# gain, dead, noisy, mistimed and nonlinear channels, a chip 20 % low, halves
# alone and merged), each reported with --limits; every chip must get exactly
# its expected exit status and verdict line, so that a batch tells "failed QA"
# (2, 3) from "could not run" (1).
set -euo pipefail
gen="$1"
report="$2"
limits="$3"
dir="$4"

rm -rf "${dir}"
mkdir -p "${dir}"
cd "${dir}"
cp "${limits}" qa.toml

# gains [SCALE [CHANNEL=GAIN...]]: 8.00 + 0.05 x channel mV/fC times SCALE, some
# channels replaced.
gains() {
    local scale="${1:-1}"
    shift || true
    local -a g
    mapfile -t g < <(awk -v s="${scale}" 'BEGIN { for (c = 0; c < 32; ++c) printf "%.3f\n", (8 + 0.05 * c) * s }')
    local kv
    for kv in "$@"; do g[${kv%%=*}]="${kv#*=}"; done
    local IFS=,
    echo "${g[*]}"
}
odd_zero="$(gains 1 1=0 3=0 5=0 7=0 9=0 11=0 13=0 15=0 17=0 19=0 21=0 23=0 25=0 27=0 29=0 31=0)"

failures=0
# check CHIP TAG STATUS LINE [REPORT OPTION...]: reports the chip's run and
# compares its exit status and verdict line.
check() {
    local chip="$1" tag="$2" want_status="$3" want_line="$4"
    shift 4
    local status=0
    "${report}" --limits qa.toml "$@" "${chip}" "${tag}" "${chip}_${tag}_adc.txt" \
        > "${chip}_${tag}.out" 2> "${chip}_${tag}.err" || status=$?
    local line
    line="$(grep '^verdict = ' "${chip}_${tag}.out" || true)"
    if [[ ${status} -ne ${want_status} || ${line} != "${want_line}" ]]; then
        echo "qa_batch: chip ${chip} ${tag}: exit ${status}, '${line}';" \
             "expected exit ${want_status}, '${want_line}'" >&2
        cat "${chip}_${tag}.err" >&2
        failures=$((failures + 1))
    fi
}
run() {
    local chip="$1" tag="$2"
    shift 2
    "${gen}" --frames 20 "$@" "${chip}_${tag}_adc.txt"
}

run 200001 20mV_calib --seed 11
run 200002 20mV_calib --seed 12 --gains "$(gains 1 7=5.0)"
run 200003 20mV_calib --seed 13 --gains "$(gains 1 13=0)"
run 200004 20mV_calib --seed 14 --gains "$(gains 0.8)"
run 200005 20mV_calib-odd --seed 15 --odd-only
run 200006 20mV_calib-even --seed 16 --gains "${odd_zero}"
run 200006 20mV_calib-odd --seed 17 --odd-only
run 200007 4mV_calib --seed 18 --oxel --gains "$(gains 1 30=0)"
run 200008 20mV_calib --seed 19 --frames 0
run 200010 20mV_calib --seed 20 --channel-noise 21:4
run 200011 20mV_calib --seed 21 --timing 9:3
run 200012 20mV_calib --seed 22 --nonlinearity 10:0.08

check 200001 20mV_calib 0 "verdict = PASS"
check 200002 20mV_calib 2 "verdict = FAIL (1 channel: 7 gain low+far from median)"
check 200003 20mV_calib 2 "verdict = FAIL (1 channel: 13 no pulse)"
check 200004 20mV_calib 2 "verdict = FAIL (median gain low)"
check 200005 20mV_calib-odd 3 \
    "verdict = INCOMPLETE (even channels not pulsed: merge with the even run)"
check 200006 20mV_calib-even 3 \
    "verdict = INCOMPLETE (odd channels not pulsed: merge with the odd run)"
check 200006 20mV_calib-odd 0 "verdict = PASS" --merge gain_korvo200006_20mV_calib-even.json
check 200007 4mV_calib 2 "verdict = FAIL (1 channel: 30 no pulse)"
check 200008 20mV_calib 3 "verdict = INCOMPLETE (no frame analysed)"
check 200010 20mV_calib 2 "verdict = FAIL (1 channel: 21 noise)"
check 200011 20mV_calib 2 "verdict = FAIL (1 channel: 9 timing)"
check 200012 20mV_calib 2 "verdict = FAIL (1 channel: 10 chi2/ndf+nonlinear)"
check 200009 20mV_calib 1 ""  # no ADC file: could not run

if [[ ${failures} -ne 0 ]]; then
    echo "qa_batch: ${failures} chips did not get their verdict" >&2
    exit 1
fi
echo "qa_batch: every chip got its expected verdict and exit status"
