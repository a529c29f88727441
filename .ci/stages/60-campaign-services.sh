#!/usr/bin/env bash
# The campaign store against real services, started here in a temporary
# folder and stopped on every exit: a PostgreSQL server (as an unprivileged
# user, Unix socket only) for the PostgreSQL tests, then a single-node Slurm
# (munged, slurmctld, slurmd on loopback) for the job array.
set -euo pipefail
cmake -S . -B build >/dev/null
cmake --build build -j "${CI_JOBS:-2}"
work="$(mktemp -d /tmp/ampgain-services-XXXXXX)"
# shellcheck source=tests/support/services.sh
source tests/support/services.sh
cleanup() {
    slurm_stop "${work}"
    postgres_stop "${work}"
    rm -rf "${work}"
}
trap cleanup EXIT

postgres_start "${work}"
ctest --test-dir build --output-on-failure -j "${CI_JOBS:-2}" -R 'PostgreSQL'
# The outage test stops and starts the server: alone, after the others.
cat >"${work}/pg-control" <<CONTROL
#!/usr/bin/env bash
source "$(pwd)/tests/support/services.sh"
case "\$1" in
stop) postgres_stop "${work}" ;;
start) postgres_restart "${work}" ;;
esac
CONTROL
chmod +x "${work}/pg-control"
AMPGAIN_TEST_POSTGRES_CONTROL="${work}/pg-control" \
    ctest --test-dir build --output-on-failure --no-tests=error -R 'PostgresOutage'

slurm_start "${work}"
bash tools/batch/tests/slurm_array.sh "${work}" build
