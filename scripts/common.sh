# Shared by run.sh and test.sh: installs what is missing and builds.
PACKAGES=(cmake make g++ libpcl-dev libgtest-dev xvfb xauth ccache libcgal-dev)
# The fuzz targets: clang with libFuzzer and the sanitizers, and the
# symbolizer for readable reports.
PACKAGES+=(clang-14 libclang-rt-14-dev llvm-14)
# A one-node Slurm for the cluster path's test (scripts/test-cluster.sh).
# Installing starts no daemon that matters: without systemd the package's
# start is refused or fails for want of a configuration, and munged, if it
# starts, is used as it is.
PACKAGES+=(slurm-wlm munge)

install_missing_packages() {
  local missing=()
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

build_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build build -j"$(nproc)"
}

# Qt wants a private runtime folder; give it one that needs no session.
prepare_display_env() {
  export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/runtime-XXXXXX)}"
  chmod 700 "$XDG_RUNTIME_DIR"
  export QT_QPA_PLATFORM=xcb
}
