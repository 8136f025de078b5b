#!/usr/bin/env bash
# Runs a tiled reconstruction on a Slurm cluster: the plan as one job, the
# tiles as a job array after it, the merge after the array.
#
#   scripts/slurm-reconstruct.sh [--no-wait] INPUT OUTPUT DIR [sbatch options] [-- reconstruction options]
#
# DIR holds the plan, the tiles, their parts and every job's log; it must be
# on a file system that every node sees, and so must INPUT, OUTPUT and the
# executable.
set -euo pipefail

me=slurm-reconstruct
usage() {
  cat <<'EOF'
usage: slurm-reconstruct.sh [--no-wait] INPUT OUTPUT DIR [sbatch options] [-- reconstruction options]

Plans the tiles of INPUT in DIR, reconstructs them as a Slurm job array and
merges the parts into OUTPUT: three jobs, each started when the one before
has succeeded. The sbatch options (--partition, --time, --mem, ...) go to
all three; the reconstruction options (--tiles N or --tile-points N, and
the options of surface-reconstruction-cli) go to the plan. Logs are written
to DIR: plan-JOB.log, tile-ARRAY_TASK.log, merge-JOB.log.

  --no-wait   print the three job ids (plan, tiles, merge) and return;
              otherwise wait for the merge and return its exit code

DIR, INPUT, OUTPUT and the executable must be on a file system that every
node sees. The executable is $SURFACE_RECONSTRUCTION_CLI, or else
build/surface-reconstruction-cli in this repository.
EOF
}

fail() {
  echo "$me: $*" >&2
  exit 2
}

