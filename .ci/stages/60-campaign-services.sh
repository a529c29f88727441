#!/usr/bin/env bash
# The campaign store against real services. The PostgreSQL tests get their
# server from ctest's fixture, which starts it in a
# temporary folder (Unix socket only) and stops it at the end; here none of
# them may be skipped. Then a single-node Slurm (munged, slurmctld, slurmd on
# loopback) runs the job array against a PostgreSQL server of this stage's own,
# both started in a temporary folder and stopped on every exit.
set -euo pipefail
cmake -S . -B build >/dev/null
cmake --build build -j "${CI_JOBS:-2}"
log="$(mktemp)"
work="$(mktemp -d /tmp/ampgain-services-XXXXXX)"
# shellcheck source=tests/support/services.sh
source tests/support/services.sh
cleanup() {
    slurm_stop "${work}"
    postgres_stop "${work}"
    rm -rf "${work}" "${log}"
}
trap cleanup EXIT

# By name, so that a PostgreSQL test registered without the fixture shows
# as skipped here.
ctest --test-dir build --output-on-failure --no-tests=error -j "${CI_JOBS:-2}" \
    -R 'PostgreSQL|PostgresOutage' | tee "${log}"
if grep -q 'postgres_server_start' "${log}" && ! grep -qE '\(Skipped\)|\*\*\*Skipped' "${log}"; then
    echo "60-campaign-services: every PostgreSQL test ran"
else
    echo "60-campaign-services: the PostgreSQL tests did not all run against the fixture's server" >&2
    exit 1
fi

postgres_start "${work}"
slurm_start "${work}"
bash tools/batch/tests/slurm_array.sh "${work}" build
