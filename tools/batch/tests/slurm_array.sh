#!/usr/bin/env bash
# usage: slurm_array.sh WORKDIR BUILDDIR (with AMPGAIN_TEST_POSTGRES and
# SLURM_CONF set by services.sh)
# A generated batch of runs through ampgain-array.sbatch into PostgreSQL, in
# four tasks of two cores each taking its slice of the list, must give every
# run once, with the numbers of a one-at-a-time calibration.
set -euo pipefail
work="$1"
build="$(cd "$2" && pwd)"
repo="$(cd "$(dirname "$0")/../../.." && pwd)"
campaign="${build}/campaign/ampgain-campaign"
export AMPGAIN_REPORT_EXE="${build}/report/ampgain-report"
fail() {
    echo "slurm_array: $*" >&2
    exit 1
}

batch="${work}/batch"
mkdir -p "${batch}"
cd "${batch}"
n=0
for chip in $(seq 200000 200021); do
    for half in odd even; do
        folder="runs/20260105/1015${n}_korvo${chip}"
        mkdir -p "${folder}"
        extra=()
        [[ ${half} == odd ]] && extra=(--odd-only)
        "${build}/tools/ampgain-gen" --seed "$((n + 1))" --frames 12 "${extra[@]}" \
            "${folder}/1015${n}_korvo${chip}_qorbe00_link00_20mV_calib-${half}_adc.txt"
        n=$((n + 1))
    done
done
"${repo}/tools/batch/ampgain-runlist" runs >runs.txt
runs=$(wc -l <runs.txt)
[[ ${runs} -ge 40 ]] || fail "only ${runs} runs listed"

# The reference: one run at a time into SQLite.
"${campaign}" calibrate serial.db runs.txt --jobs 1 >serial.out
# The array's pace beside calibrate's on as many cores as its tasks have.
tasks=4
# Microseconds since the epoch.
now() { echo "${EPOCHREALTIME/./}"; }
seconds() { printf '%d.%02d' $(($1 / 1000000)) $(($1 % 1000000 / 10000)); }
begin=$(now)
"${campaign}" calibrate cores.db runs.txt --jobs $((tasks * 2)) >cores.out
calibrate_seconds=$(seconds $(($(now) - begin)))

pg_socket="${AMPGAIN_TEST_POSTGRES#*host=}"
/usr/lib/postgresql/15/bin/createdb -h "${pg_socket}" -U ampgain array
db="postgresql://ampgain@/array?host=${pg_socket}"
begin=$(now)
job=$(AMPGAIN_CAMPAIGN_DB="${db}" AMPGAIN_CAMPAIGN_EXE="${campaign}" \
    sbatch --parsable --array="1-${tasks}" --cpus-per-task=2 --chdir="${batch}" \
    "${repo}/tools/batch/ampgain-array.sbatch" runs.txt)
echo "slurm_array: job ${job}, ${runs} runs in ${tasks} tasks"
for _ in $(seq 1 600); do
    [[ -z $(squeue -h -j "${job}" 2>/dev/null) ]] && break
    sleep 1
done
[[ -z $(squeue -h -j "${job}") ]] || fail "job ${job} still queued after 10 minutes"
array_seconds=$(seconds $(($(now) - begin)))
echo "slurm_array: ${array_seconds} s through the array," \
    "${calibrate_seconds} s for calibrate -j $((tasks * 2))"

# Without slurmdbd sacct has no accounting; the job-completion log has each
# task's state and exit code.
comp="$(dirname "${SLURM_CONF}")/jobcomp.txt"
done_ok=$(grep "ArrayJobId=${job} " "${comp}" | grep -c "JobState=COMPLETED .*ExitCode=0:0" || true)
if [[ ${done_ok} -ne ${tasks} ]]; then
    grep "ArrayJobId=${job} " "${comp}" | grep -v "ExitCode=0:0" >&2 || true
    cat ampgain-"${job}"_*.out >&2 || true
    fail "${done_ok} of ${tasks} tasks completed"
fi

numbers="SELECT chip, tag, adc_file, adc_hash, verdict, channel, status, gain, gain_error, intercept,
    chi2, noise_mv, enc_electrons FROM runs JOIN channels ON run_id = id
    ORDER BY adc_file, channel"
"${campaign}" query serial.db "${numbers}" >serial.tsv
"${campaign}" query "${db}" "${numbers}" >array.tsv
[[ $(wc -l <array.tsv) -eq $((runs * 32 + 1)) ]] || fail "array.tsv: $(wc -l <array.tsv) lines"
diff serial.tsv array.tsv >/dev/null || {
    diff serial.tsv array.tsv | head -20 >&2
    fail "the array's numbers differ from the one-at-a-time run's"
}
once=$("${campaign}" query "${db}" "SELECT count(*), count(DISTINCT adc_file) FROM runs" | tail -1)
[[ ${once} == "${runs}	${runs}" ]] || fail "runs stored: ${once} (expected ${runs} once each)"
"${campaign}" status "${db}" | tail -1
echo "slurm_array: ${runs} runs through Slurm into PostgreSQL, each once, numbers as one at a time"
