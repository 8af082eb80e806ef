"""Ending a child process the way the tests and tools end the programs they start, and finding the
relay server a host started."""
import os
import signal
import subprocess


def stop(process, grace=10):
    """SIGTERM, and a kill when the process has not ended within grace seconds."""
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def relay_of(host):
    """The process id of the relay server that the host runs (its child running the server's script),
    or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                parent = int(handle.read().rsplit(b")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                command = handle.read()
        except OSError:
            continue  # gone meanwhile
        if parent == host.pid and b"consumer_server_cli.py" in command:
            return int(entry)
    return None