wait_for_merge=1
positional=()
sbatch_opts=()
recon_opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --no-wait)
      wait_for_merge=0
      shift
      ;;
    --)
      shift
      recon_opts=("$@")
      break
      ;;
    *)
      if [ ${#positional[@]} -lt 3 ]; then
        positional+=("$1")
      else
        sbatch_opts+=("$1")
      fi
      shift
      ;;
  esac
done
if [ ${#positional[@]} -lt 3 ]; then
  usage >&2
  exit 2
fi

# Absolute paths: the jobs run elsewhere, in DIR.
input=$(realpath -ms -- "${positional[0]}")
output=$(realpath -ms -- "${positional[1]}")
dir=$(realpath -ms -- "${positional[2]}")

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cli=${SURFACE_RECONSTRUCTION_CLI:-$here/../build/surface-reconstruction-cli}
cli=$(realpath -ms -- "$cli")
[ -x "$cli" ] && [ -f "$cli" ] ||
  fail "no executable at $cli (build it, or point SURFACE_RECONSTRUCTION_CLI at it)"
command -v sbatch >/dev/null && command -v scontrol >/dev/null ||
  fail "sbatch and scontrol are not found: this needs a Slurm client (Debian: slurm-client)"
[ -f "$input" ] && [ -r "$input" ] || fail "cannot read the input $input"
[ -d "$(dirname -- "$output")" ] || fail "the output's folder does not exist: $(dirname -- "$output")"
# Slurm reads '%' in a log's name as a pattern, and a backslash as 'no patterns'.
case "$dir" in
  *\\*) fail "DIR must not contain a backslash: $dir" ;;
esac
mkdir -p -- "$dir"
logdir=${dir//%/%%}

# K tiles: --tiles N says it; otherwise the tool counts them from the header.
# The report describes the merged surface: it goes to the merge.
tiles=""
count_opts=()
plan_opts=()
merge_opts=()
for ((i = 0; i < ${#recon_opts[@]}; i++)); do
  case "${recon_opts[i]}" in
    --report)
      [ $((i + 1)) -lt ${#recon_opts[@]} ] || fail "--report needs a value"
      merge_opts+=(--report "$(realpath -ms -- "${recon_opts[i + 1]}")")
      i=$((i + 1))
      continue
      ;;
    --tiles | --tile-points)
      [ $((i + 1)) -lt ${#recon_opts[@]} ] || fail "${recon_opts[i]} needs a value"
      count_opts+=("${recon_opts[i]}" "${recon_opts[i + 1]}")
      if [ "${recon_opts[i]}" = --tiles ] && [[ "${recon_opts[i + 1]}" =~ ^[0-9]+$ ]]; then
        tiles=$((10#${recon_opts[i + 1]}))
      fi
      ;;
  esac
  plan_opts+=("${recon_opts[i]}")
  if [ "${recon_opts[i]}" = --tiles ] || [ "${recon_opts[i]}" = --tile-points ]; then
    plan_opts+=("${recon_opts[i + 1]}")
    i=$((i + 1))
  fi
done
if [ -z "$tiles" ]; then
  tiles=$("$cli" tile-plan --count "$input" "${count_opts[@]}") || {
    status=$?
    echo "$me: counting the tiles of $input failed (exit $status)" >&2
    exit "$status"
  }
fi
[[ "$tiles" =~ ^[0-9]+$ ]] && [ "$tiles" -ge 1 ] || fail "the tile count must be a whole number of at least 1, not '$tiles'"

# Every job runs this script with the command as its arguments, so that no
# name is ever split or read as shell; sbatch keeps a copy at submission.
step=$(mktemp "${TMPDIR:-/tmp}/slurm-reconstruct-step.XXXXXX")
trap 'rm -f -- "$step"' EXIT
cat >"$step" <<'EOF'
#!/bin/sh
echo "$(date '+%F %T') on $(hostname): $*" >&2
exec "$@"
EOF

submitted=()
cancel_submitted() {
  [ ${#submitted[@]} -eq 0 ] || scancel -- "${submitted[@]}" 2>/dev/null || true
}

# Prints the id of the job submitted; on failure cancels those before it.
submit() {
  local id
  if ! id=$(sbatch --parsable "$@"); then
    echo "$me: sbatch failed; cancelling the jobs submitted before" >&2
    cancel_submitted
    exit 1
  fi
  echo "${id%%;*}"
}

# Logs and work in DIR; a job that depends on a failed one is cancelled
# (--kill-on-invalid-dep), not left pending for ever.
plan=$(submit --job-name=recon-plan --chdir="$dir" "${sbatch_opts[@]}" \
  --output="$logdir/plan-%j.log" \
  "$step" "$cli" tile-plan "$input" "$dir" "${plan_opts[@]}")
submitted+=("$plan")
array=$(submit --job-name=recon-tiles --chdir="$dir" "${sbatch_opts[@]}" \
  --array="0-$((tiles - 1))" --dependency="afterok:$plan" --kill-on-invalid-dep=yes \
  --output="$logdir/tile-%A_%a.log" \
  "$step" "$cli" tile-run "$dir")
submitted+=("$array")
merge=$(submit --job-name=recon-merge --chdir="$dir" "${sbatch_opts[@]}" \
  --dependency="afterok:$array" --kill-on-invalid-dep=yes \
  --output="$logdir/merge-%j.log" \
  "$step" "$cli" tile-merge "$dir" "$output" "${merge_opts[@]}")
submitted+=("$merge")

echo "$me: plan $plan, $tiles tiles as array $array, merge $merge; logs in $dir" >&2
if [ "$wait_for_merge" -eq 0 ]; then
  echo "$plan $array $merge"
  exit 0
fi

# Interrupted while waiting: the jobs would go on without anyone to wait
# for them.
on_signal() {
  echo "$me: interrupted; cancelling jobs ${submitted[*]}" >&2
  cancel_submitted
  exit "$1"
}
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# The job's records, one line each (an array: one per task or pending range).
# Empty when the controller no longer knows the job; fails when it cannot be
# asked.
records() {
  local out
  if out=$(scontrol -o show job "$1" 2>&1); then
    printf '%s\n' "$out"
  elif [[ "$out" == *"Invalid job id"* ]]; then
    return 0
  else
    return 1
  fi
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2" | head -n 1; }

# The exit status of a job record: its code, or 128 + the signal that ended it.
exit_status() {
  local code
  code=$(field ExitCode "$1")
  if [[ ! "$code" =~ ^[0-9]+:[0-9]+$ ]]; then
    echo 1
  elif [ "${code%%:*}" != 0 ]; then
    echo "${code%%:*}"
  elif [ "${code##*:}" != 0 ]; then
    echo $((128 + ${code##*:}))
  else
    echo 1
  fi
}

finished() {
  case "$1" in
    PENDING | RUNNING | CONFIGURING | COMPLETING | SUSPENDED | REQUEUED* | RESIZING | SIGNALING | STAGE_OUT | RESV_DEL_HOLD | "") return 1 ;;
    *) return 0 ;;
  esac
}

# The controller forgets a job some minutes after its end (MinJobAge): what
# was seen of the plan and the tasks is kept here.
plan_state=PENDING
plan_status=1
declare -A tile_done=() tile_failed=()
said=""
misses=0
poll=1
while :; do
  if ! merge_rec=$(records "$merge") || ! plan_rec=$(records "$plan") ||
    ! array_rec=$(records "$array"); then
    misses=$((misses + 1))
    if [ "$misses" -ge 30 ]; then
      echo "$me: the Slurm controller has not answered for a minute; the jobs are ${submitted[*]}" >&2
      exit 1
    fi
    sleep 2
    continue
  fi
  misses=0
  if [ -z "$merge_rec" ]; then
    echo "$me: the controller no longer knows the merge job $merge; see $dir/merge-$merge.log" >&2
    exit 1
  fi
  if [ -n "$plan_rec" ]; then
    plan_state=$(field JobState "$plan_rec")
    finished "$plan_state" && plan_status=$(exit_status "$plan_rec")
  fi
  while IFS= read -r rec; do
    task=$(field ArrayTaskId "$rec")
    # A range (0-3, 4-7%2) is tasks not started yet.
    [[ "$task" =~ ^[0-9]+$ ]] || continue
    state=$(field JobState "$rec")
    if [ "$state" = COMPLETED ]; then
      tile_done[$task]=1
    elif finished "$state"; then
      tile_failed[$task]="$state $(exit_status "$rec")"
    fi
  done <<<"$array_rec"
  running=$(grep -c ' JobState=RUNNING ' <<<"$array_rec" || true)
  merge_state=$(field JobState "$merge_rec")
  summary="plan $plan_state; tiles: ${#tile_done[@]} of $tiles done, $running running"
  [ ${#tile_failed[@]} -eq 0 ] || summary+=", ${#tile_failed[@]} failed"
  summary+="; merge $merge_state"
  if [ "$summary" != "$said" ]; then
    echo "$me: $summary" >&2
    said=$summary
    poll=1
  fi
  finished "$merge_state" && break
  # Quick while things move, then gently: a long run asks the controller
  # every quarter of a minute at most.
  sleep "$poll"
  [ "$poll" -ge 15 ] || poll=$((poll + 1))
done
trap - INT TERM

if [ "$merge_state" = COMPLETED ]; then
  echo "$me: wrote $output" >&2
  exit 0
fi
if [ "$merge_state" != CANCELLED ] || [ "$(field RunTime "$merge_rec")" != 00:00:00 ]; then
  status=$(exit_status "$merge_rec")
  echo "$me: the merge ended $merge_state (exit $status); see $dir/merge-$merge.log" >&2
  exit "$status"
fi
# The merge never ran: name the job that failed before it.
if [ "$plan_state" != COMPLETED ]; then
  echo "$me: the plan ended $plan_state (exit $plan_status); see $dir/plan-$plan.log" >&2
  exit "$plan_status"
fi
status=""
for task in $(printf '%s\n' "${!tile_failed[@]}" | sort -n); do
  read -r state code <<<"${tile_failed[$task]}"
  status=${status:-$code}
  echo "$me: tile $task ended $state (exit $code); see $dir/tile-${array}_$task.log" >&2
done
echo "$me: the merge was cancelled${status:+ after a tile failed}" >&2
exit "${status:-1}"
