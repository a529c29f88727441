#!/usr/bin/env bash
# Campaign throughput: each figure beside its baseline, in one run.
#
#   bench/campaign_throughput.sh BUILD [--runs R] [--jobs N] [--sizes 1000,10000] [--large]
#                                      [--repeat K] [--work DIR] [--no-postgres]
#
# - ampgain-report (with and without its PDF) against ampgain.exe on one 1.6 MB
#   run, the median of K runs each (default 21);
# - calibrate (--pdf failing, and always) against xargs -P N ampgain.exe on R
#   such runs (default 200, N default all cores);
# - for each size (records; --large adds 100000): SQLite ingest against
#   sqlite3's .import of the same records' tables, status against a bare
#   latest-per-chip query, and on a scratch PostgreSQL server (when its server
#   programs are installed) ingest in records/s, status against the bare
#   query, export --csv against COPY of the same tables.
# The records are copies of one real record with their own chip (four
# calibrations a chip), ADC file and hash. Prints figures only; the scratch
# folder (default a temporary one) is removed at the end, the server stopped.
set -euo pipefail
build="$(cd "${1:?usage: campaign_throughput.sh BUILD [options]}" && pwd)"
shift
repo="$(cd "$(dirname "$0")/.." && pwd)"
runs=200
repeat=21
jobs="$(nproc)"
sizes="1000,10000"
work=""
postgres=1
while [[ $# -gt 0 ]]; do
    case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --large) sizes="${sizes},100000"; shift ;;
    --work) work="$2"; shift 2 ;;
    --no-postgres) postgres=0; shift ;;
    *) echo "campaign_throughput: unknown option '$1'" >&2; exit 2 ;;
    esac
done
exe="${build}/ampgain.exe"
report="${build}/report/ampgain-report"
campaign="${build}/campaign/ampgain-campaign"
gen="${build}/tools/ampgain-gen"
# calibrate makes its reports in children of its own, not through the program.
unset AMPGAIN_REPORT_EXE
for program in "${exe}" "${report}" "${campaign}" "${gen}"; do
    [[ -x ${program} ]] || { echo "campaign_throughput: ${program} is not built" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "campaign_throughput: sqlite3 is not installed" >&2; exit 1; }

own_work=0
if [[ -z ${work} ]]; then
    work="$(mktemp -d "${TMPDIR:-/tmp}/ampgain-throughput-XXXXXX")"
    own_work=1
fi
mkdir -p "${work}"
# The scratch server runs as an unprivileged user when started as root.
chmod 0755 "${work}"
pg_dir="${work}/services"
cleanup() {
    if [[ -d ${pg_dir}/pg ]]; then postgres_stop "${pg_dir}"; fi
    if [[ ${own_work} -eq 1 ]]; then rm -rf "${work}"; fi
}
trap cleanup EXIT

# Microseconds since the epoch; seconds of a span of them.
now() { echo "${EPOCHREALTIME/./}"; }
secs() { python3 -c "print(f'{$1 / 1e6:.3f}')"; }
# timed COMMAND...: COMMAND's wall time in microseconds (its output discarded).
timed() {
    local begin
    begin=$(now)
    "$@" >/dev/null 2>&1
    echo $(($(now) - begin))
}
# line LABEL FIGURE BASELINE_LABEL BASELINE UNIT "higher"|"lower": one row, with the ratio.
line() {
    python3 - "$@" <<'EOF'
import sys
label, figure, base_label, base, unit, better = sys.argv[1:7]
figure, base = float(figure), float(base)
ratio = figure / base if base else float("nan")
print(f"  {label:<34} {figure:>12.1f} {unit:<10} {base_label:<30} {base:>12.1f} {unit:<10} ratio {ratio:6.2f}")
EOF
}
per_second() { python3 -c "print($1 / ($2 / 1e6))"; }
ms() { python3 -c "print($1 / 1000)"; }
median_ms() { # median_ms K COMMAND...: the median wall time of K runs in ms
    local k="$1" t times=()
    shift
    for ((i = 0; i < k; i++)); do
        t=$(timed "$@")
        times+=("${t}")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] / 1000 }'
}

echo "campaign throughput: $(nproc) cores, ${jobs} jobs, build ${build}"

# --- one run --------------------------------------------------------------------
one="${work}/one/123510_korvo100000"
mkdir -p "${one}"
adc="${one}/123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt"
"${gen}" --seed 3 "${adc}"
echo "one run of $(stat -c %s "${adc}") bytes (median of ${repeat}, ms):"
exe_ms=$(median_ms "${repeat}" "${exe}" 100000 20mV_calib-odd "${adc}")
always_ms=$(median_ms "${repeat}" "${report}" --pdf always 100000 20mV_calib-odd "${adc}")
never_ms=$(median_ms "${repeat}" "${report}" --pdf never 100000 20mV_calib-odd "${adc}")
line "ampgain-report with its PDF" "${always_ms}" "ampgain.exe" "${exe_ms}" ms lower
line "ampgain-report --pdf never" "${never_ms}" "ampgain.exe" "${exe_ms}" ms lower
template="${one}/gain_korvo100000_20mV_calib-odd.json"

# --- a run list -----------------------------------------------------------------
list="${work}/list"
mkdir -p "${list}/runs"
for ((i = 0; i < runs; i++)); do
    folder="${list}/runs/$((100000 + i))"
    mkdir -p "${folder}"
    "${gen}" --seed "$((i + 1))" "${folder}/1015_korvo$((100000 + i))_20mV_calib-odd_adc.txt"
    echo "$((100000 + i)) 20mV_calib-odd ${folder}/1015_korvo$((100000 + i))_20mV_calib-odd_adc.txt"
