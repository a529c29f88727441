#!/usr/bin/env bash
# usage: setup.sh AMPGAIN_GEN AMPGAIN_EXE RUNLIST_SCRIPT DIR
# Generates a batch of runs under DIR/runs in the test stand's layout, lists
# them with ampgain-runlist into DIR/runs.txt (plus one run whose ADC file is
# missing), and calibrates the list one run at a time in DIR/work-serial: the
# reference for every batch method. DIR/expected.txt holds, per list line, the
# number of records its log must hold ("-": any, "none": no log).
set -euo pipefail
gen="$1"
exe="$2"
runlist="$3"
dir="$4"
# shellcheck source=tools/batch/tests/lib.sh
source "$(dirname "$0")/lib.sh"

rm -rf "${dir}"
mkdir -p "${dir}/runs"
cd "${dir}"

saturating="$(printf '1000,%.0s' 1 2 3 4)$(printf '9,%.0s' $(seq 5 31))9"
expected=()
# generate DAY TIME CHIP TAG RECORDS [GENERATOR OPTION...]: one run in the
# folder DAY/TIME_korvoCHIP.
generate() {
    local day="$1" time="$2" chip="$3" tag="$4" records="$5"
    shift 5
    local folder="runs/${day}/${time}_korvo${chip}"
    local path="${folder}/${time}_korvo${chip}_qorbe00_link00_${tag}_adc.txt"
    mkdir -p "${folder}"
    "${gen}" "$@" "${path}"
    expected+=("${path} ${records}")
}
generate 20180725 101500 100000 20mV_calib-odd 32 --seed 1
generate 20180725 101700 100001 20mV_calib-odd 32 --seed 2 --size-mb 12
generate 20180725 102000 100002 20mV_calib-even 32 --seed 3
generate 20180726 102300 100003 4mV_calib 32 --seed 4 --oxel
generate 20180726 102600 100004 4mV_calib-odd 32 --seed 5 --oxel --size-mb 12
generate 20180726 102900 100005 20mV_calib-odd - --seed 6 --odd-only
generate 20180726 103200 100006 20mV_calib 32 --seed 7 --gain 60
generate 20180727 103500 100007 20mV_calib 28 --seed 8 --gains "${saturating}"
generate 20180727 103800 100008 20mV_calib 0 --seed 9 --frames 0
generate 20180727 104100 100009 20mV_calib 32 --seed 10 --crlf
generate 20180727 104400 007 20mV_calib 32 --seed 11 --noise 4
generate 20180727 104700 100010 20mV_calib 32 --seed 12 --frames 400
# Runs read from one folder write their logs side by side: a folder holding
# the runs of several chips, and one chip's runs with two tags.
shared="runs/20180728/105000_korvo100011"
mkdir -p "${shared}"
for chip in 100011 100012 100013 100014; do
    path="${shared}/105000_korvo${chip}_20mV_calib_adc.txt"
    "${gen}" --seed "${chip}" "${path}"
    expected+=("${path} 32")
done
path="${shared}/105100_korvo100011_20mV_calib-odd_adc.txt"
"${gen}" --seed 99 "${path}"
expected+=("${path} 32")

"${runlist}" runs > runs.txt
[[ $(wc -l < runs.txt) -eq ${#expected[@]} ]] ||
    fail "ampgain-runlist listed $(wc -l < runs.txt) of ${#expected[@]} runs"
missing="runs/20180728/105000_korvo100011/105200_korvo100015_20mV_calib_adc.txt"
echo "100015 20mV_calib ${missing}" >> runs.txt
expected+=("${missing} none")

# The list is in path order; expected.txt follows it line by line.
: > expected.txt
while read -r chip tag adc; do
    records=""
    for entry in "${expected[@]}"; do
        [[ ${entry%% *} == "${adc}" ]] && records="${entry##* }"
    done
    [[ -n ${records} ]] || fail "ampgain-runlist listed an unknown run: ${adc}"
    name="${adc##*/}"
    [[ ${name} == *"_korvo${chip}_"*"${tag}_adc.txt" ]] ||
        fail "ampgain-runlist read '${chip} ${tag}' from ${name}"
    echo "${records}" >> expected.txt
done < runs.txt

# ampgain-runlist reports names it cannot read and paths with white space.
mkdir -p odd-names/"with space"
touch odd-names/notes_adc.txt "odd-names/with space/101500_korvo1_20mV_adc.txt"
touch odd-names/101500_korvo2_20mV_adc.txt
status=0
"${runlist}" odd-names > odd-names.txt 2> odd-names.err || status=$?
[[ ${status} -eq 1 ]] || fail "ampgain-runlist exits ${status} on unreadable names"
[[ $(cat odd-names.txt) == "2 20mV odd-names/101500_korvo2_20mV_adc.txt" ]] ||
    fail "ampgain-runlist listed: $(cat odd-names.txt)"
[[ $(wc -l < odd-names.err) -eq 2 ]] || fail "ampgain-runlist warned: $(cat odd-names.err)"

# Two runs of one chip and tag in one folder are listed with a warning; the
# same chip and tag in another folder are not.
mkdir -p twice/a twice/b
touch twice/a/101500_korvo3_20mV_adc.txt twice/a/101600_korvo3_qorbe00_link00_20mV_adc.txt \
    twice/b/101700_korvo3_20mV_adc.txt
"${runlist}" twice > twice.txt 2> twice.err || fail "ampgain-runlist exits $? on a repeated run"
[[ $(wc -l < twice.txt) -eq 3 ]] || fail "ampgain-runlist listed: $(cat twice.txt)"
[[ $(cat twice.err) == "ampgain-runlist: warning: 'twice/a/101600_korvo3_qorbe00_link00_20mV_adc.txt' and 'twice/a/101500_korvo3_20mV_adc.txt' are runs of chip 3, tag 20mV in one folder: the later replaces the earlier one's gain log and report" ]] ||
    fail "ampgain-runlist warned: $(cat twice.err)"

# The reference: one run at a time.
mkdir work-serial
cp -al runs work-serial/runs
cd work-serial
n=0
while read -r chip tag adc; do
    n=$((n + 1))
    status=0
    "${exe}" "${chip}" "${tag}" "${adc}" > "run-${n}.out" 2>&1 < /dev/null || status=$?
    echo "${status}" >> status.txt
done < ../runs.txt
check_logs . ../runs.txt ../expected.txt
echo "batch_setup: ${n} runs listed and calibrated one at a time"
