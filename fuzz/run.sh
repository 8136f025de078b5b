#!/usr/bin/env bash
# Builds every fuzz target (fuzz/targets/<name>.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, and runs
# each for SECONDS, starting from its seed corpus (fuzz/corpus/<name>/).
# Exits non-zero when any target finds a crash, a leak, undefined
# behaviour, a slow input (over 10 s) or an input that takes over 2 GB;
# the input that did it is kept in build-fuzz/findings/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: fuzz/run.sh SECONDS}"
build=build-fuzz

mkdir -p "$build"
cmake -S . -B "$build" -DBUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
failed=0
for source in fuzz/targets/*.cpp; do
  name="$(basename "$source" .cpp)"
  corpus="$build/corpus/$name"  # grows from run to run; the seeds stay as they are
  findings="$build/findings/$name"
  log="$build/$name.log"
  mkdir -p "$corpus" "$findings"
  if "$build/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" \
      >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    failed=1
    echo "fuzz $name: FOUND A FAULT (input kept in $findings/); the end of $log:"
    tail -n 60 "$log"
  fi
done
exit "$failed"
