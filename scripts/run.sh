#!/usr/bin/env bash
# Builds the host and starts it. Usage: scripts/run.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: the host is a desktop program and needs a graphical session." >&2
    echo "Run this command in a terminal on the desktop (or over ssh -X from one)." >&2
    echo "To check only that it builds and starts, a virtual X server will do, but its window" >&2
    echo "opens on a screen that nobody sees (as root: apt-get install -y xvfb):" >&2
    echo "    xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

build_dir="$repo_root/build-release"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)"

# Qt keeps its runtime files in XDG_RUNTIME_DIR, which a desktop login sets. A root shell or an
# ssh session may have none; Qt then warns and falls back to a folder in the shared /tmp. The build
# folder is the user's own, so a folder there is private without racing anyone for a name in /tmp.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$build_dir/runtime"
    install -d -m 0700 "$XDG_RUNTIME_DIR"
fi
exec "$build_dir/src/kestrava-host"
