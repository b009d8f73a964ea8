#!/usr/bin/python3
"""Our executor and ONNX Runtime on the conformer written by make_conformer.py,
in one run: at 1 and 8 threads and at each runtime's default count, in
rounds that take every setting in turn (ours, then ONNX Runtime), then a table of best and median time per call,
our share of oneDNN's sgemm ceiling (its rate on the encoder's largest
product at the same thread count), the peak resident memory of each process
and the load average seen while each row was measured.

  compare.py OUT [--rounds 4] [--calls 5] [--threads 1,8,default] [--load] [--build build]
  compare.py OUT --profile 8

--load runs everything beside one busy loop per CPU of this process's
affinity (bench/cpu_load.py), started before the first warm-up and stopped
afterwards; without it the run is "quiet" (whatever else the machine does:
the load average is printed before, after and beside every row). "default"
leaves the thread count to each runtime: ours follows its rule (the
physical cores of the affinity, at most 8), ONNX Runtime its own (every
physical core).

--profile instead runs each once with its own profiler at that thread count
and prints the time per call by kind of op (products, convolutions, norms
and softmax, elementwise, layout) beside each other.

OUT is make_conformer.py's folder (Conformer.mlmodelc, conformer.onnx,
mel.npy, out/encoded.npy, call.txt). ONNX Runtime comes from
bench/conformer/ort/node_modules (see README.md).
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


KINDS = [
    ("products", ("linear", "matmul", "MatMul", "Gemm", "FusedMatMul", "FusedGemm")),
    ("convolutions", ("conv", "Conv", "FusedConv")),
    ("norms and softmax", ("layer_norm", "batch_norm", "instance_norm", "softmax", "LayerNormalization",
                           "SkipLayerNormalization", "BatchNormalization", "Softmax")),
    ("layout", ("transpose", "reshape", "split", "identity", "Transpose", "Reshape", "Split", "Slice", "Identity",
                "Concat", "Squeeze", "Unsqueeze")),
]


def kind(op):
    """The kind of an op type of either runtime; fused ops go by their first op."""
    base = op.split("+")[0]
    if base == "split" and "+" in op:
        return "elementwise"  # the gated linear unit
    for name, types in KINDS:
        if base in types:
            return name
    return "elementwise"


def run_measured(command, env):
    """Like run, but reads the child's own peak RSS through wait4."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{command[0]} failed:\n{err}")
    run_measured.stderr = err
    return out, usage.ru_maxrss / 1024


def thread_environment(threads):
    """The environment for our executor at `threads` ("default": no setting at all)."""
    env = {k: v for k, v in os.environ.items() if k not in ("VANTLE_EXECUTOR_THREADS", "OMP_NUM_THREADS")}
    if threads != "default":
        env["VANTLE_EXECUTOR_THREADS"] = threads
    return env


def ours(args, threads):
    env = dict(thread_environment(threads), VANTLE_CONFORMER=args.out)
    out, rss = run_measured([os.path.join(args.build, "bin", "bench_conformer"), f"--benchmark_repetitions={args.calls}",
                             "--benchmark_format=json"], env)
    report = json.loads(out)
    calls = [b["real_time"] for b in report["benchmarks"] if b["name"].startswith("BM_Conformer") and b.get("run_type") == "iteration"]
    ceiling = [b["GFLOP/s"] / 1e9 for b in report["benchmarks"] if b["name"].startswith("BM_SgemmCeiling") and b.get("run_type") == "iteration"]
    return calls, max(ceiling), rss


def theirs(args, threads):
    count = "0" if threads == "default" else threads  # 0: ONNX Runtime's own default
    out, rss = run_measured(["node", os.path.join(HERE, "ort_run.mjs"), args.out, "--threads", count, "--runs", str(args.calls), "--json"],
                            dict(os.environ))
    return json.loads(out.strip().splitlines()[-1])["times_ms"], rss


def profiled_ms(args, env, calls):
    """Our profiler's milliseconds by kind of op over the warm-up and `calls` calls."""
    run_measured([os.path.join(args.build, "bin", "bench_conformer"), f"--benchmark_repetitions={calls}",
                  "--benchmark_filter=BM_Conformer", "--benchmark_format=json"], env)
    total = {}
    for line in run_measured.stderr.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].isdigit():
            total[kind(parts[0])] = total.get(kind(parts[0]), 0) + float(parts[2])
    return total


