#!/usr/bin/env bash
# A one-node Slurm on this machine, to try the cluster path without a cluster:
#
#   scripts/test-cluster.sh start [DIR]    configuration, state and logs in DIR
#   scripts/test-cluster.sh status [DIR]
#   scripts/test-cluster.sh stop [DIR]     stops only what start started
#
# DIR defaults to build/test-cluster in the repository. Needs root (the
# daemons run as root here), Debian's slurm-wlm and munge.
set -euo pipefail

usage() {
  echo "usage: $(basename "$0") start|stop|status [DIR]" >&2
  exit 2
}

[ $# -ge 1 ] && [ $# -le 2 ] || usage
action=$1
case "$action" in
  start | stop | status) ;;
  -h | --help)
    echo "usage: $(basename "$0") start|stop|status [DIR]"
    exit 0
    ;;
  *) usage ;;
esac

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-cluster: needs root: the daemons run as root here (try: sudo $0 $action)" >&2
    exit 1
  fi
}
[ "$action" = status ] || need_root

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$(realpath -ms -- "${2:-$repo/build/test-cluster}")
conf=$dir/slurm.conf
# The configuration names its files without quotes: a path with blanks or a
# '#' (a comment there) cannot be written in it.
case "$dir" in
  *[[:space:]#]*)
    echo "test-cluster: DIR must not contain blanks or '#': $dir" >&2
    exit 2
    ;;
esac

# True when the pid file names a live process (seen in /proc: kill -0
# cannot tell root's daemons to another user asking for the status).
alive() {
  local pid
  [ -s "$1" ] || return 1
  pid=$(cat -- "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] && [ -d "/proc/$pid" ]
}

# Ends the process of a pid file and waits for it (up to 10 s, then KILL).
stop_by_pid_file() {
  local name=$1 file=$2 pid i
  if ! alive "$file"; then
    rm -f -- "$file"
    return 0
  fi
  pid=$(cat -- "$file")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "test-cluster: $name (pid $pid) did not stop in 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f -- "$file"
  echo "test-cluster: stopped $name (pid $pid)" >&2
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Two free neighbouring ports from 6817 up: another Slurm on this machine
# (or one left by the package) keeps its own.
pick_ports() {
  local p
  for ((p = 6817; p < 6917; p += 2)); do
    if ! port_in_use "$p" && ! port_in_use $((p + 1)); then
      echo "$p $((p + 1))"
      return 0
    fi
  done
  echo "test-cluster: no free ports for the daemons between 6817 and 6917" >&2
  return 1
}

need_slurm() {
  local missing=() tool
  for tool in slurmctld slurmd sinfo sbatch munged munge unmunge; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "test-cluster: not installed: ${missing[*]} (apt-get install --no-install-recommends slurm-wlm munge)" >&2
    exit 1
  fi
}

munge_works() { munge -n 2>/dev/null | unmunge >/dev/null 2>&1; }

show_logs() {
  local log
  for log in "$dir/slurmctld.log" "$dir/slurmd.log"; do
    [ -f "$log" ] || continue
    echo "--- last lines of $log" >&2
    tail -n 15 -- "$log" >&2
  done
}

write_conf() {
  local ports node cpus mem
  ports=$(pick_ports)
  # The node as slurmd sees it (cores, threads, memory); configured any
  # larger, the controller would drain it.
  node=$(slurmd -C | head -n 1)
  node=${node#NodeName=* }
  cpus=$(sed -n 's/.*CPUs=\([0-9]*\).*/\1/p' <<<"$node")
  mem=$(sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' <<<"$node")
  if [ -z "$cpus" ] || [ -z "$mem" ]; then
    echo "test-cluster: 'slurmd -C' did not give the node's CPUs and memory: $node" >&2
    exit 1
  fi
  mkdir -p -- "$dir/slurmctld"
  # Each job step makes a Unix socket in the spool folder, named by node,
  # job and step, and such a path may hold at most 107 bytes: under a deep
  # DIR the spool gets a short folder of its own, removed by stop.
  local spool=$dir/slurmd
  if [ ${#spool} -gt 64 ]; then
    spool=$(mktemp -d /tmp/test-cluster-spool.XXXXXX)
    echo "$spool" >"$dir/spool-elsewhere"
  else
    mkdir -p -- "$spool"
  fi
  # A share of the memory per CPU by default, so that tasks that ask for
  # none still run side by side instead of taking the whole node each; and
  # jobs started as soon as the jobs they wait for end, not gathered for a
  # few seconds first as a busy cluster would.
  cat >"$conf" <<EOF
ClusterName=local
SlurmctldHost=localhost
SlurmctldPort=${ports% *}
SlurmdPort=${ports#* }
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=$((mem / cpus))
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
ReturnToService=2
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmdSpoolDir=$spool
StateSaveLocation=$dir/slurmctld
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmUser=root
JobAcctGatherType=jobacct_gather/none
NodeName=localhost $node
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

start() {
  need_slurm
  mkdir -p -- "$dir"
  if alive "$dir/slurmctld.pid" || alive "$dir/slurmd.pid"; then
    echo "test-cluster: already running in $dir (stop it first: $0 stop $dir)" >&2
    exit 1
  fi
  export SLURM_CONF=$conf
  # munged: used as it is when it answers; started (and later stopped) here
  # only when it does not.
  if ! munge_works; then
    mkdir -p /run/munge
    chown munge:munge /run/munge 2>/dev/null || true
    rm -f -- "$dir/munged.pid"
    # --force: it would refuse a socket left by an earlier run; it also warns
    # about the owner of its log folder, harmlessly.
    munged --force --pid-file="$dir/munged.pid" 2>>"$dir/munged.err" || {
      echo "test-cluster: munged did not start:" >&2
      cat -- "$dir/munged.err" >&2
      exit 1
    }
    touch -- "$dir/munged.started-here"
    local i
    for ((i = 0; i < 20; i++)); do
      munge_works && break
      sleep 0.25
    done
    munge_works || {
      echo "test-cluster: munged runs but 'munge -n | unmunge' fails" >&2
      stop_all
      exit 1
    }
  fi
  write_conf
  # -c: a fresh controller, without jobs left from an earlier start.
  slurmctld -c -f "$conf" || {
    echo "test-cluster: slurmctld did not start" >&2
    show_logs
    stop_all
    exit 1
  }
  slurmd -f "$conf" -N localhost || {
    echo "test-cluster: slurmd did not start" >&2
    show_logs
    stop_all
    exit 1
  }
  local state="" i timeout=30
  for ((i = 0; i < timeout * 4; i++)); do
    state=$(sinfo -h -n localhost -o %t 2>/dev/null || true)
    [ "$state" = idle ] && break
    sleep 0.25
  done
  if [ "$state" != idle ]; then
    echo "test-cluster: the node is not idle after ${timeout} s (sinfo says '${state:-nothing}')" >&2
    show_logs
    stop_all
    exit 1
  fi
  echo "test-cluster: running in $dir (node localhost idle); to use it:" >&2
  echo "export SLURM_CONF=$conf"
}

stop_all() {
  # Jobs still running would outlive slurmd in their step daemons: cancel
  # every user's, and give them a few seconds to end.
  local jobs=() i
  if alive "$dir/slurmctld.pid"; then
    mapfile -t jobs < <(SLURM_CONF=$conf timeout 10 squeue -h -o %A 2>/dev/null || true)
    if [ ${#jobs[@]} -gt 0 ]; then
      SLURM_CONF=$conf timeout 10 scancel --quiet -- "${jobs[@]}" 2>/dev/null || true
      for ((i = 0; i < 20; i++)); do
        [ -z "$(SLURM_CONF=$conf timeout 10 squeue -h -o %A 2>/dev/null || true)" ] && break
        sleep 0.25
      done
    fi
  fi
  stop_by_pid_file slurmd "$dir/slurmd.pid"
  stop_by_pid_file slurmctld "$dir/slurmctld.pid"
  if [ -f "$dir/spool-elsewhere" ]; then
    local spool
    spool=$(cat -- "$dir/spool-elsewhere")
    # Only a folder that start made.
    [[ "$spool" =~ ^/tmp/test-cluster-spool\.[A-Za-z0-9]+$ ]] && rm -rf -- "$spool"
    rm -f -- "$dir/spool-elsewhere"
  fi
  if [ -e "$dir/munged.started-here" ]; then
    stop_by_pid_file munged "$dir/munged.pid"
    rm -f -- "$dir/munged.started-here"
  fi
}

case "$action" in
  start) start ;;
  stop)
    stop_all
    ;;
  status)
    running=0
    for daemon in slurmctld slurmd munged; do
      if alive "$dir/$daemon.pid"; then
        echo "$daemon: running (pid $(cat -- "$dir/$daemon.pid"))"
        running=1
      elif [ "$daemon" != munged ]; then
        echo "$daemon: not running"
      fi
    done
    if [ "$running" -eq 1 ] && [ -f "$conf" ]; then
      echo "export SLURM_CONF=$conf"
      SLURM_CONF=$conf sinfo -N -l 2>/dev/null || true
    fi
    [ "$running" -eq 1 ] && exit 0 || exit 3
    ;;
esac