done >"${list}/runs.txt"
echo "${runs} runs of 1.6 MB, ${jobs} at once (runs/s):"
t_xargs=$(timed xargs -P "${jobs}" -n 3 "${exe}" <"${list}/runs.txt")
t_failing=$(timed "${campaign}" calibrate "${list}/failing.db" "${list}/runs.txt" -j "${jobs}")
t_always=$(timed "${campaign}" calibrate "${list}/always.db" "${list}/runs.txt" -j "${jobs}" \
    --pdf always)
xargs_rate=$(per_second "${runs}" "${t_xargs}")
line "calibrate (--pdf failing)" "$(per_second "${runs}" "${t_failing}")" \
    "xargs -P ${jobs} ampgain.exe" "${xargs_rate}" runs/s higher
line "calibrate --pdf always" "$(per_second "${runs}" "${t_always}")" \
    "xargs -P ${jobs} ampgain.exe" "${xargs_rate}" runs/s higher

# --- records at each size ---------------------------------------------------------
if [[ ${postgres} -eq 1 ]]; then
    # shellcheck source=tests/support/services.sh
    source "${repo}/tests/support/services.sh"
    if [[ -x ${pg_bin:-}/initdb ]] && postgres_start "${pg_dir}" >/dev/null; then
        pg_socket="${AMPGAIN_TEST_POSTGRES#*host=}"
    else
        echo "(no PostgreSQL server programs: its figures are left out)"
        postgres=0
    fi
fi
latest="SELECT count(*) FROM (SELECT chip, verdict, row_number() OVER (PARTITION BY chip
    ORDER BY COALESCE(run_time, ingested_at) DESC, id DESC) AS n FROM runs) AS latest WHERE n = 1"
IFS=, read -r -a size_list <<<"${sizes}"
for n in "${size_list[@]}"; do
    records="${work}/records-${n}"
    python3 - "${template}" "${records}" "${n}" <<'EOF'
import json, os, sys
template, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
record = json.load(open(template))
os.makedirs(folder, exist_ok=True)
for i in range(n):
    chip = str(300000 + i // 4)
    record["chip"] = chip
    record["adcFile"] = f"/data/{i:06d}_korvo{chip}_20mV_calib-odd_adc.txt"
    record["gainLog"] = f"/data/gain_korvo{chip}_20mV_calib-odd.log"
    record["run"]["time"] = f"2026-01-{1 + i % 28:02d}T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z"
    record["run"]["hash"]["value"] = f"{i:032x}"
    with open(os.path.join(folder, f"{i:06d}.json"), "w") as f:
        json.dump(record, f)
EOF
    echo "${n} records ($(du -sh "${records}" | cut -f1)):"
    db="${work}/s-${n}.db"
    t_ingest=$(timed "${campaign}" ingest "${db}" "${records}")
    "${campaign}" export "${db}" --csv "${work}/csv-${n}" >/dev/null
    import() {
        sqlite3 "${work}/import-${n}.db" ".import --csv ${work}/csv-${n}/runs.csv runs" \
            ".import --csv ${work}/csv-${n}/channels.csv channels"
    }
    t_import=$(timed import)
    line "ingest into SQLite" "$(per_second "${n}" "${t_ingest}")" "sqlite3 .import of its tables" \
        "$(per_second "${n}" "${t_import}")" records/s higher
    t_status=$(timed "${campaign}" status "${db}")
    t_bare=$(timed sqlite3 "${db}" "${latest}")
    line "status (SQLite)" "$(ms "${t_status}")" "bare latest-per-chip query" "$(ms "${t_bare}")" \
        ms lower
    if [[ ${postgres} -eq 1 ]]; then
        "${pg_bin}/createdb" -h "${pg_socket}" -U ampgain "bench${n}"
        pg="postgresql://ampgain@/bench${n}?host=${pg_socket}"
        t_pg=$(timed "${campaign}" ingest "${pg}" "${records}")
        line "ingest into PostgreSQL" "$(per_second "${n}" "${t_pg}")" "(goal)" 5000 records/s higher
        t_status=$(timed "${campaign}" status "${pg}")
        psql_bare() { "${pg_bin}/psql" -h "${pg_socket}" -U ampgain -d "bench${n}" -qAt -c "$1"; }
        t_bare=$(timed psql_bare "${latest}")
        line "status (PostgreSQL)" "$(ms "${t_status}")" "bare latest-per-chip query" \
            "$(ms "${t_bare}")" ms lower
        t_export=$(timed "${campaign}" export "${pg}" --csv "${work}/pg-csv-${n}")
        copy_out() {
            psql_bare "\\copy runs TO '${work}/copy-runs.csv' CSV HEADER" &&
                psql_bare "\\copy channels TO '${work}/copy-channels.csv' CSV HEADER"
        }
        t_copy=$(timed copy_out)
        line "export --csv (PostgreSQL)" "$(ms "${t_export}")" "COPY of its tables" "$(ms "${t_copy}")" \
            ms lower
        "${pg_bin}/dropdb" -h "${pg_socket}" -U ampgain "bench${n}"
    fi
    rm -rf "${records}" "${work}/csv-${n}" "${work}/pg-csv-${n}" "${db}"* "${work}/import-${n}.db"
done
