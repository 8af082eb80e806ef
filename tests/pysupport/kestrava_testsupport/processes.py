"""Ending a child process the way the tests and tools end the programs they start."""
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
