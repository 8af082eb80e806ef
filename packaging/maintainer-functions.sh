# Shared by the maintainer scripts, which the build makes from preinst, prerm and postrm by putting
# this file in place of their line "# @maintainer-functions@".
#
# Removing a folder that members of the group could write. A member may keep adding to a folder of
# its own there, by its path or from a process whose working folder is in it; `rm -rf` then fails
# on a folder that is never empty, and a script under `set -e` would leave the package half
# upgraded or half purged. So the folder is first put out of the members' reach (moved into a
# folder only root may enter, or closed to everyone but root), then every folder in it is made
# root's own and closed to everyone else, which stops whatever a member's process still holds open,
# and only then removed. A removal that still fails never stops the script: it says, once, what is
# left, and that is left root's alone.

# Where a folder of /opt/kestrava-host goes to be removed: in root's own tree, on the same file
# system, entered by root alone. A leftover of an earlier attempt is removed before it is used.
removal_hold=/opt/kestrava-host/.kestrava-host-removing

# lock_folders FOLDER: every folder under FOLDER (which must be out of the members' reach) becomes
# root's, loses the write bits of group and others and any ACL. It walks by open folders and never
# follows a link, so nothing outside FOLDER is touched; files, links and other entries are left as
# they are (their names can no longer change). Needs Python; without it nothing is changed.
lock_folders() {
    command -v python3 >/dev/null 2>&1 || return 0
    python3 -I - "$1" 2>/dev/null <<'EOF' || true
import errno, os, stat, sys

DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


def lock(descriptor):
    os.fchown(descriptor, 0, 0)
    for acl in ("system.posix_acl_access", "system.posix_acl_default"):
        try:
            os.removexattr(descriptor, acl)
        except OSError as error:
            if error.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                raise
    os.fchmod(descriptor, stat.S_IMODE(os.fstat(descriptor).st_mode) & 0o755)


top = os.open(sys.argv[1], DIRECTORY)
lock(top)
# A folder is listed only once it is locked: nothing can be added to it or renamed in it after
# that, so the paths below it stay what they were when they were found.
pending = [""]
while pending:
    folder = pending.pop(-1)
    descriptor = os.open(folder or ".", DIRECTORY, dir_fd=top)
    try:
        names = os.listdir(descriptor)
        for name in names:
            try:
                child = os.open(name, DIRECTORY, dir_fd=descriptor)
            except OSError:
                continue  # not a folder, or a link: left as it is
            try:
                lock(child)
            finally:
                os.close(child)
            pending.append(os.path.join(folder, name))
    finally:
        os.close(descriptor)
EOF
}

# remove_closed FOLDER: removes FOLDER, which must already be out of the members' reach; never
# fails. Says once what is left when it could not.
remove_closed() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    rm -rf --one-file-system -- "$1" 2>/dev/null && return 0
    lock_folders "$1"
    attempt=0
    while [ "$attempt" -lt 3 ]; do
        rm -rf --one-file-system -- "$1" 2>/dev/null && return 0
        attempt=$((attempt + 1))
    done
    echo "kestrava-host: could not remove all of $1; what is left there is closed to everyone but root" >&2
    return 0
}

# set_aside PATH: PATH, a folder or file in /opt/kestrava-host that members may have written, is
# moved into the hold, out of their reach; prints where it went. Fails, saying so, when it could
# not be moved.
set_aside() {
    remove_closed "$removal_hold"
    # A hold that could not be removed is root's alone: the entry joins what is left there.
    [ -d "$removal_hold" ] || mkdir -m 0700 "$removal_hold" || true
    chown root:root "$removal_hold" || true
    chmod 0700 "$removal_hold" || true
    aside=$(mktemp -u "$removal_hold/entry.XXXXXX")
    if ! mv -T -- "$1" "$aside"; then
        echo "kestrava-host: could not set $1 aside to remove it; it is left there" >&2
        return 1
    fi
    echo "$aside"
}

# remove_out_of_reach PATH: PATH (as for set_aside) is set aside and removed; never fails.
remove_out_of_reach() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    set_aside "$1" >/dev/null || return 0
    remove_closed "$removal_hold"
}
