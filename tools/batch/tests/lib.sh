# shellcheck shell=bash
# Shared by the batch tests.

fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

# log_of ADCFILE CHIP TAG: the path of the gain log of that run.
log_of() {
    local adc="$1" chip="$2" tag="$3"
    local folder="."
    [[ ${adc} == */* ]] && folder="${adc%/*}"
    echo "${folder}/gain_korvo${chip}_${tag}.log"
}

# check_log LOG RECORDS: LOG is a whole gain log (header, well-formed records
# in increasing channel order, a line feed at the end) with RECORDS records
# ("-": any number).
check_log() {
    local log="$1" records="$2" problem
    [[ -f ${log} ]] || fail "no log ${log}"
    [[ -s ${log} && $(tail -c 1 "${log}" | od -An -tx1 | tr -d ' ') == 0a ]] ||
        fail "${log} does not end with a line feed"
    problem="$(awk -v want="${records}" '
        NR == 1 {
            if ($0 != "Channel #  Calib (mV/fC)") { print "header: " $0; bad = 1; exit 1 }
            next
        }
        !/^[ 1-3][0-9]        [ -]*[0-9]+\.[0-9][0-9] \+\/- [0-9]+\.[0-9][0-9]$/ {
            print "line " NR ": " $0; bad = 1; exit 1
        }
        {
            channel = substr($0, 1, 2) + 0
            if (NR > 2 && channel <= last) {
                print "channel " channel " after " last; bad = 1; exit 1
            }
            last = channel
        }
        END {
            if (bad) exit 1
            if (want != "-" && NR - 1 != want) { print NR - 1 " records, not " want; exit 1 }
        }' "${log}")" || fail "${log}: ${problem}"
}

# check_logs WORKDIR RUNLIST EXPECTED: every run of RUNLIST left in WORKDIR the
# log that EXPECTED asks for, and no temporary file.
check_logs() {
    local work="$1" runs="$2" expect="$3"
    local chip tag adc records
    while read -r chip tag adc <&3 && read -r records <&4; do
        local log
        log="${work}/$(log_of "${adc}" "${chip}" "${tag}")"
        if [[ ${records} == none ]]; then
            [[ ! -e ${log} ]] || fail "${log} written for a failed run"
        else
            check_log "${log}" "${records}"
        fi
    done 3< "${runs}" 4< "${expect}"
    local temporary
    temporary="$(find "${work}" -name '.ampgain-*')"
    [[ -z ${temporary} ]] || fail "temporary files left: ${temporary}"
}
