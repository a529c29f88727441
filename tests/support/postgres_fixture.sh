#!/usr/bin/env bash
# The throwaway PostgreSQL server of a test run (the CTest fixture `postgres`):
#   postgres_fixture.sh setup DIR     initdb in DIR and start the server there
#   postgres_fixture.sh cleanup DIR   stop it and remove DIR
#   postgres_fixture.sh stop DIR | start DIR   stop and start it again (outage test)
# The server listens on a Unix socket in DIR only; the tests reach it by the
# connection string postgresql://ampgain@/campaign?host=DIR/pg-socket.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/support/services.sh
source "${here}/services.sh"

[[ $# -eq 2 ]] || { echo "usage: postgres_fixture.sh setup|cleanup|stop|start DIR" >&2; exit 2; }
dir="$2"
case "$1" in
setup)
    # What a killed earlier run left behind.
    postgres_stop "${dir}"
    rm -rf "${dir}"
    mkdir -p "${dir}"
    postgres_start "${dir}"
    echo "PostgreSQL on ${AMPGAIN_TEST_POSTGRES}"
    ;;
cleanup)
    postgres_stop "${dir}"
    rm -rf "${dir}"
    ;;
stop) postgres_stop "${dir}" ;;
start) postgres_restart "${dir}" ;;
*)
    echo "postgres_fixture.sh: unknown command '$1'" >&2
    exit 2
    ;;
esac
