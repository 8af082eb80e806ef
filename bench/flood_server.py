"""A server stand-in that floods standard output: serve --config PATH, where PATH holds
{"lines": N} (print N numbered lines, then exit 0) or {"seconds": S} (print for S seconds)."""
import json
import sys
import time


def main():
    with open(sys.argv[sys.argv.index("--config") + 1]) as handle:
        plan = json.load(handle)
    out = sys.stdout.buffer
    line = 0
    if "lines" in plan:
        batch = 1000
        while line < plan["lines"]:
            count = min(batch, plan["lines"] - line)
            out.write(b"".join(b"flood line %d with some typical server text\n" % (line + i) for i in range(count)))
            line += count
        out.flush()
        return 0
    deadline = time.monotonic() + plan["seconds"]
    while time.monotonic() < deadline:
        out.write(b"".join(b"flood line %d with some typical server text\n" % (line + i) for i in range(200)))
        out.flush()
        line += 200
    return 0


if __name__ == "__main__":
    sys.exit(main())
