#!/usr/bin/env python3
"""Reading the players' socket: one recvfrom per datagram against one recvmmsg per chunk.

    taskset -c 0-3 env PYTHONPATH=server /usr/bin/python3 bench/bench_reads.py
    taskset -c 0-3 env PYTHONPATH=server /usr/bin/python3 bench/bench_reads.py --waiting 1,8 --repeat 9

For each count of waiting datagrams (--waiting), this process sends that many datagrams of
--size bytes to a socket on 127.0.0.1, round robin from --senders sockets of their own, and then
times one wake-up's drain (a share of the relay's READS_PER_WAKEUP) by each receiver: the time per
datagram, from the first call to the last datagram handed over as (bytes, address) to a handler
that files it by its address, as the relay does. The row "strangers" sends from twice as many
addresses as the recvmmsg receiver keeps, so that every address is new to it, as in a flood from
forged addresses. Each figure is the median of --repeat runs of --datagrams datagrams, the range
beside it; the receivers take turns within each run.

The measurer: sending is not timed; a round in which not every datagram had reached the socket by
the time the drain started (loopback delivers at once, nearly) is not counted, and the count of
such rounds is printed; the timer's own cost per reading is printed too. The process pins itself
to one core (--cpu, by default the first it may use): run it on cores that no build shares, and
read the load average printed with the figures. Linux only.
"""
import argparse
import os
import select
import socket
import statistics
import sys
import time

from kestrava_relay.intake import datagrams, recvmany, recvmany_linux

RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024


class Filing:
    """A protocol that files each datagram by its address, as the relay looks its sender up."""

    def __init__(self):
        self.by_address = {}
        self.count = 0

    def datagram_received(self, data, address):
        self.by_address[address] = data
        self.count += 1

    def error_received(self, error):
        raise error


class Bench:
    def __init__(self, size, senders):
        self.receiver_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receiver_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
        self.receiver_socket.bind(("127.0.0.1", 0))
        self.receiver_socket.setblocking(False)
        self.target = self.receiver_socket.getsockname()
        self.payload = b"x" * size
        self.senders = []
        self.grow(senders)
        self.next_sender = 0
        self.filing = Filing()
        self.receivers = {
            "recvfrom": recvmany.RecvfromReceiver(self.receiver_socket, self.filing),
            "recvmmsg": recvmany_linux.open_receiver(self.receiver_socket,
                                                     recvmany.RecvfromReceiver(self.receiver_socket, self.filing)),
        }
        if not isinstance(self.receivers["recvmmsg"], recvmany_linux.MmsgReceiver):
            sys.exit("recvmmsg cannot be used here")
        self.missed = 0

    def grow(self, senders):
        while len(self.senders) < senders:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind(("127.0.0.1", 0))
            self.senders.append(sender)

    def send(self, count, senders):
        for _ in range(count):
            self.senders[self.next_sender % senders].sendto(self.payload, self.target)
            self.next_sender += 1

    def drain_seconds(self, name, waiting, senders):
        """One drain of waiting datagrams by the receiver name, timed; None if some had not arrived."""
        receiver, filing = self.receivers[name], self.filing
        self.send(waiting, senders)
        filing.count = 0
        start = time.perf_counter_ns()
        receiver.drain(datagrams.READS_PER_WAKEUP)
        elapsed = time.perf_counter_ns() - start
        if filing.count == waiting:
            return elapsed / 1e9
        self.missed += 1
        while filing.count < waiting:  # the rest, once they are there
            select.select([self.receiver_socket], [], [], 5.0)
            receiver.drain(waiting - filing.count)
        return None

    def run(self, waiting, senders, total):
        """Per datagram, in seconds, for each receiver: the mean over total datagrams."""
        spent = {name: 0.0 for name in self.receivers}
        counted = {name: 0 for name in self.receivers}
        while min(counted.values()) < total:
            for name in self.receivers:
                seconds = self.drain_seconds(name, waiting, senders)
                if seconds is not None:
                    spent[name] += seconds
                    counted[name] += waiting
        return {name: spent[name] / counted[name] for name in self.receivers}


def timer_cost_ns():
    samples = []
    for _ in range(10000):
        start = time.perf_counter_ns()
        samples.append(time.perf_counter_ns() - start)
    return statistics.median(samples)


def figure(values):
    return f"{statistics.median(values) * 1e6:.2f} ({min(values) * 1e6:.2f}-{max(values) * 1e6:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--waiting", default="1,8,64,256", help="counts of datagrams waiting at a wake-up")
    parser.add_argument("--size", type=int, default=150, help="bytes per datagram")
    parser.add_argument("--senders", type=int, default=128)
    parser.add_argument("--datagrams", type=int, default=20000, help="datagrams per run and receiver")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=min(os.sched_getaffinity(0)))
    arguments = parser.parse_args()
    os.sched_setaffinity(0, {arguments.cpu})
    strangers = 2 * recvmany_linux.MAX_ADDRESSES
    rows = [(int(n), arguments.senders) for n in arguments.waiting.split(",")]
    rows += [(n, strangers) for n, _ in rows]
    bench = Bench(arguments.size, max(arguments.senders, strangers))

    print(f"Python {sys.version.split()[0]} ({sys.executable}), core {arguments.cpu}, "
          f"load average {os.getloadavg()[0]:.2f} at the start; {arguments.size}-byte datagrams, "
          f"recvmmsg calls of {recvmany_linux.DATAGRAMS_PER_CALL}, {recvmany_linux.MAX_ADDRESSES} addresses kept; "
          f"the timer costs {timer_cost_ns():.0f} ns a reading")
    print()
    print("| waiting | senders | recvfrom µs/datagram | recvmmsg µs/datagram | recvmmsg / recvfrom |")
    print("|---:|---:|---:|---:|---:|")
    for waiting, senders in rows:
        runs = [bench.run(waiting, senders, arguments.datagrams) for _ in range(arguments.repeat)]
        old, new = ([run[name] for run in runs] for name in ("recvfrom", "recvmmsg"))
        ratio = statistics.median(new) / statistics.median(old)
        label = f"{senders} (strangers)" if senders == strangers else str(senders)
        print(f"| {waiting} | {label} | {figure(old)} | {figure(new)} | {ratio:.2f} |")
    print()
    print(f"Rounds not counted (a datagram not yet in the socket): {bench.missed}; "
          f"load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
