#!/usr/bin/python3
"""BM_SileroChunk (the trained Silero network, every chunk of one reading,
through the manager and our executor) at one thread and at the executor's
default count, quiet and beside one busy loop per CPU of this process's
affinity (bench/cpu_load.py, started before each loaded run's warm-up and
stopped after it), in alternating rounds; then the median time per chunk of
each, with the load average seen while it was measured.

  bench/vad/silero_threads.py [--rounds 3] [--build build]

Each run is its own process, since the executor reads its thread count
once (VANTLE_EXECUTOR_THREADS=1, or unset for the default).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import cpu_load  # noqa: E402


def run(args, threads):
    """Microseconds per chunk of one bench_vad run."""
    env = {k: v for k, v in os.environ.items() if k not in ("VANTLE_EXECUTOR_THREADS", "OMP_NUM_THREADS")}
    env["OPENBLAS_NUM_THREADS"] = "1"
    if threads != "default":
        env["VANTLE_EXECUTOR_THREADS"] = threads
    out = subprocess.run([os.path.join(args.build, "bin", "bench_vad"), "--benchmark_filter=BM_SileroChunk",
                          "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True).stdout
    report = json.loads(out[: out.rindex("}") + 1])
    rows = [b for b in report["benchmarks"] if b["name"].startswith("BM_SileroChunk")]
    if not rows or "error_message" in rows[0]:
        sys.exit(f"BM_SileroChunk did not run: {rows[0].get('error_message') if rows else out}")
    return 1e6 / rows[0]["items_per_second"] * (rows[0]["real_time"] / rows[0]["cpu_time"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    args = ap.parse_args()
    print(f"load average at the start: {cpu_load.load_average()}; {len(os.sched_getaffinity(0))} CPUs in the affinity")
    times = {}
    loads = {}
    for _ in range(args.rounds):
        for loaded in (False, True):
            for threads in ("1", "default"):
                key = (loaded, threads)
                loads.setdefault(key, []).append(os.getloadavg()[0])
                if loaded:
                    with cpu_load.CpuLoad():
                        times.setdefault(key, []).append(run(args, threads))
                else:
                    times.setdefault(key, []).append(run(args, threads))
                loads[key].append(os.getloadavg()[0])
    print(f"load average at the end: {cpu_load.load_average()}\n")
    print("| machine | threads | median per chunk (wall) | runs | ratio to 1 thread | load average |")
    print("|---|---|---|---|---|---|")
    for loaded in (False, True):
        one = statistics.median(times[(loaded, "1")])
        for threads in ("1", "default"):
            t = times[(loaded, threads)]
            print(f"| {'loaded' if loaded else 'quiet'} | {threads} | {statistics.median(t):.0f} µs | {len(t)} | "
                  f"{statistics.median(t) / one:.2f} | {min(loads[(loaded, threads)]):.1f}–{max(loads[(loaded, threads)]):.1f} |")


if __name__ == "__main__":
    main()
