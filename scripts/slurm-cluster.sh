#!/bin/sh
# A small Slurm cluster on this machine, for trying run-scenario --launcher slurm: a controller host
# and N compute hosts, each a network namespace of its own (with its own host name), joined by a
# bridge in one more namespace, so that nothing of this machine's own network changes. One munged
# serves them all (its socket is a file, seen from every namespace), slurmctld runs on the controller
# host, one slurmd on each compute host. Everything the cluster writes stays in its folder.
#
#   scripts/slurm-cluster.sh up DIR [HOSTS]   bring it up (HOSTS compute hosts, default 3)
#   scripts/slurm-cluster.sh run DIR CMD...   run CMD on the controller host, with the cluster's
#                                             configuration (srun, sinfo, run-scenario --launcher slurm)
#   scripts/slurm-cluster.sh down DIR         stop every daemon and remove the namespaces
#
# Needs root (network namespaces), iproute2, and Debian's slurmctld, slurmd, slurm-client and munge
# (scripts/install-deps.sh). The hosts' addresses are 10.78.N.1 (controller) and 10.78.N.2...
# on a network that exists only inside the namespaces; N (default 0) comes from VARNHOLT_SLURM_NET,
# and the namespaces' names start with VARNHOLT_SLURM_TAG (default vsl), so that two clusters (two
# test runs) can stand side by side.
set -eu

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
shift 2

