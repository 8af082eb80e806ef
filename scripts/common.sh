# Shared by the scripts in this folder: the repository's root, the one installer of Debian
# packages, and the number of build jobs.
# shellcheck shell=bash

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A function whose output is captured with $(...) stops at its first failing command, as the caller
# does, instead of running on and handing back half a result.
shopt -s inherit_errexit

# use_python_support: puts the project's Python test support, and the relay's own modules that the
# benchmarks speak with, on PYTHONPATH for the Python programs the script runs.
use_python_support() {
    export PYTHONPATH="$repo_root/tests/pysupport:$repo_root/server${PYTHONPATH:+:$PYTHONPATH}"
}

# apt_retry CMD...: runs an apt command, waiting while another one holds the dpkg lock.
apt_retry() {
    local attempt
    for attempt in $(seq 1 15); do
        if "$@"; then
            return 0
        fi
        echo "apt is busy or failed (attempt $attempt); retrying in 20 s" >&2
        sleep 20
    done
    echo "apt failed: $*" >&2
    return 1
}

# missing_packages PKG...: prints those of the packages that are not installed, one a line.
missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
    done
}

# ensure_packages [--no-install-recommends] PKG...: installs whatever is missing when run as root;
# otherwise names the exact command to run and stops.
ensure_packages() {
    local apt_options=(-y -q)
    if [ "${1:-}" = "--no-install-recommends" ]; then
        apt_options+=("$1")
        shift
    fi
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "These Debian packages are missing: ${missing[*]}" >&2
        echo "Install them as root (in a root shell, or with sudo where it is set up):" >&2
        echo "    apt-get install -y ${missing[*]}" >&2
        echo "then run this command again." >&2
        exit 1
    fi
    echo "Installing missing packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt_retry apt-get update -qq
    apt_retry apt-get install "${apt_options[@]}" "${missing[@]}"
}

build_packages=(cmake make g++ qt6-base-dev python3)
# A window read as a screen reader reads it: a virtual X server, a session bus that starts the
# accessibility bus, and the AT-SPI client library for Python. The keyboard test and the
# accessibility benchmark need these.
accessibility_packages=(xvfb dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi)
# Only the test command needs these: formatting check, fuzzing (clang, libFuzzer), the real-window
# tests (a virtual X server, clicks, screenshots, the accessibility bus), the package test (ACLs,
# which the .deb depends on; git, to build the earlier packages it upgrades from; lintian), the
# relay server's property tests (Hypothesis), the Python checks (flake8, mypy).
check_packages=(clang-format clang libclang-rt-dev xdotool x11-apps "${accessibility_packages[@]}" acl
    git python3-hypothesis lintian flake8 mypy)

# build_jobs: how many compile jobs this machine takes (the cores this process may use).
build_jobs() {
    nproc 2>/dev/null || echo 2
}
