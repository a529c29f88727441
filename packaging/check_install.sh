#!/usr/bin/env bash
# usage: check_install.sh BUILD PREFIX VERSION "PROGRAM;PROGRAM..."
# Installs the build tree BUILD into the fresh prefix PREFIX with cmake --install
# and checks the installed tree: programs, compressed manual pages that man
# finds, the batch scripts, and a calibration of a generated run by the
# installed programs alone, and the campaign's ingest, calibrate, status and
# dashboard on it.
set -euo pipefail
build="$1"
prefix="$2"
version="$3"
IFS=';' read -r -a pages <<<"$4"

rm -rf "${prefix}"
"${CMAKE:-cmake}" --install "${build}" --prefix "${prefix}" > /dev/null

fail() {
    echo "install_tree: $*" >&2
    exit 1
}

for program in "${pages[@]}"; do
    [[ -x ${prefix}/bin/${program} ]] || fail "bin/${program} not installed"
    page="${prefix}/share/man/man1/${program}.1.gz"
    [[ -f ${page} ]] || fail "share/man/man1/${program}.1.gz not installed"
    gzip -t "${page}" || fail "${page} is not a gzip file"
    if command -v man > /dev/null; then
        found="$(MANPATH="${prefix}/share/man" man -w "${program}")"
        [[ ${found} == "${page}" ]] || fail "man -w ${program} gives '${found}'"
    fi
done
for script in ampgain-runlist ampgain-array.sbatch; do
    [[ -x ${prefix}/share/doc/ampgain/examples/${script} ]] || fail "${script} not installed"
done
[[ -f ${prefix}/share/doc/ampgain/README.md ]] || fail "README.md not installed"
if [[ -x ${prefix}/bin/ampgain-campaign ]]; then
    unit="${prefix}/lib/systemd/system/ampgain-watch@.service"
    [[ -f ${unit} ]] || fail "the watch daemon's systemd unit is not installed"
    grep -q '^ExecStart=.*/ampgain-campaign watch ' "${unit}" || fail "${unit}: no ExecStart of watch"
