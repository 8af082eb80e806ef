#!/usr/bin/env bash
# Builds the release packages: a .deb (installs to /opt/kestrava-host, with a menu entry) and a
# .tar.gz (one folder: bin/ beside server/). Usage: scripts/package.sh   (output in dist/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"
build_dir="$repo_root/build-package"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/opt/kestrava-host \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)"
(cd "$build_dir" && cpack -B "$repo_root/dist")
rm -rf "$repo_root/dist/_CPack_Packages"
ls -l "$repo_root"/dist/*.deb "$repo_root"/dist/*.tar.gz
