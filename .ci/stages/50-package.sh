#!/usr/bin/env bash
# The Debian package from a Release build: built with CPack, installed with
# dpkg, used (a generated run calibrated by the installed programs, its record
# stored and shown with ampgain-campaign, the manual pages looked up), then
# removed and purged, leaving none of its files.
set -euo pipefail
build="build-package"
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DAMPGAIN_BUILD_TESTS=OFF -DAMPGAIN_BUILD_BENCH=OFF
cmake --build "${build}" -j "${CI_JOBS:-2}"
rm -f "${build}"/ampgain_*.deb
(cd "${build}" && cpack -G DEB)

fail() {
    echo "50-package: $*" >&2
    exit 1
}

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${build}/CMakeCache.txt")"
deb="${build}/ampgain_${version}_$(dpkg --print-architecture).deb"
[[ -f ${deb} ]] || fail "no package ${deb}"
dpkg-deb --info "${deb}"
contents="$(dpkg-deb --contents "${deb}")"
echo "${contents}"
[[ $(dpkg-deb --field "${deb}" Version) == "${version}" ]] || fail "package version"
[[ $(dpkg-deb --field "${deb}" Section) == science ]] || fail "package section"
[[ $(dpkg-deb --field "${deb}" Depends) == *libc6* ]] || fail "no computed Depends"

if dpkg-query --status ampgain > /dev/null 2>&1; then
    echo "an ampgain package is installed already: purging it first"
    dpkg --purge ampgain
fi
trap 'dpkg --purge ampgain > /dev/null 2>&1 || true' EXIT

dpkg --install "${deb}"
[[ $(dpkg-query --show --showformat='${Status} ${Version}' ampgain) == "install ok installed ${version}" ]] ||
    fail "dpkg does not show ampgain ${version} installed"
mapfile -t files < <(dpkg-query --listfiles ampgain | while read -r f; do [[ -d ${f} ]] || echo "${f}"; done)
printf 'installed: %s\n' "${files[@]}"

programs=(ampgain.exe ampgain-gen)
if grep -q ' ./usr/bin/ampgain-report$' <<<"${contents}"; then
    programs+=(ampgain-report)
fi
if grep -q ' ./usr/bin/ampgain-campaign$' <<<"${contents}"; then
    programs+=(ampgain-campaign)
fi
hash -r
for program in "${programs[@]}"; do
    [[ $(command -v "${program}") == /usr/bin/${program} ]] || fail "${program} is not /usr/bin/${program}"
done

work="$(mktemp -d)"
adc="${work}/123510_korvo100000_20mV_calib-odd_adc.txt"
ampgain-gen --seed 1 "${adc}"
(cd "${work}" && ampgain.exe 100000 20mV_calib-odd "${adc##*/}")
log="${work}/gain_korvo100000_20mV_calib-odd.log"
cat "${log}"
[[ $(head -n 1 "${log}") == "Channel #  Calib (mV/fC)" && $(wc -l < "${log}") -eq 33 ]] ||
    fail "the installed ampgain.exe did not write the sample's 32 records"
# The Python module, in Debian's Python path, for Debian's interpreter (another
# python3 may come first on PATH): the installed ampgain.exe's gain log.
grep -q ' ./usr/lib/python3/dist-packages/ampgain/__init__.py$' <<<"${contents}" ||
    fail "the package holds no Python module"
