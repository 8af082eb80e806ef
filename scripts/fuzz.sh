#!/usr/bin/env bash
# Replays each fuzz target's corpus, then fuzzes each for a bounded time (in parallel).
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]     (the targets come from a KESTRAVA_BUILD_FUZZ build)
# New inputs go to a scratch folder; a crash leaves its input in BUILD_DIR/fuzz-findings/ and fails
# the run. Copy inputs worth keeping into fuzz/corpus/<target>/.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
seconds="${2:-30}"
findings="$build_dir/fuzz-findings"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"

pids=()
for target in settings adminreply linesplitter; do
    binary="$build_dir/fuzz/fuzz_$target"
    corpus="$repo_root/fuzz/corpus/$target"
    mkdir -p "$scratch/$target"
    "$binary" -runs=0 "$corpus" >"$scratch/$target.replay.log" 2>&1 || {
        cat "$scratch/$target.replay.log"; echo "fuzz_$target: corpus replay failed"; exit 1; }
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" "$scratch/$target" "$corpus" >"$scratch/$target.log" 2>&1 &
    pids+=("$!:$target")
done
status=0
for entry in "${pids[@]}"; do
    if wait "${entry%%:*}"; then
        runs=$(grep -m1 'stat::number_of_executed_units' "$scratch/${entry#*:}.log" | awk '{print $2}')
        echo "fuzz_${entry#*:}: ${runs:-?} runs in ${seconds} s, no finding"
    else
        tail -40 "$scratch/${entry#*:}.log"
        echo "fuzz_${entry#*:}: FAILED (inputs in $findings)"
        status=1
    fi
done
exit $status
