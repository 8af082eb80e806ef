#!/usr/bin/env bash
# Builds the host in Release and runs its benchmarks and the relay benchmark. Usage: scripts/bench.sh
# Also builds the soak benchmark, which runs for half an hour: build-bench/bench/bench_soak [minutes]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}" "${accessibility_packages[@]}"
build_dir="$repo_root/build-bench"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)" --target kestrava-host bench_logpane bench_admin \
    bench_clientstable bench_soak

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
echo "== admin exchange";      "$build_dir/bench/bench_admin"
echo "== clients table";       "$build_dir/bench/bench_clientstable"
echo "== log pane";            "$build_dir/bench/bench_logpane"
echo "== relay server";        python3 "$repo_root/bench/bench_relay.py" --players 32 --rate 20 --duration 20
# Debian's interpreter: the AT-SPI client library is a Debian package.
echo "== screen reader";       /usr/bin/python3 "$repo_root/bench/bench_accessibility.py" "$build_dir" --seconds 10
