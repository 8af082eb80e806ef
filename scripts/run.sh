#!/usr/bin/env bash
# Builds the host and starts it. Usage: scripts/run.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: the host is a desktop program and needs a graphical session." >&2
    echo "On a machine without one, run it inside a virtual X server:" >&2
    echo "    sudo apt-get install -y xvfb && xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

build_dir="$repo_root/build-release"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(jobs)"
exec "$build_dir/src/kestrava-host"
