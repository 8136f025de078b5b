#!/usr/bin/env bash
# Installs what is missing, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh
install_missing_packages
build_release
if [ -z "${DISPLAY:-}" ]; then
  echo "No display found: starting the application on a virtual one (Xvfb)."
  prepare_display_env
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/surface-reconstruction
fi
exec ./build/surface-reconstruction
