#!/usr/bin/env bash
# Builds the benchmarks and prints our times beside the references'.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_missing_packages
build_release -DBUILD_BENCH=ON
mkdir -p build/bench-data
# Usage: bench/run.sh [--quick] [PART]
#   PART: open, normals, save, processing, cancel or cli (one part of the main
#   benchmark; cancel: how soon a cancel ends each step, default and 4x radius),
#   formats (the file formats alone), quality [timing|rules|...] (the point
#   spacing, the foresight, the mesh report and the suggested parameters;
#   quality hostile: copies, huge coordinates, maximum neighbours near the count),
#   view (frames of the window's 3D view while zooming, panning and turning a
#   2M-point cloud and a 2M-triangle surface, and the window thread after a step),
#   holes (hole filling after the greedy triangulation), scale (the
#   triangulation's time per point and peak memory at 1M, 3M and 10M points), attributes (what
#   carrying colours costs smoothing, triangulation and the closed surface), closed (Poisson
#   surfaces and the orientation of normals), poisson-peers (our surfaces
#   beside Open3D's Poisson on a sphere, a torus and an open sheet; installs
#   Debian's python3-open3d for this part alone).
#   tiles (the tiled run, --tiles auto --jobs 2, against the whole cloud's on a
#   generated 30M-point terrain with buildings and on the 1M-point cloud;
#   --whole or --tiled runs one of the two only).
#   Without PART: the main benchmark, then the formats.
quick=()
if [ "${1:-}" = "--quick" ]; then quick=(--quick); shift; fi
part="${1:-}"
case "$part" in
  quality)
    shift
    exec ./build/bench/quality_bench "${quick[@]}" "$@" ;;
  view)
    prepare_display_env
    exec xvfb-run -a -s "-screen 0 1600x1200x24" ./build/bench/bench_view "${quick[@]}" ;;
  formats)
    exec ./build/bench/bench_formats build/bench-data "${quick[@]}" ;;
  holes)
    exec ./build/bench/bench_hole_filling "${quick[@]}" ;;
  scale)
    exec ./build/bench/bench_triangulation_scale "${quick[@]}" ;;
  attributes)
    exec ./build/bench/bench_attributes "${quick[@]}" ;;
  tiles)
    shift
    exec ./build/bench/bench_tiles "${quick[@]}" "$@" ;;
  closed)
    exec ./build/bench/bench_closed_surface build/bench-data "${quick[@]}" ;;
  poisson-peers)
    # A yardstick only: the application, its build and its tests never use it.
    if ! dpkg-query -W -f='${Status}' python3-open3d 2>/dev/null | grep -q "install ok installed"; then
      sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      $sudo apt-get update
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends python3-open3d
    fi
    exec ./build/bench/bench_poisson_peers build/bench-data "${quick[@]}" ;;
  "")
    ./build/bench/bench_reconstruction build/bench-data "${quick[@]:---full}"
    echo
    exec ./build/bench/bench_formats build/bench-data "${quick[@]}" ;;
  *)
    exec ./build/bench/bench_reconstruction build/bench-data "${quick[@]:---full}" "$part" ;;
esac