(cd / && /usr/bin/python3 -c "import ampgain" && /usr/bin/python3 -c "
import sys, ampgain
log = ampgain.calibrate(sys.argv[1], chip='100000', tag='20mV_calib-odd').gain_log
sys.exit(log != open(sys.argv[2]).read())" "${adc}" "${log}") ||
    fail "python3 -c 'import ampgain' does not calibrate as the installed ampgain.exe"
if [[ " ${programs[*]} " == *" ampgain-report "* ]]; then
    [[ $(ampgain-report --version) == "ampgain-report ${version}" ]] || fail "ampgain-report --version"
    (cd "${work}" && ampgain-report 100000 20mV_calib-odd "${adc##*/}")
    [[ -s ${work}/gain_korvo100000_20mV_calib-odd.pdf ]] || fail "ampgain-report wrote no PDF"
    grep -q '"path": "/usr/share/ampgain/limits.toml"' "${work}/gain_korvo100000_20mV_calib-odd.json" ||
        fail "ampgain-report did not judge with the installed /usr/share/ampgain/limits.toml"
fi
if [[ " ${programs[*]} " == *" ampgain-campaign "* ]]; then
    [[ $(ampgain-campaign --version) == "ampgain-campaign ${version}" ]] || fail "ampgain-campaign --version"
    ampgain-campaign --help
    db="${work}/campaign.db"
    if [[ " ${programs[*]} " == *" ampgain-report "* ]]; then
        [[ $(ampgain-campaign ingest "${db}" "${work}") == "1 stored, 0 already stored, 0 refused" ]] ||
            fail "ampgain-campaign ingest did not store the sample's record"
        # calibrate runs the installed /usr/bin/ampgain-report, found beside
        # ampgain-campaign even with an empty PATH.
        mkdir "${work}/even"
        ampgain-gen --seed 2 "${work}/even/123520_korvo100001_20mV_calib_adc.txt"
        echo "100001 20mV_calib ${work}/even/123520_korvo100001_20mV_calib_adc.txt" > "${work}/runs.txt"
        [[ $(env PATH= /usr/bin/ampgain-campaign calibrate -j 1 "${db}" "${work}/runs.txt") == \
            "1 runs: 1 stored, 0 already stored, 0 failed" ]] || fail "ampgain-campaign calibrate"
        grep -q '"path": "/usr/share/ampgain/limits.toml"' "${work}/even/gain_korvo100001_20mV_calib.json" ||
            fail "ampgain-campaign calibrate did not run the installed ampgain-report"
        # Both runs pulse every channel: each is a whole measurement of its chip,
        # whatever half its tag names.
        ampgain-campaign status "${db}" | tee "${work}/status"
        [[ $(tail -n 1 "${work}/status") == "2 chips: 2 PASS, 0 FAIL, 0 other; 0 failed runs" ]] ||
            fail "ampgain-campaign status"
        ampgain-campaign dashboard --records "${work}" "${work}/dashboard.html" ||
            fail "ampgain-campaign dashboard --records"
        grep -q 100001 "${work}/dashboard.html" || fail "the dashboard does not show chip 100001"
    fi
fi
rm -rf "${work}"

# Docker-style images tell dpkg to leave manual pages out.
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg is set to leave out /usr/share/man: manual pages checked in the package only"
    for program in "${programs[@]}"; do
        grep -q " ./usr/share/man/man1/${program}.1.gz$" <<<"${contents}" ||
            fail "the package holds no manual page for ${program}"
    done
else
    for program in "${programs[@]}"; do
        [[ $(man -w "${program}") == /usr/share/man/man1/${program}.1.gz ]] ||
            fail "man -w ${program}: $(man -w "${program}" 2>&1)"
    done
    for program in "${programs[@]}"; do
        MANWIDTH=80 man -P cat "${program}" | tail -n 1 | grep -q "ampgain ${version}" ||
            fail "man ${program} does not show version ${version}"
    done
fi

dpkg --remove ampgain
for f in "${files[@]}"; do
    [[ ! -e ${f} ]] || fail "${f} is left after dpkg --remove"
done
# Without conffiles a removed package is gone already; purge whatever dpkg still knows.
if dpkg-query --show ampgain > /dev/null 2>&1; then
    dpkg --purge ampgain
fi
status="$(dpkg-query --show --showformat='${Status}' ampgain 2> /dev/null || true)"
[[ -z ${status} || ${status} == *not-installed ]] || fail "dpkg still shows ampgain as '${status}'"
[[ ! -e /usr/share/doc/ampgain ]] || fail "/usr/share/doc/ampgain is left"
hash -r
for program in "${programs[@]}"; do
    ! command -v "${program}" > /dev/null || fail "${program} still on PATH"
done
echo "50-package: ampgain ${version} built, installed, used, removed and purged cleanly"
