"""Takes the entry for /opt itself out of a .deb's data archive.

dpkg removes every directory a package lists once no other package lists it: a package that lists
/opt deletes /opt when it goes (an empty /opt) or warns that it could not (an /opt holding anything
else). The package owns /opt/kestrava-host, not /opt, which the system provides (preinst makes sure
it exists). Usage: python3 drop_opt_entry.py PACKAGE.deb

Unpacking with dpkg-deb -R and packing again with dpkg-deb -b cannot do this: -b lists every folder
of the tree it packs, ./opt/ included, with no way to leave one out. So the data archive is
rewritten here, its other members and the archive's order kept as they are.
"""
import gzip
import io
import sys
import tarfile

AR_MAGIC = b"!<arch>\n"
OPT_ENTRIES = {"./opt", "./opt/", "opt", "opt/"}


def read_ar(data):
    if not data.startswith(AR_MAGIC):
        raise ValueError("not an ar archive")
    members, offset = [], len(AR_MAGIC)
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58].decode().strip())
        members.append((header, data[offset + 60:offset + 60 + size]))
        offset += 60 + size + (size % 2)
    return members


def write_ar(members):
    out = bytearray(AR_MAGIC)
    for header, body in members:
        out += header[:48] + str(len(body)).encode().ljust(10) + header[58:60] + body
        if len(body) % 2:
            out += b"\n"
    return bytes(out)


def without_opt(tar_gz):
    source = tarfile.open(fileobj=io.BytesIO(tar_gz), mode="r:gz")
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=source.format) as target:
        for member in source.getmembers():
            if member.name not in OPT_ENTRIES:
                target.addfile(member, source.extractfile(member) if member.isfile() else None)
    return gzip.compress(buffer.getvalue(), mtime=0)


def main(path):
    with open(path, "rb") as handle:
        members = read_ar(handle.read())
    rewritten = []
    for header, body in members:
        name = header[:16].decode().strip().rstrip("/")
        if name == "data.tar.gz":
            body = without_opt(body)
        elif name.startswith("data.tar"):
            raise ValueError(f"{path}: expected a gzip data archive, found {name}")
        rewritten.append((header, body))
    with open(path, "wb") as handle:
        handle.write(write_ar(rewritten))


if __name__ == "__main__":
    main(sys.argv[1])
