#!/usr/bin/python3
"""A random-weight conformer encoder shaped like the engine's 0.6-billion-
parameter speech encoder (8x subsampling, 24 blocks of width 1024), written
from one description as a compiled program for our executor and run by
PyTorch with the same weights.

  make_conformer.py OUT [--blocks 24] [--seconds 15] [--threads 8] [--runs 5]

writes OUT/Conformer.mlmodelc (model.mil, weights/weight.bin with fp16
weights), OUT/conformer.onnx with OUT/conformer.onnx.data (the same layers
and weights for ONNX Runtime, when python3-onnx is installed) and
OUT/mel.npy; runs `mlrun` on it (its output stays in OUT/out/encoded.npy for
ort_run.mjs) and PyTorch (when installed) on the same input, checks that
the outputs agree and prints PyTorch's time per call. The executor is timed
by build/bin/bench_conformer, ONNX Runtime by ort_run.mjs.
"""
import argparse
import math
import os
import struct
import subprocess
import sys
import time

import numpy as np

MEL, SUB, WIDTH, FFN, HEADS, KERNEL = 128, 256, 1024, 4096, 8, 9


class Blobs:
    """The MIL blob storage file: a 64-byte header, then one 64-byte record
    and the data per blob, each record 64-byte aligned."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.write(b"\0" * 64)
        self.count = 0

    def add(self, array):
        data = np.ascontiguousarray(array, dtype=np.float16).tobytes()
        offset = self.file.tell()
        self.file.write(struct.pack("<IIQQQ", 0xDEADBEEF, 1, len(data), offset + 64, 0) + b"\0" * 32)
        self.file.write(data)
        pad = (-self.file.tell()) % 64
        self.file.write(b"\0" * pad)
        self.count += 1
        return offset

    def close(self):
        self.file.seek(0)
        self.file.write(struct.pack("<II", self.count, 2))
        self.file.close()


class Program:
    """model.mil text and the weights, plus the same weights kept for PyTorch."""

    def __init__(self, folder, rng):
        os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
        self.blobs = Blobs(os.path.join(folder, "weights", "weight.bin"))
        self.lines = []
        self.weights = {}
        self.rng = rng
        self.n = 0

    def name(self, stem):
        self.n += 1
        return f"{stem}_{self.n}"

    def weight(self, stem, shape, scale, positive=False):
        value = self.rng.standard_normal(shape, dtype=np.float32) * scale
        value = (np.abs(value) + 0.5 if positive else value).astype(np.float16)
        name = self.name(stem)
        offset = self.blobs.add(value)
        dims = ", ".join(str(d) for d in shape)
        self.lines.append(f'tensor<fp16, [{dims}]> {name} = const()[val = tensor<fp16, [{dims}]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64({offset})))];')
        self.weights[name] = value.astype(np.float32)
        return name

    def op(self, stem, dims, text, dtype="fp32"):
        name = self.name(stem)
        shape = ", ".join(str(d) for d in dims)
        self.lines.append(f"tensor<{dtype}, [{shape}]> {name} = {text};")
        return name


def ints(values):
    return f"tensor<int32, [{len(values)}]>([{', '.join(str(v) for v in values)}])"


def conv_len(t):
    return (t + 1) // 2


def build(folder, blocks, frames, rng):
    """The description: every layer once, as MIL text; returns the program and
    a PyTorch forward over the same weights."""
    p = Program(folder, rng)
    steps = []  # (kind, args) for the PyTorch side

    # 8x subsampling: three stride-2 convolutions (the last two depthwise +
    # pointwise), then a projection to the model width.
    x, c, t = "mel", MEL, frames
    for k in range(3):
        t2 = conv_len(t)
        if k == 0:
            w = p.weight("sub_w", (SUB, c, 3), 1 / math.sqrt(3 * c))
            b = p.weight("sub_b", (SUB,), 0.01)
            x = p.op("sub", (1, SUB, t2), f'conv(bias = {b}, pad = {ints([1, 1])}, pad_type = string("custom"), strides = {ints([2])}, weight = {w}, x = {x})')
            steps.append(("conv", w, b, 2, 1, 1))
        else:
            w = p.weight("sub_dw", (SUB, 1, 3), 1 / math.sqrt(3))
            b = p.weight("sub_db", (SUB,), 0.01)
            x = p.op("sub", (1, SUB, t2), f'conv(bias = {b}, groups = int32({SUB}), pad = {ints([1, 1])}, pad_type = string("custom"), strides = {ints([2])}, weight = {w}, x = {x})')
            steps.append(("conv", w, b, 2, 1, SUB))
            w = p.weight("sub_pw", (SUB, SUB, 1), 1 / math.sqrt(SUB))
            b = p.weight("sub_pb", (SUB,), 0.01)
            x = p.op("sub", (1, SUB, t2), f"conv(bias = {b}, weight = {w}, x = {x})")
            steps.append(("conv", w, b, 1, 0, 1))
        x = p.op("relu", (1, SUB, t2), f"relu(x = {x})")
        steps.append(("relu",))
        c, t = SUB, t2
    x = p.op("tr", (1, t, SUB), f"transpose(perm = {ints([0, 2, 1])}, x = {x})")
    steps.append(("transpose",))
    w = p.weight("proj_w", (WIDTH, SUB), 1 / math.sqrt(SUB))
    b = p.weight("proj_b", (WIDTH,), 0.01)
    x = p.op("proj", (1, t, WIDTH), f"linear(bias = {b}, weight = {w}, x = {x})")
    steps.append(("linear", w, b))
    T, D, H, dh = t, WIDTH, HEADS, WIDTH // HEADS
    seq = (1, T, D)

    def norm(src):
        return p.op("ln", seq, f"layer_norm(axes = {ints([-1])}, epsilon = fp32(1e-5), x = {src})")

    def ffn(src):
        w1 = p.weight("ff_w1", (FFN, D), 1 / math.sqrt(D))
        b1 = p.weight("ff_b1", (FFN,), 0.01)
        w2 = p.weight("ff_w2", (D, FFN), 1 / math.sqrt(FFN))
        b2 = p.weight("ff_b2", (D,), 0.01)
        h = p.op("ff", (1, T, FFN), f"linear(bias = {b1}, weight = {w1}, x = {src})")
        h = p.op("silu", (1, T, FFN), f"silu(x = {h})")
        h = p.op("ff", seq, f"linear(bias = {b2}, weight = {w2}, x = {h})")
        return p.op("half", seq, f"mul(x = {h}, y = fp32(0.5))"), (w1, b1, w2, b2)

    for _ in range(blocks):
        block = {}
        # Feed-forward, half step.
        n = norm(x)
        h, block["ff1"] = ffn(n)
        x = p.op("res", seq, f"add(x = {x}, y = {h})")
        # Self-attention.
        n = norm(x)
        proj = []
        for role in "qkv":
            w = p.weight(f"att_{role}", (D, D), 1 / math.sqrt(D))
            b = p.weight(f"att_{role}b", (D,), 0.01)
            y = p.op(role, seq, f"linear(bias = {b}, weight = {w}, x = {n})")
            y = p.op(role, (1, T, H, dh), f"reshape(shape = {ints([1, T, H, dh])}, x = {y})")
            y = p.op(role, (1, H, T, dh), f"transpose(perm = {ints([0, 2, 1, 3])}, x = {y})")
            proj.append((y, w, b))
        (q, wq, bq), (k, wk, bk), (v, wv, bv) = proj
        s = p.op("score", (1, H, T, T), f"matmul(transpose_x = bool(false), transpose_y = bool(true), x = {q}, y = {k})")
        s = p.op("scale", (1, H, T, T), f"mul(x = {s}, y = fp32({1 / math.sqrt(dh)!r}))")
        s = p.op("prob", (1, H, T, T), f"softmax(axis = int32(-1), x = {s})")
        a = p.op("ctx", (1, H, T, dh), f"matmul(transpose_x = bool(false), transpose_y = bool(false), x = {s}, y = {v})")
        a = p.op("ctx", (1, T, H, dh), f"transpose(perm = {ints([0, 2, 1, 3])}, x = {a})")
        a = p.op("ctx", seq, f"reshape(shape = {ints([1, T, D])}, x = {a})")
        wo = p.weight("att_o", (D, D), 1 / math.sqrt(D))
        bo = p.weight("att_ob", (D,), 0.01)
        a = p.op("att", seq, f"linear(bias = {bo}, weight = {wo}, x = {a})")
        x = p.op("res", seq, f"add(x = {x}, y = {a})")
        block["att"] = (wq, bq, wk, bk, wv, bv, wo, bo)
        # Convolution module.
        n = norm(x)
        n = p.op("ct", (1, D, T), f"transpose(perm = {ints([0, 2, 1])}, x = {n})")
        w1 = p.weight("cv_pw1", (2 * D, D, 1), 1 / math.sqrt(D))
        b1 = p.weight("cv_pb1", (2 * D,), 0.01)
        g = p.op("cv", (1, 2 * D, T), f"conv(bias = {b1}, weight = {w1}, x = {n})")
        ga, gb = p.name("glu_a"), p.name("glu_b")
        p.lines.append(f"tensor<fp32, [1, {D}, {T}]> {ga}, tensor<fp32, [1, {D}, {T}]> {gb} = split(axis = int32(1), num_splits = int32(2), x = {g});")
        gs = p.op("glu", (1, D, T), f"sigmoid(x = {gb})")
        g = p.op("glu", (1, D, T), f"mul(x = {ga}, y = {gs})")
        wd = p.weight("cv_dw", (D, 1, KERNEL), 1 / math.sqrt(KERNEL))
        bd = p.weight("cv_db", (D,), 0.01)
        g = p.op("cv", (1, D, T), f'conv(bias = {bd}, groups = int32({D}), pad_type = string("same"), weight = {wd}, x = {g})')
        mean = p.weight("bn_mean", (D,), 0.1)
        var = p.weight("bn_var", (D,), 0.1, positive=True)
        g = p.op("bn", (1, D, T), f"batch_norm(epsilon = fp32(1e-5), mean = {mean}, variance = {var}, x = {g})")
        g = p.op("silu", (1, D, T), f"silu(x = {g})")
        w2 = p.weight("cv_pw2", (D, D, 1), 1 / math.sqrt(D))
        b2 = p.weight("cv_pb2", (D,), 0.01)
        g = p.op("cv", (1, D, T), f"conv(bias = {b2}, weight = {w2}, x = {g})")
        g = p.op("ct", seq, f"transpose(perm = {ints([0, 2, 1])}, x = {g})")
        x = p.op("res", seq, f"add(x = {x}, y = {g})")
        block["conv"] = (w1, b1, wd, bd, mean, var, w2, b2)
        # Feed-forward, half step, and the block's closing norm.
        n = norm(x)
        h, block["ff2"] = ffn(n)
        x = p.op("res", seq, f"add(x = {x}, y = {h})")
        x = norm(x)
        steps.append(("block", block))

    p.lines.append(f"tensor<fp32, [1, {T}, {D}]> encoded = identity(x = {x});")
    p.blobs.close()
    body = "\n".join("            " + l for l in p.lines)
    text = f"program(1.0)\n{{\n    func main<ios17>(tensor<fp32, [1, {MEL}, {frames}]> mel) {{\n{body}\n        }} -> (encoded);\n}}\n"
    with open(os.path.join(folder, "model.mil"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "coremldata.bin"), "wb") as f:
        f.write(b"\0" * 83)
    return p.weights, steps, T


def flops(blocks, frames):
    """Multiply-adds times two of the matrix products and convolutions."""
    total, t, c = 0, frames, MEL
    for k in range(3):
        t2 = conv_len(t)
        total += 2 * t2 * SUB * (c * 3 if k == 0 else 3 + SUB)
        t, c = t2, SUB
    T, D = t, WIDTH
    total += 2 * T * SUB * D
    per_block = 2 * T * (2 * 2 * D * FFN + 4 * D * D + 2 * D * D + D * KERNEL + D * D) + 2 * 2 * T * T * D
    return total + blocks * per_block, T


def torch_forward(torch, weights, steps, mel):
    F = torch.nn.functional
    W = {k: torch.from_numpy(v) for k, v in weights.items()}
    D, H = WIDTH, HEADS
    dh = D // H

    def ln(x):
        return F.layer_norm(x, (D,), eps=1e-5)

    def ffn(x, ws):
        w1, b1, w2, b2 = (W[n] for n in ws)
        return 0.5 * F.linear(F.silu(F.linear(x, w1, b1)), w2, b2)

    def run(x):
        for step in steps:
            kind = step[0]
            if kind == "conv":
                _, w, b, stride, pad, groups = step
                x = F.conv1d(x, W[w], W[b], stride=stride, padding=pad, groups=groups)
            elif kind == "relu":
                x = F.relu(x)
            elif kind == "transpose":
                x = x.transpose(1, 2)
            elif kind == "linear":
                x = F.linear(x, W[step[1]], W[step[2]])
            else:
                blk = step[1]
                x = x + ffn(ln(x), blk["ff1"])
                n = ln(x)
                wq, bq, wk, bk, wv, bv, wo, bo = (W[k] for k in blk["att"])
                T = n.shape[1]
                q, k, v = (F.linear(n, w, b).reshape(1, T, H, dh).transpose(1, 2) for w, b in ((wq, bq), (wk, bk), (wv, bv)))
                s = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), dim=-1)
                a = (s @ v).transpose(1, 2).reshape(1, T, D)
                x = x + F.linear(a, wo, bo)
                w1, b1, wd, bd, mean, var, w2, b2 = (W[k] for k in blk["conv"])
                g = F.conv1d(ln(x).transpose(1, 2), w1, b1)
                g = g[:, :D] * torch.sigmoid(g[:, D:])
                g = F.conv1d(g, wd, bd, padding=KERNEL // 2, groups=D)
                g = (g - mean[None, :, None]) / torch.sqrt(var[None, :, None] + 1e-5)
                g = F.conv1d(F.silu(g), w2, b2)
                x = x + g.transpose(1, 2)
                x = x + ffn(ln(x), blk["ff2"])
                x = ln(x)
        return x

    with torch.no_grad():
        return run(torch.from_numpy(mel))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--blocks", type=int, default=24)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mlrun", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin", "mlrun"))
    args = ap.parse_args()
    frames = int(args.seconds * 100)
    folder = os.path.join(args.out, "Conformer.mlmodelc")
    rng = np.random.default_rng(20261231)
    weights, steps, T = build(folder, args.blocks, frames, rng)
    params = sum(v.size for v in weights.values())
    print(f"{args.blocks} blocks, {params / 1e6:.1f} M parameters, {frames} mel frames -> {T} encoder frames")
    mel = rng.standard_normal((1, MEL, frames), dtype=np.float32)
    np.save(os.path.join(args.out, "mel.npy"), mel)
    try:
        from conformer_onnx import write_onnx
    except ImportError:
        print("python3-onnx is not installed: no ONNX file")
    else:
        write_onnx(os.path.join(args.out, "conformer.onnx"), weights, steps, frames, MEL, WIDTH, HEADS, KERNEL)
        print("wrote conformer.onnx with its weights in conformer.onnx.data")
    gflop = flops(args.blocks, frames)[0] / 1e9
    with open(os.path.join(args.out, "call.txt"), "w") as f:
        f.write(f"{gflop} {args.seconds}\n")
    print(f"{gflop:.1f} GFLOP per call")
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(args.threads))
    outdir = os.path.join(args.out, "out")
    subprocess.run([args.mlrun, folder, "--input", "mel=" + os.path.join(args.out, "mel.npy"), "--output-dir", outdir], check=True, env=env)
    ours = np.load(os.path.join(outdir, "encoded.npy"))
    try:
        import torch
    except ImportError:
        print("PyTorch is not installed: no reference run")
        return
    torch.set_num_threads(args.threads)
    ref = torch_forward(torch, weights, steps, mel).numpy()
    err = float(np.max(np.abs(ours - ref)))
    print(f"agreement: max |ours - torch| = {err:.3g} (outputs are layer-normalised, so O(1))")
    if not err < 1e-2:
        sys.exit("outputs disagree")
    torch_forward(torch, weights, steps, mel)
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        torch_forward(torch, weights, steps, mel)
        times.append(time.perf_counter() - start)
    best = min(times)
    print(f"pytorch {torch.__version__}, {args.threads} threads: {best * 1000:.0f} ms per call (best of {args.runs}), "
          f"{args.seconds / best:.1f}x real time, {gflop / best:.0f} GFLOP/s")


if __name__ == "__main__":
    main()
