#!/usr/bin/env bash
# Checks the project's Python with Debian's flake8 and mypy (settings in setup.cfg): the relay, its
# tests, the test support, the benchmarks and the tools. mypy reads the relay as Python 3.9 on
# Linux, and its modules for Windows alone as Python 3.9 on Windows.
# Usage: scripts/lint-python.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Debian's interpreter, which the flake8 and mypy packages belong to, never a shim from PATH.
python=/usr/bin/python3
cd "$repo_root"
config="$repo_root/setup.cfg"
cache="$repo_root/.mypy_cache"

echo "flake8"
"$python" -m flake8 --config "$config" server tests/pysupport tests/desktop tests/windows bench tools

echo "mypy: the relay and its tests (Linux)"
(cd server && MYPYPATH="$repo_root/tests/pysupport" "$python" -m mypy --config-file "$config" \
    --cache-dir "$cache" kestrava_relay ./*.py tests)
echo "mypy: the relay's modules for Windows alone"
(cd server && "$python" -m mypy --config-file "$config" --cache-dir "$cache" --platform win32 \
    --follow-imports silent kestrava_relay/admin/peer_accounts_windows.py kestrava_relay/cli/winstop.py)
echo "mypy: the test support, the desktop and Windows tests, the benchmarks and the tools"
MYPYPATH="$repo_root/tests/pysupport:$repo_root/server:$repo_root/bench:$repo_root/tools" \
    "$python" -m mypy --config-file "$config" --cache-dir "$cache" tests/pysupport/kestrava_testsupport \
    tests/desktop/*.py tests/windows/*.py bench/*.py tools/*.py
