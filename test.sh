#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite headless.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh
install_missing_packages
build_release -DBUILD_TESTING=ON
prepare_display_env
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build --output-on-failure --no-tests=error -j2
# Then every reader on hostile bytes: 30 s per fuzz target from its seeds.
fuzz/run.sh 30