def profile(args, threads):
    env = dict(thread_environment(str(threads)), VANTLE_CONFORMER=args.out, VANTLE_EXECUTOR_PROFILE="1")
    # The timed calls only: a run of one call is taken from a run of 1 + calls,
    # which leaves out the warm-up (first use of every buffer and primitive).
    shorter, longer = profiled_ms(args, env, 1), profiled_ms(args, env, 1 + args.calls)
    mine = {k: (longer.get(k, 0) - shorter.get(k, 0)) / args.calls for k in longer}
    prefix = os.path.join(args.out, "ort_profile")
    out, _ = run_measured(["node", os.path.join(HERE, "ort_run.mjs"), args.out, "--threads", str(threads), "--runs", str(args.calls),
                           "--profile", prefix], dict(os.environ))
    theirs = {}
    for op, ms in json.loads(out.strip().splitlines()[-1])["profile_ms_per_call"].items():
        theirs[kind(op)] = theirs.get(kind(op), 0) + ms
    print(f"time per call by kind of op at {threads} threads (ms, each runtime's own profiler)\n")
    print("| kind | ours | ONNX Runtime |")
    print("|---|---|---|")
    for name in ("products", "convolutions", "norms and softmax", "elementwise", "layout"):
        print(f"| {name} | {mine.get(name, 0):.0f} | {theirs.get(name, 0):.0f} |")
    print(f"| all | {sum(mine.values()):.0f} | {sum(theirs.values()):.0f} |")


def measure(args):
    """Rounds of every thread setting in turn, ours then ONNX Runtime in each,
    so that a change in the machine's load falls on all rows alike."""
    settings = args.threads.split(",")
    rows = {t: dict(mine=[], other=[], ceilings=[], loads=[], rss_mine=0.0, rss_other=0.0) for t in settings}
    for _ in range(args.rounds):
        for threads in settings:
            row = rows[threads]
            row["loads"].append(os.getloadavg()[0])
            calls, ceiling, rss = ours(args, threads)
            row["mine"] += calls
            row["ceilings"].append(ceiling)
            row["rss_mine"] = max(row["rss_mine"], rss)
            row["loads"].append(os.getloadavg()[0])
            calls, rss = theirs(args, threads)
            row["other"] += calls
            row["rss_other"] = max(row["rss_other"], rss)
            row["loads"].append(os.getloadavg()[0])
    return [(t, r["mine"], r["other"], max(r["ceilings"]), r["rss_mine"], r["rss_other"], min(r["loads"]), max(r["loads"]))
            for t, r in rows.items()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--calls", type=int, default=5)
    ap.add_argument("--threads", default="1,8,default")
    ap.add_argument("--load", action="store_true", help="one busy loop per CPU of this process's affinity")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--profile", type=int)
    args = ap.parse_args()
    if args.profile:
        print(f"load average: {cpu_load.load_average()}")
        profile(args, args.profile)
        return
    with open(os.path.join(args.out, "call.txt")) as f:
        gflop, seconds = (float(v) for v in f.read().split())
    cpus = len(os.sched_getaffinity(0))
    print(f"load average at the start: {cpu_load.load_average()}; {cpus} CPUs in the affinity")
    if args.load:
        with cpu_load.CpuLoad():
            rows = measure(args)
    else:
        rows = measure(args)
    print(f"load average at the end: {cpu_load.load_average()}")
    print(f"\n{gflop:.1f} GFLOP per call, {seconds:g} s of audio, {'loaded: ' + str(cpus) + ' busy loops' if args.load else 'quiet'}\n")
    print("| threads | runtime | best | median | real-time factor (best) | GFLOP/s (best) | share of the sgemm ceiling | peak RSS | load average |")
    print("|---|---|---|---|---|---|---|---|---|")
    for threads, mine, other, ceiling, rss_mine, rss_other, low, high in rows:
        load = f"{low:.1f}–{high:.1f}"
        for name, calls, rss in (("ours", mine, rss_mine), ("ONNX Runtime", other, rss_other)):
            best, median = min(calls), statistics.median(calls)
            rate = gflop / (best / 1000)
            share = f"{rate / ceiling:.0%}" if name == "ours" else ""
            print(f"| {threads} | {name} | {best:.0f} ms | {median:.0f} ms | {seconds / (best / 1000):.1f}x | {rate:.0f} | {share} | {rss:.0f} MB | {load} |")
        print(f"| {threads} | ratio ours / ONNX Runtime | {min(mine) / min(other):.2f} | {statistics.median(mine) / statistics.median(other):.2f} | | | | | |")
        print(f"| {threads} | oneDNN sgemm ceiling | | | | {ceiling:.0f} | | | |")
    medians = {threads: statistics.median(mine) for threads, mine, *_ in rows}
    if "1" in medians and "default" in medians:
        print(f"\nours at the default count / ours at 1 thread (medians): {medians['default'] / medians['1']:.2f}")


if __name__ == "__main__":
    main()
