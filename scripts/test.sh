#!/usr/bin/env bash
# Builds everything and runs every test: the host's suite (widgets offscreen) and the relay
# server's own tests. Usage: scripts/test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"

build_dir="$repo_root/build"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(jobs)"

export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure -j "$(jobs)"
