#!/usr/bin/env bash
# Calibrates a run list with a Slurm job array: each task takes its slice of
# the list, one line "chipstring config adcfilename" per run (ampgain-runlist
# makes it), and calibrates it on the task's cores.
#
#   sbatch --array=1-100 --cpus-per-task=8 ampgain-array.sbatch runs.txt
#
# The slices are sized from the list and the array: with N lines and T tasks
# each task gets ceil(N / T) consecutive lines (the last one what is left), so
# 100 tasks of a 100,000-run list calibrate 1,000 runs each. An array as long
# as the list gives every task one line. The optional second argument OFFSET
# starts the slices after line OFFSET of the list.
#
# With AMPGAIN_CAMPAIGN_DB set (an SQLite file on a shared disk, or better a
# postgresql:// connection string), each task runs
# `ampgain-campaign calibrate --jobs $SLURM_CPUS_PER_TASK` on its slice
# (ampgain-report's records, stored in that database; failed runs are stored
# as failed) and exits with its status, the number of failed runs:
#
#   AMPGAIN_CAMPAIGN_DB=postgresql://qa@dbhost/campaign \
#       sbatch --array=1-100 --cpus-per-task=8 ampgain-array.sbatch runs.txt
#
# AMPGAIN_CAMPAIGN_EXE selects another program than ampgain-campaign on PATH,
# AMPGAIN_CALIBRATE_OPTIONS adds options to calibrate (e.g. "--pdf always").
# Without it each run of the slice goes through ampgain.exe (AMPGAIN_EXE
# selects another program), as many at once as the task has cores; a task of
# one run exits with that run's status, a task of several with the number of
# its failed runs (at most 100). A task past the list's end exits 2.
#
# Each task's console output lands in ampgain-<job>_<task>.out. A run takes a
# few MiB of memory and a second or less for a typical file; the time below is
# for slices of a thousand typical runs on one core.
#SBATCH --job-name=ampgain
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem-per-cpu=256M
#SBATCH --time=01:00:00
#SBATCH --output=ampgain-%A_%a.out
set -euo pipefail

runs="${1:?usage: sbatch --array=1-T [--cpus-per-task=C] ampgain-array.sbatch RUNLIST [OFFSET]}"
offset="${2:-0}"
task="${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array=1-T}"
cpus="${SLURM_CPUS_PER_TASK:-1}"
lines=$(($(wc -l <"${runs}") - offset))
# Without the array's size (a task started by hand) every task is one line.
count="${SLURM_ARRAY_TASK_COUNT:-${lines}}"
first_task="${SLURM_ARRAY_TASK_MIN:-1}"
step="${SLURM_ARRAY_TASK_STEP:-1}"
position=$(((task - first_task) / step))
size=$(((lines + count - 1) / count))
((size > 0)) || size=1
first=$((offset + position * size + 1))
last=$((first + size - 1))
if ((position < 0 || first > offset + lines)); then
    echo "ampgain-array: ${runs} has no line ${first}" >&2
    exit 2
fi

slice="$(mktemp "${TMPDIR:-/tmp}/ampgain-array-XXXXXX")"
trap 'rm -f "${slice}"' EXIT
sed -n "${first},${last}p" "${runs}" >"${slice}"

if [[ -n ${AMPGAIN_CAMPAIGN_DB:-} ]]; then
    status=0
    # shellcheck disable=SC2086 # the options are words
    "${AMPGAIN_CAMPAIGN_EXE:-ampgain-campaign}" calibrate --jobs "${cpus}" \
        ${AMPGAIN_CALIBRATE_OPTIONS:-} "${AMPGAIN_CAMPAIGN_DB}" "${slice}" || status=$?
    exit "${status}"
fi

exe="${AMPGAIN_EXE:-ampgain.exe}"
line_number=$((first - 1))
if ((size == 1)); then
    read -r chip tag adc <"${slice}" || true
    if [[ -z ${adc:-} ]]; then
        echo "ampgain-array: line ${first} of ${runs} is not 'chipstring config adcfilename'" >&2
        exit 2
    fi
    rm -f "${slice}"
    trap - EXIT
    exec "${exe}" "${chip}" "${tag}" "${adc}"
fi
# Each run's status goes to a file of its own and `wait -n` only keeps at
# most $cpus runs going: older shells on clusters (bash 4.x) do not report a
# run that ended before `wait -n` was called.
statuses="$(mktemp -d "${TMPDIR:-/tmp}/ampgain-array-XXXXXX")"
trap 'rm -f "${slice}"; rm -rf "${statuses}"' EXIT
failed=0
running=0
while read -r chip tag adc; do
    line_number=$((line_number + 1))
    [[ -z ${chip:-} || ${chip} == \#* ]] && continue
    if [[ -z ${adc:-} ]]; then
        echo "ampgain-array: line ${line_number} of ${runs} is not 'chipstring config adcfilename'" >&2
        failed=$((failed + 1))
        continue
    fi
    if ((running >= cpus)); then
        wait -n || true
        running=$((running - 1))
    fi
    (
        run_status=0
        "${exe}" "${chip}" "${tag}" "${adc}" </dev/null || run_status=$?
        echo "${run_status}" >"${statuses}/${line_number}"
    ) &
    running=$((running + 1))
done <"${slice}"
wait
for file in "${statuses}"/*; do
    [[ -e ${file} ]] || continue
    [[ $(<"${file}") -eq 0 ]] || failed=$((failed + 1))
done
exit $((failed < 100 ? failed : 100))
