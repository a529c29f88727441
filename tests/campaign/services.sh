#!/usr/bin/env bash
# Scratch services for the campaign tests, each in a folder of its own and
# reachable only from this machine (Unix sockets, loopback):
#   source services.sh
#   postgres_start DIR    # sets AMPGAIN_TEST_POSTGRES (a connection string)
#   postgres_stop DIR
#   slurm_start DIR       # single-node Slurm with munge; sets SLURM_CONF
#   slurm_stop DIR
# Started as root, the servers run as an unprivileged user (postgres's own,
# else nobody).

pg_bin=/usr/lib/postgresql/15/bin

services_user() {
    if [[ $(id -u) -ne 0 ]]; then
        id -un
    elif id postgres >/dev/null 2>&1; then
        echo postgres
    else
        echo nobody
    fi
}

# as_user USER COMMAND...: runs COMMAND as USER (as is when USER is us).
as_user() {
    local user="$1"
    shift
    if [[ $(id -un) == "${user}" ]]; then
        "$@"
    else
        runuser -u "${user}" -- "$@"
    fi
}

postgres_start() {
    local dir="$1" user
    user="$(services_user)"
    mkdir -p "${dir}/pg" "${dir}/pg-socket"
    chown "${user}" "${dir}/pg" "${dir}/pg-socket"
    chmod 0755 "${dir}"
    as_user "${user}" "${pg_bin}/initdb" -D "${dir}/pg/data" -U ampgain --auth=trust -E UTF8 \
        --no-instructions >"${dir}/pg/initdb.log" 2>&1 || {
        cat "${dir}/pg/initdb.log" >&2
        return 1
    }
    # No TCP at all: the socket in the scratch folder is the only way in.
    as_user "${user}" "${pg_bin}/pg_ctl" -D "${dir}/pg/data" -l "${dir}/pg/server.log" -w \
        -o "-c listen_addresses='' -k ${dir}/pg-socket -c max_connections=300 -c fsync=off" \
        start >/dev/null || {
        cat "${dir}/pg/server.log" >&2
        return 1
    }
    "${pg_bin}/createdb" -h "${dir}/pg-socket" -U ampgain campaign
    export AMPGAIN_TEST_POSTGRES="postgresql://ampgain@/campaign?host=${dir}/pg-socket"
}

postgres_stop() {
    local dir="$1"
    [[ -f ${dir}/pg/data/postmaster.pid ]] || return 0
    as_user "$(services_user)" "${pg_bin}/pg_ctl" -D "${dir}/pg/data" -m fast -w stop \
        >/dev/null 2>&1 || true
}
