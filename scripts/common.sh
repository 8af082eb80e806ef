# Shared by run.sh, test.sh, bench.sh and package.sh: checks (and as root installs) the Debian
# packages the build needs.
# shellcheck shell=bash

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ensure_packages PKG...: installs whatever is missing when run as root; otherwise names the exact
# command to run and stops.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -q "${missing[@]}"
    else
        echo "These Debian packages are missing: ${missing[*]}" >&2
        echo "Install them with:" >&2
        echo "    sudo apt-get install -y ${missing[*]}" >&2
        echo "then run this command again." >&2
        exit 1
    fi
}

build_packages=(cmake make g++ qt6-base-dev python3)
# Only the test command needs these: formatting check, fuzzing (clang, libFuzzer), the real-window
# test (a virtual X server, clicks, screenshots), the package test (ACLs, which the .deb depends on;
# git, to build the earlier packages it upgrades from), the relay server's property tests (Hypothesis).
check_packages=(clang-format clang libclang-rt-dev xvfb xdotool x11-apps acl git python3-hypothesis)

jobs() {
    nproc 2>/dev/null || echo 2
}
