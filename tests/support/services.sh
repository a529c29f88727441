#!/usr/bin/env bash
# Scratch services for the campaign tests, each in a folder of its own and
# reachable only from this machine (Unix sockets, loopback):
#   source services.sh
#   postgres_start DIR    # sets AMPGAIN_TEST_POSTGRES (a connection string)
#   postgres_stop DIR
#   slurm_start DIR       # single-node Slurm with munge; sets SLURM_CONF
#   slurm_stop DIR
# Started as root, the servers run as an unprivileged user (postgres's own,
# else nobody). PostgreSQL's programs: AMPGAIN_PG_BIN, else the newest
# /usr/lib/postgresql/*/bin.

pg_bins=(/usr/lib/postgresql/*/bin)
pg_bin="${AMPGAIN_PG_BIN:-${pg_bins[-1]}}"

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
    postgres_restart "${dir}" || return 1
    "${pg_bin}/createdb" -h "${dir}/pg-socket" -U ampgain campaign
    export AMPGAIN_TEST_POSTGRES="postgresql://ampgain@/campaign?host=${dir}/pg-socket"
}

# Starts the server of an initialised folder (again).
postgres_restart() {
    local dir="$1"
    # No TCP at all: the socket in the scratch folder is the only way in. The
    # data is scratch: no fsync.
    as_user "$(services_user)" "${pg_bin}/pg_ctl" -D "${dir}/pg/data" -l "${dir}/pg/server.log" \
        -w -o "-c listen_addresses='' -k ${dir}/pg-socket -c max_connections=300 -c fsync=off" \
        start >/dev/null || {
        cat "${dir}/pg/server.log" >&2
        return 1
    }
}

postgres_stop() {
    local dir="$1"
    [[ -f ${dir}/pg/data/postmaster.pid ]] || return 0
    as_user "$(services_user)" "${pg_bin}/pg_ctl" -D "${dir}/pg/data" -m fast -w stop \
        >/dev/null 2>&1 || true
}

# A single-node Slurm: munged, slurmctld and slurmd of this machine, with a
# generated slurm.conf, on loopback ports; jobs run as the submitting user.
slurm_start() {
    local dir="$1" host port
    host="$(hostname -s)"
    port=$((20000 + RANDOM % 20000))
    mkdir -p "${dir}/slurm/state" "${dir}/slurm/spool" "${dir}/munge"
    chmod 0700 "${dir}/munge"
    mungekey --create --keyfile="${dir}/munge/munge.key" --force
    munged --force --socket="${dir}/munge/munge.socket" --key-file="${dir}/munge/munge.key" \
        --pid-file="${dir}/munge/munged.pid" --log-file="${dir}/munge/munged.log" \
        --seed-file="${dir}/munge/munged.seed"
    cat >"${dir}/slurm/slurm.conf" <<CONF
ClusterName=ampgain-ci
SlurmctldHost=${host}(127.0.0.1)
SlurmctldPort=${port}
SlurmdPort=$((port + 1))
SlurmUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=${dir}/munge/munge.socket
StateSaveLocation=${dir}/slurm/state
SlurmdSpoolDir=${dir}/slurm/spool
SlurmctldPidFile=${dir}/slurm/slurmctld.pid
SlurmdPidFile=${dir}/slurm/slurmd.pid
SlurmctldLogFile=${dir}/slurm/slurmctld.log
SlurmdLogFile=${dir}/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
MinJobAge=3600
MaxArraySize=10001
JobCompType=jobcomp/filetxt
JobCompLoc=${dir}/slurm/jobcomp.txt
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName=${host} NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=2048 State=UNKNOWN
PartitionName=ci Nodes=${host} Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF="${dir}/slurm/slurm.conf"
    slurmctld -f "${SLURM_CONF}"
    slurmd -f "${SLURM_CONF}"

    for _ in $(seq 1 60); do
        if sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then
            return 0
        fi
        sleep 1
    done
    echo "slurm did not come up:" >&2
    tail -n 20 "${dir}/slurm/slurmctld.log" "${dir}/slurm/slurmd.log" >&2 || true
    return 1
}

# Stops what slurm_start started, by the process ids it wrote.
slurm_stop() {
    local dir="$1" pidfile pid
    for pidfile in "${dir}/slurm/slurmd.pid" "${dir}/slurm/slurmctld.pid" \
        "${dir}/munge/munged.pid"; do
        [[ -f ${pidfile} ]] || continue
        pid="$(cat "${pidfile}")"
        kill "${pid}" 2>/dev/null || continue
        for _ in $(seq 1 50); do
            kill -0 "${pid}" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "${pid}" 2>/dev/null || true
    done
}
