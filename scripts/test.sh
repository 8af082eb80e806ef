#!/usr/bin/env bash
# Builds everything and runs every test: a formatting check, the Python checks (flake8, mypy), the
# fuzz targets (corpus replay and a bounded run), the host's suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the host's suite (widgets offscreen) together with the relay
# server's own tests.
# Usage: scripts/test.sh        FUZZ_SECONDS=600 scripts/test.sh runs each fuzz target longer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}" "${check_packages[@]}"
export QT_QPA_PLATFORM=offscreen
# The suite runs Debian's interpreter (installed above), never a version manager's shim from PATH.
python=/usr/bin/python3

echo "== formatting"
mapfile -t sources < <(cd "$repo_root" && git ls-files '*.cpp' '*.h')
(cd "$repo_root" && clang-format --dry-run -Werror "${sources[@]}")

echo "== Python checks"
"$repo_root/scripts/lint-python.sh"

echo "== fuzz targets"
fuzz_dir="$repo_root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$repo_root" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRAVA_BUILD_FUZZ=ON -DKESTRAVA_SANITIZE=ON -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$fuzz_dir" -j "$(build_jobs)" --target fuzz_settings fuzz_adminreply fuzz_linesplitter
"$repo_root/scripts/fuzz.sh" "$fuzz_dir" "${FUZZ_SECONDS:-30}"

echo "== sanitizers"
asan_dir="$repo_root/build-asan"
cmake -S "$repo_root" -B "$asan_dir" -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_SANITIZE=ON -DKESTRAVA_WERROR=ON \
    -DKESTRAVA_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$asan_dir" -j "$(build_jobs)"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan_dir" --output-on-failure -j "$(build_jobs)" -E "relay_server_tests|relay_game_night|desktop_"

echo "== tests"
build_dir="$repo_root/build"
cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_WERROR=ON \
    -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build_dir" -j "$(build_jobs)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(build_jobs)"
