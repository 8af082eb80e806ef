#!/usr/bin/env bash
# Retakes docs/screenshot-running.png: builds the host in Release, installs it into a scratch folder
# and photographs it in a virtual X server with its relay server on the default settings and eight
# simulated players. Needs the default ports (UDP 7777, TCP 7779) free. Usage: scripts/screenshot.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
use_python_support

ensure_packages "${build_packages[@]}" xvfb xdotool x11-apps
build_dir="$repo_root/build-release"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
python3 "$repo_root/tools/screenshot.py" "$prefix" "$repo_root/docs/screenshot-running.png"
