#!/usr/bin/python3
"""The load the benchmarks measure under: one busy shell loop
(`sh -c 'while :; do :; done'`, nice 0) for every CPU the run may use, with
the run's own CPU affinity (a loop inherits it from this process, so
`taskset -c 0-7 ...` loads those eight CPUs). The loops start before the
benchmark's warm-up and are stopped by their process ids afterwards.

  cpu_load.py [--count N] -- COMMAND [ARGS...]

runs COMMAND under the load and exits with its status. As a module:

  with cpu_load.CpuLoad():
      ...

`load_average()` gives the one-minute load average and the running/total
task counts of /proc/loadavg, printed beside every figure.
"""
import argparse
import os
import subprocess
import sys


def load_average():
    """'1.52 (3/812 running)': the one-minute load average and the tasks running now."""
    with open("/proc/loadavg") as f:
        fields = f.read().split()
    return f"{float(fields[0]):.1f} ({fields[3]} running)"


class CpuLoad:
    """Busy loops on the CPUs of this process's affinity while the block runs."""

    def __init__(self, count=None):
        self.count = count or len(os.sched_getaffinity(0))
        self.loops = []

    def __enter__(self):
        for _ in range(self.count):
            self.loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL))
        print(f"load: {self.count} busy loops started (pids {' '.join(str(p.pid) for p in self.loops)})", file=sys.stderr)
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
        print(f"load: {len(self.loops)} busy loops stopped", file=sys.stderr)
        self.loops = []
        return False


def main():
    ap = argparse.ArgumentParser(description="Runs a command beside one busy loop per CPU it may use.")
    ap.add_argument("--count", type=int, help="busy loops (default: the CPUs of this process's affinity)")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command given")
    with CpuLoad(args.count):
        print(f"load average before: {load_average()}", file=sys.stderr)
        status = subprocess.call(command)
        print(f"load average after: {load_average()}", file=sys.stderr)
    sys.exit(status)


if __name__ == "__main__":
    main()