fi
# Every relative link and image of the installed documents leads to an
# installed file.
while IFS= read -r -d '' doc; do
    while IFS= read -r target; do
        target="${target%%#*}"
        [[ -z ${target} || ${target} == *://* ]] && continue
        [[ -e $(dirname "${doc}")/${target} ]] ||
            fail "${doc#"${prefix}"/} links to ${target}, which is not installed"
    done < <(grep -oE '\]\([^)]+\)' "${doc}" | sed -E 's/^\]\(//; s/\)$//')
done < <(find "${prefix}/share/doc/ampgain" -name '*.md' -print0)

if [[ -x ${prefix}/bin/ampgain-report ]]; then
    shown="$("${prefix}/bin/ampgain-report" --version)"
    [[ ${shown} == *"${version}"* ]] || fail "ampgain-report --version prints '${shown}'"
fi

work="${prefix}/run"
mkdir -p "${work}"
adc="${work}/123510_korvo100000_20mV_calib-odd_adc.txt"
"${prefix}/bin/ampgain-gen" --seed 1 "${adc}"
(cd / && env -i PATH="${prefix}/bin:/usr/bin:/bin" ampgain.exe 100000 20mV_calib-odd "${adc}") \
    > "${work}/stdout"
log="${work}/gain_korvo100000_20mV_calib-odd.log"
[[ $(head -n 1 "${log}") == "Channel #  Calib (mV/fC)" ]] || fail "installed ampgain.exe wrote no log"
[[ $(wc -l < "${log}") -eq 33 ]] || fail "the log of the sample does not hold 32 records"
# The Python module as installed, apart from the build tree: the same log.
mapfile -t modules < <(find "${prefix}/lib" -path '*/dist-packages/ampgain/__init__.py' 2>/dev/null)
if [[ ${#modules[@]} -gt 0 ]]; then
    [[ ${#modules[@]} -eq 1 ]] || fail "the Python module is installed ${#modules[@]} times"
    (cd / && env -i PYTHONPATH="$(dirname "$(dirname "${modules[0]}")")" /usr/bin/python3 -c "
import sys, ampgain
log = ampgain.calibrate(sys.argv[1], chip='100000', tag='20mV_calib-odd').gain_log
sys.exit(log != open(sys.argv[2]).read())" "${adc}" "${log}") ||
        fail "the installed Python module does not give the installed ampgain.exe's log"
fi
if [[ -x ${prefix}/bin/ampgain-report ]]; then
    # The installed report finds the installed default limits by itself.
    limits="${prefix}/share/ampgain/limits.toml"
    [[ -f ${limits} ]] || fail "share/ampgain/limits.toml not installed"
    (cd / && env -i PATH="${prefix}/bin:/usr/bin:/bin" ampgain-report 100000 20mV_calib-odd \
        "${adc}") > "${work}/report-stdout"
    [[ $(tail -n 1 "${work}/report-stdout") == "verdict = PASS" ]] ||
        fail "installed ampgain-report did not pass the sample"
    grep -q "\"path\": \"$(realpath "${limits}")\"" "${work}/gain_korvo100000_20mV_calib-odd.json" ||
        fail "installed ampgain-report did not judge with the installed limits"
fi
if [[ -x ${prefix}/bin/ampgain-campaign ]]; then
    campaign() {
        (cd / && env -i PATH="/usr/bin:/bin" "${prefix}/bin/ampgain-campaign" "$@")
    }
    [[ $(campaign --version) == "ampgain-campaign ${version}" ]] ||
        fail "ampgain-campaign --version prints '$(campaign --version)'"
    campaign --help > "${work}/campaign-help" || fail "ampgain-campaign --help fails"
    grep -q '^  dashboard ' "${work}/campaign-help" || fail "ampgain-campaign --help lists no dashboard"
fi
if [[ -x ${prefix}/bin/ampgain-campaign && -x ${prefix}/bin/ampgain-report ]]; then
    db="${work}/campaign.db"
    [[ $(campaign ingest "${db}" "${work}") == "1 stored, 0 already stored, 0 refused" ]] ||
        fail "installed ampgain-campaign did not ingest the sample's record"
    # PATH leaves out the prefix: calibrate runs the ampgain-report installed
    # beside it, which judges with the installed limits.
    even="${work}/even/123520_korvo100001_20mV_calib_adc.txt"
    mkdir -p "${work}/even"
    "${prefix}/bin/ampgain-gen" --seed 2 "${even}"
    printf '100001 20mV_calib %s\n' "${even}" > "${work}/runs.txt"
    [[ $(campaign calibrate -j 1 "${db}" "${work}/runs.txt" 2> "${work}/calibrate-stderr") == \
        "1 runs: 1 stored, 0 already stored, 0 failed" ]] ||
        fail "installed ampgain-campaign calibrate failed: $(cat "${work}/calibrate-stderr")"
    grep -q "\"path\": \"$(realpath "${limits}")\"" "${work}/even/gain_korvo100001_20mV_calib.json" ||
        fail "ampgain-campaign calibrate did not run the installed ampgain-report"
    campaign status "${db}" > "${work}/status"
    grep -q '^100001 .* PASS ' "${work}/status" || fail "ampgain-campaign status: $(cat "${work}/status")"
    [[ $(tail -n 1 "${work}/status") == "2 chips: 2 PASS, 0 FAIL, 0 other; 0 failed runs" ]] ||
        fail "ampgain-campaign status: $(cat "${work}/status")"
    campaign dashboard --records "${work}" "${work}/dashboard.html" ||
        fail "installed ampgain-campaign dashboard --records failed"
    grep -q '100001' "${work}/dashboard.html" || fail "the dashboard does not show chip 100001"
fi
echo "install_tree: ${#pages[@]} programs, manual pages and scripts installed; sample calibrated"
