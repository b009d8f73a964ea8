"""The conformer description of make_conformer.py as an ONNX file for ONNX
Runtime: the same layer list and the same weights (widened from fp16 to
fp32, like PyTorch's), written as the exporters write them (a linear layer
is MatMul by the transposed weight, then Add; SiLU is x * Sigmoid(x)), with
the 2.4 GB of weights in one external data file beside the model."""
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # the first with LayerNormalization


class Graph:
    def __init__(self, weights):
        self.weights = weights
        self.nodes = []
        self.inits = {}
        self.n = 0

    def const(self, name, value):
        if name not in self.inits:
            self.inits[name] = numpy_helper.from_array(np.ascontiguousarray(value), name)
        return name

    def w(self, name, transposed=False):
        value = self.weights[name]
        return self.const(name + "_t" if transposed else name, value.T if transposed else value)

    def op(self, kind, inputs, outputs=1, **attrs):
        self.n += 1
        names = [f"{kind.lower()}_{self.n}_{k}" for k in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, names, **attrs))
        return names[0] if outputs == 1 else names


def write_onnx(path, weights, steps, frames, mel_bins, width, heads, kernel):
    g = Graph(weights)
    D, H = width, heads
    dh = D // H
    ones = g.const("ones", np.ones(D, np.float32))
    zeros = g.const("zeros", np.zeros(D, np.float32))
    half = g.const("half", np.array(0.5, np.float32))
    scale = g.const("scale", np.array(1 / math.sqrt(dh), np.float32))
    heads_shape = g.const("heads_shape", np.array([1, -1, H, dh], np.int64))
    seq_shape = g.const("seq_shape", np.array([1, -1, D], np.int64))
    halves = g.const("halves", np.array([D, D], np.int64))

    def linear(x, w, b):
        return g.op("Add", [g.op("MatMul", [x, g.w(w, transposed=True)]), g.w(b)])

    def silu(x):
        return g.op("Mul", [x, g.op("Sigmoid", [x])])

    def ln(x):
        return g.op("LayerNormalization", [x, ones, zeros], axis=-1, epsilon=1e-5)

    def ffn(x, ws):
        w1, b1, w2, b2 = ws
        return g.op("Mul", [linear(silu(linear(x, w1, b1)), w2, b2), half])

    def conv(x, w, b, stride=1, pad=0, groups=1):
        k = weights[w].shape[-1]
        return g.op("Conv", [x, g.w(w), g.w(b)], kernel_shape=[k], strides=[stride], pads=[pad, pad], group=groups)

    x = "mel"
    for step in steps:
        kind = step[0]
        if kind == "conv":
            _, w, b, stride, pad, groups = step
            x = conv(x, w, b, stride, pad, groups)
        elif kind == "relu":
            x = g.op("Relu", [x])
        elif kind == "transpose":
            x = g.op("Transpose", [x], perm=[0, 2, 1])
        elif kind == "linear":
            x = linear(x, step[1], step[2])
        else:
            blk = step[1]
            x = g.op("Add", [x, ffn(ln(x), blk["ff1"])])
            n = ln(x)
            wq, bq, wk, bk, wv, bv, wo, bo = blk["att"]
            q, k, v = (g.op("Reshape", [linear(n, w, b), heads_shape]) for w, b in ((wq, bq), (wk, bk), (wv, bv)))
            q = g.op("Transpose", [q], perm=[0, 2, 1, 3])
            k = g.op("Transpose", [k], perm=[0, 2, 3, 1])
            v = g.op("Transpose", [v], perm=[0, 2, 1, 3])
            s = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, k]), scale])], axis=-1)
            a = g.op("Transpose", [g.op("MatMul", [s, v])], perm=[0, 2, 1, 3])
            x = g.op("Add", [x, linear(g.op("Reshape", [a, seq_shape]), wo, bo)])
            w1, b1, wd, bd, mean, var, w2, b2 = blk["conv"]
            c = conv(g.op("Transpose", [ln(x)], perm=[0, 2, 1]), w1, b1)
            ga, gb = g.op("Split", [c, halves], outputs=2, axis=1)
            c = conv(g.op("Mul", [ga, g.op("Sigmoid", [gb])]), wd, bd, pad=kernel // 2, groups=D)
            c = g.op("BatchNormalization", [c, ones, zeros, g.w(mean), g.w(var)], epsilon=1e-5)
            c = conv(silu(c), w2, b2)
            x = g.op("Add", [x, g.op("Transpose", [c], perm=[0, 2, 1])])
            x = g.op("Add", [x, ffn(ln(x), blk["ff2"])])
            x = ln(x)
    g.nodes.append(helper.make_node("Identity", [x], ["encoded"]))

    graph = helper.make_graph(
        g.nodes, "conformer",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, mel_bins, frames])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, None, D])],
        list(g.inits.values()))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="make_conformer")
    data = os.path.basename(path) + ".data"
    if os.path.exists(path + ".data"):
        os.remove(path + ".data")  # the converter appends to an existing file
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location=data, size_threshold=1024)
    onnx.checker.check_model(path)  # by path: the model is over protobuf's 2 GB limit
