#!/usr/bin/env bash
# Builds the host in Release and runs its benchmarks and the relay's. Usage: scripts/bench.sh
# Also builds the soak benchmark, which runs for half an hour: build-bench/bench/bench_soak [minutes]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
use_python_support

ensure_packages "${build_packages[@]}" "${accessibility_packages[@]}"
build_dir="$repo_root/build-bench"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)" --target kestrava-host bench_logpane bench_admin \
    bench_clientstable bench_soak relay_loadgen

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
echo "== admin exchange";      "$build_dir/bench/bench_admin"
echo "== clients table";       "$build_dir/bench/bench_clientstable"
echo "== log pane";            "$build_dir/bench/bench_logpane"
# Debian's interpreter: the AT-SPI client library is a Debian package.
echo "== screen reader";       /usr/bin/python3 "$repo_root/bench/bench_accessibility.py" "$build_dir" --seconds 10
# Every run below goes ahead when one misses a target; the script fails if any missed.
missed=0
# Bans and unbans on a list of 100 000 while 16 players play and the operator polls.
echo "== relay bans";          /usr/bin/python3 "$repo_root/bench/bench_bans.py" --bans 100000 || missed=1
# The relay alone on the last core, its load on the two before it (RELAY_CPU and LOAD_CPUS choose
# others); the figures mean most when nothing else runs on those three, and each row prints how much
# of the relay's core others took. RELAY_REALTIME=1 runs the relay at real-time priority (chrt -f),
# which keeps other processes off its core.
last_cpu=$(($(build_jobs) - 1))
if [ "$last_cpu" -lt 2 ]; then
    echo "The relay benchmark needs three cores (one for the relay, two for its load); skipped." >&2
    exit "$missed"
fi
# Debian's interpreter runs the benchmark and so the relay: the one the host finds on Debian.
relay_bench=(/usr/bin/python3 "$repo_root/bench/bench_relay.py" --loadgen "$build_dir/bench/relay_loadgen"
    --relay-cpu "${RELAY_CPU:-$last_cpu}" --load-cpus "${LOAD_CPUS:-$((last_cpu - 2)),$((last_cpu - 1))}"
    ${RELAY_REALTIME:+--realtime})
# Reading the players' socket, a datagram per call against a chunk per call, on the relay's core.
echo "== relay reads";         /usr/bin/python3 "$repo_root/bench/bench_reads.py" --cpu "${RELAY_CPU:-$last_cpu}"
echo "== relay server";        "${relay_bench[@]}" || missed=1
echo "== relay server, 60 Hz"; "${relay_bench[@]}" --players 128 --modes batch --rate 60 --runs 5 || missed=1
exit "$missed"
