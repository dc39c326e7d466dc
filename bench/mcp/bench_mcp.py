#!/usr/bin/env python3
"""DorvelMCP benchmark: start-up to first answer, offline answers per second
over 20,000 piped requests (a mix of what a client sends, then tools/list
alone and ping alone), relayed round trips per second through a stand-in
Dorvel, and memory. Prints the numbers; passes or fails nothing.

    bench/mcp/bench_mcp.py BUILD_FOLDER
"""

import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

OFFLINE_REQUESTS = 20_000
RELAYED_REQUESTS = 2_000
START_UPS = 20


def find(build, pattern):
    found = sorted(glob.glob(os.path.join(build, "**", pattern), recursive=True))
    return next((path for path in found if os.path.isfile(path) and os.access(path, os.X_OK)), None)


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


MIXED = [
    lambda i: {"jsonrpc": "2.0", "id": i, "method": "ping"},
    lambda i: {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "play", "arguments": {"from_bar": 2}}},
    lambda i: {"jsonrpc": "2.0", "id": i, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}},
    lambda i: {"jsonrpc": "2.0", "id": i, "method": "tools/list"},
    lambda i: {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"n": i}},
]
TOOLS_LIST = [lambda i: {"jsonrpc": "2.0", "id": i, "method": "tools/list"}]
PING = [lambda i: {"jsonrpc": "2.0", "id": i, "method": "ping"}]


def requests(count, kinds):
    """Lines of the given kinds in turn; gives the lines and how many answers they get."""
    lines = [json.dumps(kinds[i % len(kinds)](i)) + "\n" for i in range(count)]
    answered = sum(1 for line in lines if '"id"' in line)
    return "".join(lines).encode(), answered


def serve(program, home, data, answers, checkpoint):
    """Pipes data into a serving DorvelMCP; gives seconds for all answers and
    the resident memory at the checkpoint answer and at the end."""
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    writer = threading.Thread(target=lambda: (process.stdin.write(data), process.stdin.flush()))

    start = time.perf_counter()
    writer.start()
    rss_at_checkpoint = 0

    for count in range(1, answers + 1):
        if not process.stdout.readline():
            raise SystemExit(f"DorvelMCP stopped after {count - 1} answers")
        if count == checkpoint:
            rss_at_checkpoint = memory_kib(process.pid, "VmRSS")

    elapsed = time.perf_counter() - start
    writer.join()
    rss_at_end = memory_kib(process.pid, "VmRSS")
    peak = memory_kib(process.pid, "VmHWM")
    process.stdin.close()
    process.wait()
    return elapsed, rss_at_checkpoint, rss_at_end, peak


def measure(program, home, label, count, unit, kinds=MIXED):
    """Serves count piped messages and prints their rate and the memory used."""
    data, answers = requests(count, kinds)
    elapsed, rss_early, rss_end, peak = serve(program, home, data, answers, answers // 10)
    print(f"  {label + ' per second:':31s}{count / elapsed:8.0f} ({count} {unit}, {answers} answers, {elapsed:.2f} s)")
    print(f"  {'memory, ' + label + ':':31s}{rss_early:8d} KiB after {answers // 10} answers, "
          f"{rss_end} KiB after {answers}, peak {peak} KiB")


def start_up(program, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    times = []

    for _ in range(START_UPS):
        start = time.perf_counter()
        process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        process.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        process.stdin.flush()
        process.stdout.readline()
        times.append((time.perf_counter() - start) * 1000)
        process.stdin.close()
        process.wait()

    return statistics.median(times), max(times)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)

    build = sys.argv[1]
    program = find(build, "DorvelMCP")
    fake_dorvel = find(build, "bench_fake_dorvel")

    if program is None:
        raise SystemExit(f"No DorvelMCP under {build}: build it first.")

    print(f"DorvelMCP benchmark ({program})")

    with tempfile.TemporaryDirectory(prefix="dorvel-mcp-bench-") as home:
        median, worst = start_up(program, home)
        print(f"  {'start-up to first answer:':31s}{median:8.1f} ms median, {worst:.1f} ms worst of {START_UPS}")

        measure(program, home, "offline answers", OFFLINE_REQUESTS, "requests")
        measure(program, home, "tools/list answers", OFFLINE_REQUESTS, "requests", TOOLS_LIST)
        measure(program, home, "offline pings", OFFLINE_REQUESTS, "requests", PING)

    if fake_dorvel is None:
        print(f"  {'relayed round trips:':31s}skipped (build the bench_fake_dorvel target)")
        return

    with tempfile.TemporaryDirectory(prefix="dorvel-mcp-bench-") as home:
        dorvel = subprocess.Popen([fake_dorvel, home], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        dorvel.stdout.readline()  # the port: the key file is written

        try:
            measure(program, home, "relayed round trips", RELAYED_REQUESTS, "messages, one connection each")
        finally:
            dorvel.stdin.close()
            dorvel.wait()


if __name__ == "__main__":
    main()
