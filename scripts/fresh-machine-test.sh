#!/usr/bin/env bash
# Replays the test command on a fresh machine: a minimal Debian 12 tree (debootstrap, variant
# minbase) entered with chroot, /proc, /dev and /sys mounted, with only git added. The committed
# HEAD of this repository is cloned into it, a developer's settings file is left in its server/
# folder (the suite must not read it), and scripts/test.sh runs there as root, installing whatever
# else it needs itself.
#
# Usage (as root, with network access to a Debian mirror):
#   scripts/fresh-machine-test.sh                 # a new tree in a temporary folder, removed after
#   FRESH_ROOT=/var/tmp/bookworm scripts/fresh-machine-test.sh   # tree kept there (reused if present)
#   FRESH_MIRROR=http://deb.debian.org/debian     # the mirror (this is the default)
# Confine it with taskset to leave cores for others: the test command runs `nproc` jobs, and nproc
# counts only the cores it may use, e.g. `taskset -c 4-7 scripts/fresh-machine-test.sh`.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mirror="${FRESH_MIRROR:-http://deb.debian.org/debian}"

if [ "$(id -u)" -ne 0 ]; then
    echo "Run this as root: it builds a Debian tree, mounts into it and enters it with chroot." >&2
    exit 1
fi

if [ -n "${FRESH_ROOT:-}" ]; then
    root="$FRESH_ROOT"
    keep_root=1
else
    root="$(mktemp -d /var/tmp/kestrava-fresh.XXXXXX)"
    # mktemp makes it 0700; as the tree's / it must be 0755 like any machine's, or no account but
    # root could reach a file in it (the package test runs programs as two other accounts).
    chmod 755 "$root"
    keep_root=0
fi
mounts=(proc sys dev)

unmount_all() {
    local target
    for target in "${mounts[@]}"; do
        if mountpoint -q "$root/$target"; then
            umount "$root/$target" || umount -l "$root/$target"
        fi
    done
}

# Always unmount; remove the tree only when nothing is mounted in it any more, so that a failed
# unmount can never let the removal reach the machine's own /dev, /proc or /sys.
cleanup() {
    local status=$?
    unmount_all
    if [ "$keep_root" -eq 0 ]; then
        local target busy=0
        for target in "${mounts[@]}"; do
            mountpoint -q "$root/$target" && busy=1
        done
        if [ "$busy" -eq 0 ]; then
            rm -rf --one-file-system "$root"
        else
            echo "Still mounted below $root; left in place." >&2
        fi
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '== %s (%s)\n' "$1" "$(date +%T)"; }
started=$(date +%s)

if ! command -v debootstrap >/dev/null; then
    step "installing debootstrap on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

if [ ! -x "$root/usr/bin/apt-get" ]; then
    step "debootstrap --variant=minbase bookworm into $root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
        { tail -n 30 "$root.debootstrap.log" >&2; exit 1; }
    rm -f "$root.debootstrap.log"
fi

step "mounting /proc, /sys and /dev"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"

in_tree() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

step "adding git"
in_tree apt-get update -qq
in_tree env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends git ca-certificates \
    >/dev/null

commit="$(git -C "$repo_root" rev-parse HEAD)"
step "cloning $commit"
rm -rf "$root/root/kestrava" "$root/root/kestrava.bundle"
git -C "$repo_root" bundle create "$root/root/kestrava.bundle" HEAD 2>/dev/null
in_tree git -c advice.detachedHead=false clone -q /root/kestrava.bundle /root/kestrava
in_tree git -c advice.detachedHead=false -C /root/kestrava checkout -q --detach "$commit"
# A developer's saved settings, which no test may read.
printf '{"host":"192.168.5.5"}\n' >"$root/root/kestrava/server/kestrava-server.json"

step "scripts/test.sh as root"
test_started=$(date +%s)
status=0
in_tree bash -c 'cd /root/kestrava && scripts/test.sh' || status=$?
finished=$(date +%s)
echo "== test command: exit $status after $((finished - test_started)) s; whole run $((finished - started)) s"
exit "$status"