need() {
  for prog in "$@"; do
    command -v "$prog" >/dev/null 2>&1 || { echo "slurm-cluster: no $prog (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

up() {
  hosts=${1:-3}
  case $hosts in '' | *[!0-9]*) echo "slurm-cluster: HOSTS must be a number" >&2; exit 2 ;; esac
  [ "$hosts" -ge 1 ] && [ "$hosts" -le 200 ] || { echo "slurm-cluster: 1 to 200 hosts" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "slurm-cluster: needs root (network namespaces)" >&2; exit 1; }
  need ip unshare munged mungekey slurmctld slurmd srun sinfo
  [ ! -e "$dir/cluster.env" ] || { echo "slurm-cluster: $dir holds a cluster already (down it first)" >&2; exit 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  tag=${VARNHOLT_SLURM_TAG:-vsl}
  net=10.78.${VARNHOLT_SLURM_NET:-0}
  mkdir -p "$dir/munge" "$dir/state" "$dir/log" "$dir/run"
  chmod 711 "$dir/munge"
  {
    echo "tag=$tag"
    echo "net=$net"
    echo "hosts=$hosts"
  } >"$dir/cluster.env"
  # A cluster that does not come up whole is taken down again (its logs stay).
  trap 'status=$?; [ $status -eq 0 ] || down >/dev/null 2>&1 || true' EXIT

  # The namespaces: <tag>br holds the bridge, <tag>ctl the controller, <tag>h1... the compute hosts.
  ip netns add "${tag}br"
  ip -n "${tag}br" link add br0 type bridge
  ip -n "${tag}br" link set br0 up
  i=0
  for h in ctl $(seq -f 'h%g' 1 "$hosts"); do
    i=$((i + 1))
    ip netns add "$tag$h"
    ip link add "${tag}v$i" netns "$tag$h" type veth peer name "${tag}p$i" netns "${tag}br"
    ip -n "$tag$h" link set lo up
    ip -n "$tag$h" addr add "$net.$i/24" dev "${tag}v$i"
    ip -n "$tag$h" link set "${tag}v$i" up
    ip -n "${tag}br" link set "${tag}p$i" master br0
    ip -n "${tag}br" link set "${tag}p$i" up
    echo "$net.$i $tag$h" >>"$dir/hosts"
  done

  mungekey --create --keyfile="$dir/munge/munge.key" --force >/dev/null 2>&1
  chmod 400 "$dir/munge/munge.key"
  munged --key-file="$dir/munge/munge.key" --socket="$dir/munge/socket" --pid-file="$dir/run/munged.pid" \
    --log-file="$dir/log/munged.log" --seed-file="$dir/munge/seed" --force

  cpus=$(nproc)
  mem=$(awk '/MemTotal/ { print int($2 / 1024 / 4) }' /proc/meminfo)
  {
    echo "ClusterName=varnholt"
    echo "SlurmctldHost=${tag}ctl($net.1)"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$dir/munge/socket"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "StateSaveLocation=$dir/state"
    echo "SlurmdSpoolDir=$dir/spool/%n"
    echo "SlurmctldPidFile=$dir/run/slurmctld.pid"
    echo "SlurmdPidFile=$dir/run/slurmd-%n.pid"
    echo "SlurmctldLogFile=$dir/log/slurmctld.log"
    echo "SlurmdLogFile=$dir/log/slurmd-%n.log"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "MpiDefault=none"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_Core"
    echo "ReturnToService=2"
    echo "SchedulerType=sched/backfill"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "SlurmctldTimeout=30"
    echo "SlurmdTimeout=30"
    echo "InactiveLimit=0"
    echo "KillWait=5"
    echo "MinJobAge=30"
    echo "LaunchParameters=use_interactive_step"
    i=1
    for h in $(seq -f 'h%g' 1 "$hosts"); do
      i=$((i + 1))
      echo "NodeName=$tag$h NodeAddr=$net.$i NodeHostname=$tag$h CPUs=$cpus RealMemory=$mem State=UNKNOWN"
    done
    echo "PartitionName=scenario Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES"
  } >"$dir/slurm.conf"
  # No cgroup plugin is used (proctrack/linuxproc, task/none), but slurmd loads one all the same.
  echo "CgroupPlugin=cgroup/v1" >"$dir/cgroup.conf"
  echo "SLURM_CONF=$dir/slurm.conf" >>"$dir/cluster.env"

  SLURM_CONF=$dir/slurm.conf ip netns exec "${tag}ctl" unshare --uts sh -c \
    "hostname ${tag}ctl && exec slurmctld -i" </dev/null
  for h in $(seq -f 'h%g' 1 "$hosts"); do
    mkdir -p "$dir/spool/$tag$h"
    SLURM_CONF=$dir/slurm.conf ip netns exec "$tag$h" unshare --uts sh -c \
      "hostname $tag$h && exec slurmd" </dev/null
  done

  # Up when every compute host answers as idle.
  tries=0
  while :; do
    idle=$(SLURM_CONF=$dir/slurm.conf ip netns exec "${tag}ctl" sinfo -h -t idle -o %D 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')
    [ "$idle" -ge "$hosts" ] && break
    tries=$((tries + 1))
    if [ $tries -ge 100 ]; then
      echo "slurm-cluster: only $idle of $hosts hosts came up (see $dir/log)" >&2
      exit 1
    fi
    sleep 0.2
  done
  trap - EXIT
  echo "slurm-cluster: $hosts hosts up in $dir (controller $net.1)"
}

down() {
  [ -e "$dir/cluster.env" ] || { echo "slurm-cluster: no cluster in $dir" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
  for pidfile in "$dir"/run/slurmd-*.pid "$dir/run/slurmctld.pid" "$dir/run/munged.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  sleep 0.5
  for pidfile in "$dir"/run/slurmd-*.pid "$dir/run/slurmctld.pid" "$dir/run/munged.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
  # Whatever still runs in a namespace (a job step's processes) goes with it.
  for ns in $(ip netns list | awk '{ print $1 }'); do
    case $ns in
      "$tag"ctl | "$tag"h[0-9]* | "$tag"br)
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
        ;;
    esac
  done
  rm -f "$dir/cluster.env"
  echo "slurm-cluster: down"
}

run() {
  [ -e "$dir/cluster.env" ] || { echo "slurm-cluster: no cluster in $dir" >&2; exit 1; }
  [ $# -ge 1 ] || usage
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
  SLURM_CONF=$SLURM_CONF exec ip netns exec "${tag}ctl" "$@"
}

case $cmd in
  up) up "$@" ;;
  down) down ;;
  run) run "$@" ;;
  *) usage ;;
esac
