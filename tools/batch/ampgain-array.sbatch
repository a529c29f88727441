#!/usr/bin/env bash
# Calibrates one run of a run list per task of a Slurm job array; the list has
# one line "chipstring config adcfilename" per run (ampgain-runlist makes it).
#
#   sbatch --array=1-$(wc -l < runs.txt)%100 ampgain-array.sbatch runs.txt
#
# Task N calibrates line N + OFFSET of the list (OFFSET, the optional second
# argument, defaults to 0), which lets lists longer than the cluster's
# MaxArraySize go in several arrays:
#
#   sbatch --array=1-1000 ampgain-array.sbatch runs.txt 1000
#
# Each task's console output lands in ampgain-<job>_<task>.out and its exit
# status is ampgain.exe's: `sacct -j <job> --format=JobID,ExitCode` lists the
# failed runs. AMPGAIN_EXE selects another program than ampgain.exe on PATH.
#
# With AMPGAIN_CAMPAIGN_DB set (an SQLite file on a shared disk, or better a
# postgresql:// connection string), each task instead calibrates its run with
# `ampgain-campaign calibrate` (ampgain-report's record, stored in that
# database; a failed run is stored as failed) and exits with its status:
#
#   AMPGAIN_CAMPAIGN_DB=postgresql://qa@dbhost/campaign \
#       sbatch --array=1-$(wc -l < runs.txt) ampgain-array.sbatch runs.txt
#
# AMPGAIN_CAMPAIGN_EXE selects another program than ampgain-campaign on PATH.
# One run takes one core, a few MiB of memory and well under a minute even for
# files of hundreds of MiB.
#SBATCH --job-name=ampgain
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=00:10:00
#SBATCH --output=ampgain-%A_%a.out
set -euo pipefail

runs="${1:?usage: sbatch --array=1-N ampgain-array.sbatch RUNLIST [OFFSET]}"
offset="${2:-0}"
task="${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array=1-N}"
line_number=$((task + offset))

line="$(sed -n "${line_number}{p;q}" "${runs}")"
if [[ -z $line ]]; then
    echo "ampgain-array: ${runs} has no line ${line_number}" >&2
    exit 2
fi
read -r chip tag adc <<<"${line}"
if [[ -z ${adc:-} ]]; then
    echo "ampgain-array: line ${line_number} of ${runs} is not 'chipstring config adcfilename'" >&2
    exit 2
fi
if [[ -n ${AMPGAIN_CAMPAIGN_DB:-} ]]; then
    one="$(mktemp "${TMPDIR:-/tmp}/ampgain-array-XXXXXX")"
    trap 'rm -f "${one}"' EXIT
    printf '%s %s %s\n' "${chip}" "${tag}" "${adc}" >"${one}"
    status=0
    "${AMPGAIN_CAMPAIGN_EXE:-ampgain-campaign}" calibrate --jobs 1 "${AMPGAIN_CAMPAIGN_DB}" \
        "${one}" || status=$?
    exit "${status}"
fi
exec "${AMPGAIN_EXE:-ampgain.exe}" "${chip}" "${tag}" "${adc}"
