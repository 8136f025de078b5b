#!/usr/bin/env bash
# The cluster path on a real one-node Slurm started here: the plan, a job
# array of tiles and the merge, submitted by scripts/slurm-reconstruct.sh,
# give the same bytes as the local tiled run of the same plan. Skipped
# (exit 77, with the reason) without root or without Slurm.
#
#   slurm_test.sh CLI REPOSITORY TEMP_ROOT
set -euo pipefail

[ $# -eq 3 ] || {
  echo "usage: $0 CLI REPOSITORY TEMP_ROOT" >&2
  exit 2
}
cli=$1
repo=$2
tmp_root=$3

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "starting the Slurm daemons needs root"
for tool in slurmctld slurmd sbatch scontrol munged; do
  command -v "$tool" >/dev/null ||
    skip "Slurm is not installed ($tool not found; apt-get install slurm-wlm munge)"
done

mkdir -p -- "$tmp_root"
tmp=$(mktemp -d "$tmp_root/cluster-XXXXXX")
cluster=$tmp/cluster
# A blank in every path the jobs are given.
data="$tmp/data dir"
mkdir -p -- "$data"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dump_logs() {
  local log
  for log in "$data"/*/*.log "$cluster"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log" >&2
    tail -n 20 -- "$log" >&2
  done
}

finish() {
  local status=$?
  [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || dump_logs
  "$repo/scripts/test-cluster.sh" stop "$cluster" || status=1
  rm -rf -- "$tmp"
  exit "$status"
}
trap finish EXIT
# ctest's timeout (120 s) kills the test outright: every step ends by 100 s,
# so that the daemons are always stopped.
within() {
  local left=$((100 - SECONDS))
  [ "$left" -ge 1 ] || left=1
  timeout "$left" "$@"
}

# A unit sphere of 20,000 points on a Fibonacci lattice, ASCII PLY.
sphere=$data/sphere.ply
awk -v n=20000 'BEGIN {
  printf "ply\nformat ascii 1.0\nelement vertex %d\n", n
  printf "property float x\nproperty float y\nproperty float z\nend_header\n"
  golden = atan2(0, -1) * (3 - sqrt(5))
  for (i = 0; i < n; i++) {
    z = 1 - (2 * i + 1) / n
    r = sqrt(1 - z * z)
    printf "%.6f %.6f %.6f\n", r * cos(golden * i), r * sin(golden * i), z
  }
}' >"$sphere"
# A cloud the plan refuses: a vertex line with a word for a number.
broken=$data/broken.ply
{
  printf 'ply\nformat ascii 1.0\nelement vertex 3\n'
  printf 'property float x\nproperty float y\nproperty float z\nend_header\n'
  printf '0 0 0\n1 0 zero\n0 1 0\n'
} >"$broken"

options=(--radius auto)

conf_line=$("$repo/scripts/test-cluster.sh" start "$cluster")
export SLURM_CONF=${conf_line#export SLURM_CONF=}
[ -f "$SLURM_CONF" ] || {
  echo "test-cluster.sh printed no configuration: $conf_line" >&2
  exit 1
}
export SURFACE_RECONSTRUCTION_CLI=$cli
run=$repo/scripts/slurm-reconstruct.sh

# Submitted without waiting; its tiles counted from the header (4 of 5,000).
ids=$(within "$run" --no-wait "$sphere" "$data/counted.ply" "$data/counted tiles" \
  -- --tile-points 5000 "${options[@]}") || fail "submitting without waiting failed"
read -r plan_id array_id merge_id extra <<<"$ids"
[[ "$plan_id" =~ ^[0-9]+$ && "$array_id" =~ ^[0-9]+$ && "$merge_id" =~ ^[0-9]+$ && -z "$extra" ]] ||
  fail "--no-wait printed '$ids', not three job ids"

# A plan that fails: the exit code of the plan, the tiles and merge cancelled,
# no output, and no wait for jobs that will never run.
status=0
within "$run" "$broken" "$data/broken-out.ply" "$data/broken tiles" --time=5 \
  -- --tiles 2 "${options[@]}" || status=$?
[ "$status" -eq 3 ] || fail "a plan of malformed input returned $status, not the plan's 3"
[ ! -e "$data/broken-out.ply" ] || fail "a failed plan left an output"
compgen -G "$data/broken tiles/tile-*.log" >/dev/null && fail "tiles ran after a failed plan"

# The whole path, waiting for the merge.
status=0
within "$run" "$sphere" "$data/cluster.ply" "$data/tiles" --time=5 --job-name=sphere \
  -- --tiles 4 "${options[@]}" --report "$data/cluster report.json" 2>"$data/submit.err" ||
  status=$?
cat "$data/submit.err" >&2
[ "$status" -eq 0 ] || fail "slurm-reconstruct.sh returned $status"
array=$(sed -n 's/.* tiles as array \([0-9]*\),.*/\1/p' "$data/submit.err")
[ -n "$array" ] || fail "slurm-reconstruct.sh named no array job"

# Slurm ran the array: one log per task, named by the array and task ids
# (%A_%a), each from a process that saw its own task id.
for task in 0 1 2 3; do
  log=$data/tiles/tile-${array}_$task.log
  if [ ! -f "$log" ]; then
    fail "no log of task $task ($log)"
    continue
  fi
  grep -Eq "SLURM_ARRAY_TASK_ID[=: ]+$task([^0-9]|$)" "$log" ||
    fail "the log of task $task does not show SLURM_ARRAY_TASK_ID $task"
done
logs=("$data"/tiles/tile-*.log)
[ ${#logs[@]} -eq 4 ] || fail "${#logs[@]} tile logs, not 4: ${logs[*]}"
grep -q "JobId=${array}_3" "$cluster/slurmctld.log" || fail "the controller never ran task 3 of $array"

# The reference: the same plan run here, two tiles at a time.
within "$cli" --tiles 4 --jobs 2 "${options[@]}" --report "$data/local report.json" \
  "$sphere" "$data/local.ply" || fail "the local tiled run failed"
cmp -- "$data/local.ply" "$data/cluster.ply" ||
  fail "the cluster's surface differs from the local run's"
# The report goes to the merge, which describes the whole surface.
cmp -- "$data/local report.json" "$data/cluster report.json" ||
  fail "the cluster's report differs from the local run's"

# The run submitted first ends too, with the same surface.
state=""
while [ "$SECONDS" -lt 100 ]; do
  state=$(scontrol -o show job "$merge_id" | sed -n 's/.* JobState=\([^ ]*\).*/\1/p')
  case "$state" in
    PENDING | RUNNING | COMPLETING | CONFIGURING) sleep 1 ;;
    *) break ;;
  esac
done
[ "$state" = COMPLETED ] || fail "the merge submitted without waiting ended '$state'"
cmp -- "$data/local.ply" "$data/counted.ply" ||
  fail "the run that counted its tiles differs from the local run with --tiles 4"

[ "$failures" -eq 0 ] || exit 1
echo "The plan, 4 tiles as array $array and the merge ran on Slurm; the surface equals the local run's."
