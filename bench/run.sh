#!/usr/bin/env bash
# Builds the benchmarks and prints our times beside the references'.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_missing_packages
build_release -DBUILD_BENCH=ON
mkdir -p build/bench-data
# --quality: the figures of the point spacing, the foresight, the mesh report
# and the suggested parameters instead.
if [ "${1:-}" = "--quality" ]; then
  shift
  exec ./build/bench/quality_bench "$@"
fi
exec ./build/bench/bench_reconstruction build/bench-data "$@"
