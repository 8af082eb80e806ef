#!/usr/bin/env python3
"""A sampling profiler for a Python program, standard library only: SIGPROF from setitimer(ITIMER_PROF)
interrupts the program every N ms of CPU time (user and system, all threads), and the handler
records the main thread's Python stack. Written for the relay server, which is measured under load
(bench_relay.py --profile) where a deterministic profiler would cost more than the relay itself.

    python3 bench/sampling_profiler.py --output profile.txt [--interval-ms 1] program.py [args...]

When the program ends (also by SIGTERM, when it handles that itself), the report lists the share of
samples per function, self and with what it called, and the lines where most samples landed.

What it cannot see: Python runs a signal handler between two bytecodes of the main thread, so time
spent inside one C call (a sendto, a json.loads, the system call under it) is charged to the line
that made the call, when it returns; and time the other threads use is charged to whatever the main
thread does then (usually the event loop's wait). Signals that arrive during one long call merge
into one, so each sample weighs the process's CPU time since the one before: a call that takes
20 ms counts for 20 ms, not for one sample. The handler's own cost is measured and reported.
Linux and other POSIX systems.
"""
import argparse
import atexit
import collections
import os
import runpy
import signal
import sys
import time

TOP_ROWS = 40


class Sampler:
    def __init__(self, interval):
        self.interval = interval
        self.samples = 0
        self.weight = 0.0  # CPU seconds the samples stand for
        self.own = collections.Counter()  # (file, function) -> CPU seconds where it was running
        self.total = collections.Counter()  # (file, function) -> CPU seconds where it was on the stack
        self.lines = collections.Counter()  # (file, line, function) -> CPU seconds
        self.handler_seconds = 0.0
        self.started_cpu = None
        self._last_cpu = 0.0

    def start(self):
        signal.signal(signal.SIGPROF, self._sample)
        self.started_cpu = os.times()
        self._last_cpu = time.process_time()
        signal.setitimer(signal.ITIMER_PROF, self.interval, self.interval)

    def stop(self):
        signal.setitimer(signal.ITIMER_PROF, 0, 0)
        signal.signal(signal.SIGPROF, signal.SIG_IGN)

    def _sample(self, _number, frame):
        began = time.perf_counter()
        cpu = time.process_time()
        weight, self._last_cpu = cpu - self._last_cpu, cpu
        self.samples += 1
        self.weight += weight
        if frame is not None:
            code = frame.f_code
            self.own[(code.co_filename, code.co_name)] += weight
            self.lines[(code.co_filename, frame.f_lineno, code.co_name)] += weight
            seen = set()
            while frame is not None:
                key = (frame.f_code.co_filename, frame.f_code.co_name)
                if key not in seen:  # recursion counts once per sample
                    seen.add(key)
                    self.total[key] += weight
                frame = frame.f_back
        self.handler_seconds += time.perf_counter() - began

    def report(self):
        ended = os.times()
        user = ended.user - self.started_cpu.user
        system = ended.system - self.started_cpu.system
        lines = [f"{self.samples} samples, one per {self.interval * 1000:g} ms of CPU time or more, standing for "
                 f"{self.weight:.2f} s; process CPU: user "
                 f"{user:.2f} s, system {system:.2f} s ({100 * system / max(user + system, 1e-9):.0f} % in the "
                 f"kernel); the sampler's own handler: {self.handler_seconds:.3f} s "
                 f"({100 * self.handler_seconds / max(user + system, 1e-9):.1f} % of the CPU time)", ""]
        lines += ["Shares of the CPU time the samples stand for."]
        lines += self._table("Self (where the sample landed)", self.own)
        lines += self._table("Total (on the stack)", self.total)
        lines += ["", "Lines (self)", "| share | line | function |", "|---:|---|---|"]
        for (path, number, function), count in self.lines.most_common(TOP_ROWS):
            lines.append(f"| {self._share(count)} | {_short(path)}:{number} | {function} |")
        return "\n".join(lines) + "\n"

    def _table(self, title, counter):
        rows = ["", title, "| share | function | file |", "|---:|---|---|"]
        for (path, function), count in counter.most_common(TOP_ROWS):
            rows.append(f"| {self._share(count)} | {function} | {_short(path)} |")
        return rows

    def _share(self, count):
        return f"{100 * count / max(self.weight, 1e-9):.1f} %"


def _short(path):
    """The file's name with its folder: kestrava_relay/relay.py, asyncio/selector_events.py."""
    folder, name = os.path.split(path)
    return os.path.join(os.path.basename(folder), name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True, help="where the report is written when the program ends")
    parser.add_argument("--interval-ms", type=float, default=1.0, help="CPU time between two samples")
    parser.add_argument("program", help="the Python program to run")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    options = parser.parse_args()

    sampler = Sampler(options.interval_ms / 1000.0)

    def write_report():
        sampler.stop()
        with open(options.output, "w", encoding="utf-8") as handle:
            handle.write(sampler.report())

    atexit.register(write_report)
    sys.argv = [options.program] + options.arguments
    sys.path[0] = os.path.dirname(os.path.abspath(options.program))  # as for python3 program
    sampler.start()
    runpy.run_path(options.program, run_name="__main__")


if __name__ == "__main__":
    main()
