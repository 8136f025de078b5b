#!/usr/bin/env bash
# Builds the benchmarks and prints our times beside the references'.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_missing_packages
build_release -DBUILD_BENCH=ON
mkdir -p build/bench-data
# Arguments: [--quick] [part]; the part "formats" runs the file formats alone.
part="${2:-}"
if [ "$part" != "formats" ]; then
  ./build/bench/bench_reconstruction build/bench-data "$@"
fi
if [ -z "$part" ] || [ "$part" = "formats" ]; then
  echo
  ./build/bench/bench_formats build/bench-data "${1:-}"
fi
