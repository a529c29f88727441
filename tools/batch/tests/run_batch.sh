#!/usr/bin/env bash
# usage: run_batch.sh parallel|xargs|slurm|slurm-slices AMPGAIN_EXE SBATCH_SCRIPT DIR
# Calibrates the run list DIR/runs.txt that setup.sh made, all runs at once,
# with the recipe of docs/batch.md for METHOD, in DIR/work-METHOD; then every log must
# be complete and byte-identical to the one-at-a-time run in DIR/work-serial,
# and the failed run must be reported as such. Exit status 77: the method's
# tool is not installed.
set -euo pipefail
method="$1"
exe="$2"
sbatch_script="$3"
dir="$4"
# shellcheck source=tools/batch/tests/lib.sh
source "$(dirname "$0")/lib.sh"

# The recipes call ampgain.exe from PATH, as on an installed system.
PATH="$(dirname "${exe}"):${PATH}"
[[ $(command -v ampgain.exe) == "${exe}" ]] || fail "ampgain.exe on PATH is not ${exe}"

cd "${dir}"
runs="${dir}/runs.txt"
n="$(wc -l < runs.txt)"
mapfile -t serial_status < work-serial/status.txt
failed=0
for s in "${serial_status[@]}"; do [[ ${s} -eq 0 ]] || failed=$((failed + 1)); done

work="work-${method}"
rm -rf "${work}"
mkdir "${work}"
cp -al runs "${work}/runs"
cd "${work}"

status=0
case "${method}" in
    parallel)
        if ! command -v parallel > /dev/null; then
            echo "GNU parallel is not installed"
            exit 77
        fi
        parallel -j 4 --colsep ' ' --joblog runs.joblog ampgain.exe '{1}' '{2}' '{3}' :::: "${runs}" \
            > parallel.out 2> parallel.err < /dev/null || status=$?
        # GNU parallel's exit status is the number of failed jobs.
        [[ ${status} -eq ${failed} ]] || fail "parallel exits ${status}, ${failed} runs failed"
        # The job log: a header, then one line per job with its list line (Seq)
        # and exit status (Exitval).
        [[ $(($(wc -l < runs.joblog) - 1)) -eq ${n} ]] || fail "runs.joblog: $(cat runs.joblog)"
        while IFS=$'\t' read -r seq _ _ _ _ _ exitval _; do
            [[ ${exitval} -eq ${serial_status[seq - 1]} ]] ||
                fail "run ${seq} exits ${exitval} under parallel, ${serial_status[seq - 1]} alone"
        done < <(tail -n +2 runs.joblog)
        ;;
    xargs)
        xargs -P 4 -n 3 ampgain.exe < "${runs}" > xargs.out 2> xargs.err || status=$?
        # xargs exits 123 when any run exited with 1 to 125.
        expected=0
        [[ ${failed} -eq 0 ]] || expected=123
        [[ ${status} -eq ${expected} ]] || fail "xargs exits ${status}, not ${expected}"
        ;;
    slurm)
        bash -n "${sbatch_script}" || fail "${sbatch_script} does not parse"
        # The array's tasks, run here all at once as the scheduler would start them.
        pids=()
        for ((task = 1; task <= n; task++)); do
            SLURM_ARRAY_TASK_ID="${task}" bash "${sbatch_script}" "${runs}" \
                > "ampgain-1_${task}.out" 2>&1 < /dev/null &
            pids+=($!)
        done
        for ((task = 1; task <= n; task++)); do
            task_status=0
            wait "${pids[task - 1]}" || task_status=$?
            [[ ${task_status} -eq ${serial_status[task - 1]} ]] ||
                fail "task ${task} exits ${task_status}, the run alone ${serial_status[task - 1]}"
            cmp -s "ampgain-1_${task}.out" "../work-serial/run-${task}.out" ||
                fail "task ${task} printed other output than the run alone"
        done
        # OFFSET shifts the tasks along the list; a task past its end fails.
        task_status=0
        SLURM_ARRAY_TASK_ID=1 bash "${sbatch_script}" "${runs}" "$((n - 1))" > last.out 2>&1 ||
            task_status=$?
        if [[ ${task_status} -ne ${serial_status[n - 1]} ]] ||
            ! cmp -s last.out "../work-serial/run-${n}.out"; then
            fail "task 1 with offset $((n - 1)) did not calibrate the last run"
        fi
        task_status=0
        SLURM_ARRAY_TASK_ID="$((n + 1))" bash "${sbatch_script}" "${runs}" > past.out 2>&1 ||
            task_status=$?
        [[ ${task_status} -eq 2 ]] || fail "a task past the list's end exits ${task_status}"
        ;;
    slurm-slices)
        # Three tasks of two cores: each its slice of the list, its status the
        # number of failed runs in it.
        tasks=3
        size=$(((n + tasks - 1) / tasks))
        pids=()
        for ((task = 1; task <= tasks; task++)); do
            SLURM_ARRAY_TASK_ID="${task}" SLURM_ARRAY_TASK_COUNT="${tasks}" SLURM_CPUS_PER_TASK=2 \
                bash "${sbatch_script}" "${runs}" > "ampgain-1_${task}.out" 2>&1 < /dev/null &
            pids+=($!)
        done
        for ((task = 1; task <= tasks; task++)); do
            expected=0
            for ((line = (task - 1) * size + 1; line <= task * size && line <= n; line++)); do
                [[ ${serial_status[line - 1]} -eq 0 ]] || expected=$((expected + 1))
            done
            task_status=0
            wait "${pids[task - 1]}" || task_status=$?
            [[ ${task_status} -eq ${expected} ]] ||
                fail "task ${task} exits ${task_status}, not ${expected} (its failed runs)"
        done
        ;;
    *)
        fail "unknown method ${method}"
        ;;
esac

check_logs . "${runs}" ../expected.txt
while read -r chip tag adc; do
    log="$(log_of "${adc}" "${chip}" "${tag}")"
    if [[ -e ../work-serial/${log} ]]; then
        cmp "${log}" "../work-serial/${log}" || fail "${log} differs from the run alone"
    fi
done < "${runs}"
if [[ ${method} == parallel ]]; then
    # The job log names the failed runs; once the missing file is there,
    # --resume-failed runs them, and only them, again.
    awk -F'\t' 'NR > 1 && $7 != 0 { print $9 }' runs.joblog > failed.txt
    [[ $(wc -l < failed.txt) -eq ${failed} ]] || fail "the job log lists $(cat failed.txt)"
    read -r chip tag adc < <(tail -n 1 "${runs}")
    [[ $(cat failed.txt) == "ampgain.exe ${chip} ${tag} ${adc}" ]] || fail "failed: $(cat failed.txt)"
    read -r _ _ first < "${runs}"
    cp "${first}" "${adc}"
    parallel --resume-failed --joblog runs.joblog --colsep ' ' ampgain.exe '{1}' '{2}' '{3}' :::: "${runs}" \
        > resume.out 2>&1 < /dev/null || fail "parallel --resume-failed: $(cat resume.out)"
    [[ $(grep -c '^outfile = ' resume.out) -eq 1 ]] || fail "--resume-failed ran: $(cat resume.out)"
    check_log "$(log_of "${adc}" "${chip}" "${tag}")" 32
fi
echo "batch_${method}: ${n} runs, ${failed} failed as alone; every log identical to the run alone"
