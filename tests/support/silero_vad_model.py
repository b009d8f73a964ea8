#!/usr/bin/python3
"""The trained Silero voice-activity network (v5, ONNX) as a compiled model
folder of the engine's voice-activity interface.

  silero_vad_model.py NETWORK.onnx OUT.mlmodelc

reads the 16 kHz branch of the network and writes OUT.mlmodelc (model.mil,
weights/weight.bin with the weights in fp32, metadata.json, coremldata.bin).

The network scores one 512-sample window (32 ms) at a time from the 64
samples before it and that window, carrying an LSTM state of 128 hidden and
128 cell values. The folder's one call takes

  audio_input [1, 4160]   64 samples of context, then 4096 samples
  hidden_state [1, 128]   cell_state [1, 128]

and runs the network over the eight windows of the 4096 samples in order:
window k is audio_input[512 k : 512 k + 576], so each window's context is the
64 samples before it, and the state is carried from window to window. It
returns

  vad_output [1, 1]        the chunk's speech probability
  new_hidden_state [1, 128], new_cell_state [1, 128]   the state after the
                           eighth window

The chunk's probability is the LARGEST of its eight window probabilities:
a chunk holds speech when any 32 ms of it does, so speech that begins or
ends inside a chunk marks that chunk (the mean would leave a chunk that is
half speech below the detector's 0.85). One rule for every chunk; the tests'
reference applies the same one.

Per window, as the network computes it: the 576 samples reflect-padded by 64
at the end, a 256-point STFT (hop 128, four frames) as a convolution with the
network's basis, the magnitude of its 129 bins, four convolutions with ReLU
(strides 1, 2, 2, 1: 129 -> 128 -> 64 -> 64 -> 128 channels, one frame left),
the LSTM cell, ReLU, a 1x1 convolution to one value and a sigmoid. The eight
windows' front ends run as one batch; only the LSTM is sequential.
"""
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
CHUNK, CONTEXT, WINDOW, WINDOWS = 4096, 64, 512, 8
HIDDEN = 128


class NetworkError(Exception):
    pass


def sixteen_khz_branch(model):
    """The subgraph the network runs when sr == 16000: the top-level If
    whose condition compares sr with the constant 16000."""
    nodes = model.graph.node
    constants = {n.output[0]: numpy_helper.to_array(n.attribute[0].t) for n in nodes if n.op_type == "Constant"}
    equal = next((n for n in nodes if n.op_type == "Equal" and "sr" in n.input), None)
    branch = next((n for n in nodes if n.op_type == "If"), None)
    if equal is None or branch is None:
        raise NetworkError("no sample-rate switch in the graph")
    other = [i for i in equal.input if i != "sr"][0]
    rate = int(constants[other])
    name = "then_branch" if rate == SAMPLE_RATE else "else_branch"
    return next(a.g for a in branch.attribute if a.name == name)


def weights(graph):
    """Constants of the branch by their PyTorch name (the part after the
    exporter's inlining prefix)."""
    found = {}
    for n in graph.node:
        if n.op_type == "Constant" and "__" in n.output[0]:
            key = n.output[0].rsplit("__", 1)[1]
            found[key] = numpy_helper.to_array(n.attribute[0].t).astype(np.float32)
    return found


def check_structure(graph, w):
    """The shapes and strides this conversion assumes, read from the graph."""
    expected = {
        "stft.forward_basis_buffer": (258, 1, 256),
        "encoder.0.reparam_conv.weight": (128, 129, 3),
        "encoder.1.reparam_conv.weight": (64, 128, 3),
        "encoder.2.reparam_conv.weight": (64, 64, 3),
        "encoder.3.reparam_conv.weight": (128, 64, 3),
        "decoder.rnn.weight_ih": (4 * HIDDEN, HIDDEN),
        "decoder.rnn.weight_hh": (4 * HIDDEN, HIDDEN),
        "decoder.rnn.bias_ih": (4 * HIDDEN,),
        "decoder.rnn.bias_hh": (4 * HIDDEN,),
        "decoder.decoder.2.weight": (1, HIDDEN, 1),
        "decoder.decoder.2.bias": (1,),
    }
    for name, shape in expected.items():
        if name not in w:
            raise NetworkError(f"missing weight {name}")
        if w[name].shape != shape:
            raise NetworkError(f"{name} is {w[name].shape}, expected {shape}")
    convs = [n for n in graph.node if n.op_type == "Conv"]
    strides = [next(onnx.helper.get_attribute_value(a) for a in n.attribute if a.name == "strides") for n in convs]
    if strides[:5] != [[128], [1], [2], [2], [1]]:
        raise NetworkError(f"unexpected convolution strides {strides}")
    pads = [n for n in graph.node if n.op_type == "Pad"]
    modes = [onnx.helper.get_attribute_value(a) for n in pads for a in n.attribute if a.name == "mode"]
    if modes != [b"reflect"]:
        raise NetworkError(f"unexpected padding {modes}")


class Blobs:
    """The MIL blob storage file: a 64-byte header, then one 64-byte record
    and the data per blob, each record 64-byte aligned; fp32 (code 2)."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.write(b"\0" * 64)
        self.count = 0

    def add(self, array):
        data = np.ascontiguousarray(array, dtype="<f4").tobytes()
        offset = self.file.tell()
        self.file.write(struct.pack("<IIQQQ", 0xDEADBEEF, 2, len(data), offset + 64, 0) + b"\0" * 32)
        self.file.write(data)
        self.file.write(b"\0" * ((-self.file.tell()) % 64))
        self.count += 1
        return offset

    def close(self):
        self.file.seek(0)
        self.file.write(struct.pack("<II", self.count, 2))
        self.file.close()


def dims(shape):
    return ", ".join(str(d) for d in shape)


def ints(values):
    return f"tensor<int32, [{len(values)}]>([{', '.join(str(v) for v in values)}])"


def lstm_gates(matrix):
    """PyTorch stores the gates input, forget, cell, output; the executor's
    lstm takes input, forget, output, cell."""
    i, f, g, o = np.split(matrix, 4, axis=0)
    return np.concatenate([i, f, o, g], axis=0)


def program(blobs, w):
    lines = []

    def const(name, value):
        offset = blobs.add(value)
        t = f"tensor<fp32, [{dims(value.shape)}]>"
        lines.append(f'{t} {name} = const()[val = {t}(BLOBFILE(path = string("@model_path/weights/weight.bin"), '
                     f"offset = uint64({offset})))];")
        return name

    def op(name, shape, text):
        lines.append(f"tensor<fp32, [{dims(shape)}]> {name} = {text};")
        return name

    span = CONTEXT + WINDOW
    x = op("windows", (1, WINDOWS, span), f"sliding_windows(axis = int32(1), size = int32({span}), stride = int32({WINDOW}), x = audio_input)")
    x = op("frames", (WINDOWS, span), f"reshape(shape = {ints([WINDOWS, span])}, x = {x})")
    x = op("padded", (WINDOWS, span + CONTEXT), f'pad(mode = string("reflect"), pad = {ints([0, 0, 0, CONTEXT])}, x = {x})')
    x = op("signal", (WINDOWS, 1, span + CONTEXT), f"expand_dims(axes = {ints([1])}, x = {x})")
    basis = const("stft_basis", w["stft.forward_basis_buffer"])
    frames = (span + CONTEXT - 256) // 128 + 1
    x = op("stft", (WINDOWS, 258, frames), f'conv(pad_type = string("valid"), strides = {ints([128])}, weight = {basis}, x = {x})')
    re = op("stft_re", (WINDOWS, 129, frames), f"slice_by_index(begin = {ints([0, 0, 0])}, end = {ints([WINDOWS, 129, frames])}, x = {x})")
    im = op("stft_im", (WINDOWS, 129, frames), f"slice_by_index(begin = {ints([0, 129, 0])}, end = {ints([WINDOWS, 258, frames])}, x = {x})")
    re2 = op("stft_re2", (WINDOWS, 129, frames), f"mul(x = {re}, y = {re})")
    im2 = op("stft_im2", (WINDOWS, 129, frames), f"mul(x = {im}, y = {im})")
    x = op("power", (WINDOWS, 129, frames), f"add(x = {re2}, y = {im2})")
    x = op("magnitude", (WINDOWS, 129, frames), f"sqrt(x = {x})")
    t = frames
    for k, stride in enumerate([1, 2, 2, 1]):
        weight = const(f"encoder{k}_weight", w[f"encoder.{k}.reparam_conv.weight"])
        bias = const(f"encoder{k}_bias", w[f"encoder.{k}.reparam_conv.bias"])
        t = (t + 2 - 3) // stride + 1
        channels = w[f"encoder.{k}.reparam_conv.weight"].shape[0]
        x = op(f"encoder{k}", (WINDOWS, channels, t),
               f'conv(bias = {bias}, pad = {ints([1, 1])}, pad_type = string("custom"), strides = {ints([stride])}, weight = {weight}, x = {x})')
        x = op(f"encoder{k}_relu", (WINDOWS, channels, t), f"relu(x = {x})")
    if t != 1:
        raise NetworkError(f"the encoder leaves {t} frames, expected 1")
    x = op("features", (WINDOWS, 1, HIDDEN), f"reshape(shape = {ints([WINDOWS, 1, HIDDEN])}, x = {x})")
    wih = const("lstm_weight_ih", lstm_gates(w["decoder.rnn.weight_ih"]))
    whh = const("lstm_weight_hh", lstm_gates(w["decoder.rnn.weight_hh"]))
    bias = const("lstm_bias", lstm_gates(w["decoder.rnn.bias_ih"] + w["decoder.rnn.bias_hh"]))
    lines.append(f"tensor<fp32, [{WINDOWS}, 1, {HIDDEN}]> lstm_sequence, tensor<fp32, [1, {HIDDEN}]> lstm_h, "
                 f"tensor<fp32, [1, {HIDDEN}]> lstm_c = lstm(activation = string(\"tanh\"), bias = {bias}, "
                 f"cell_activation = string(\"tanh\"), direction = string(\"forward\"), initial_c = cell_state, "
                 f"initial_h = hidden_state, output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), "
                 f"weight_hh = {whh}, weight_ih = {wih}, x = features);")
    x = op("decoder_in", (WINDOWS, HIDDEN), f"reshape(shape = {ints([WINDOWS, HIDDEN])}, x = lstm_sequence)")
    x = op("decoder_relu", (WINDOWS, HIDDEN), f"relu(x = {x})")
    dw = const("decoder_weight", w["decoder.decoder.2.weight"].reshape(1, HIDDEN))
    db = const("decoder_bias", w["decoder.decoder.2.bias"])
    x = op("decoder_logit", (WINDOWS, 1), f"linear(bias = {db}, weight = {dw}, x = {x})")
    x = op("window_probabilities", (WINDOWS, 1), f"sigmoid(x = {x})")
    op("vad_output", (1, 1), f"reduce_max(axes = {ints([0])}, keep_dims = bool(true), x = {x})")
    op("new_hidden_state", (1, HIDDEN), "identity(x = lstm_h)")
    op("new_cell_state", (1, HIDDEN), "identity(x = lstm_c)")

    body = "\n".join("            " + l for l in lines)
    inputs = (f"tensor<fp32, [1, {CONTEXT + CHUNK}]> audio_input, tensor<fp32, [1, {HIDDEN}]> hidden_state, "
              f"tensor<fp32, [1, {HIDDEN}]> cell_state")
    return (f"program(1.0)\n{{\n    func main<ios17>({inputs}) {{\n{body}\n"
            f"        }} -> (vad_output, new_hidden_state, new_cell_state);\n}}\n")


def convert(onnx_path, folder):
    try:
        model = onnx.load(onnx_path)
    except Exception as e:  # protobuf's DecodeError and the like: not an ONNX file
        raise NetworkError(f"{onnx_path} is not an ONNX model: {e}") from e
    graph = sixteen_khz_branch(model)
    w = weights(graph)
    check_structure(graph, w)
    os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
    blobs = Blobs(os.path.join(folder, "weights", "weight.bin"))
    text = program(blobs, w)
    blobs.close()
    with open(os.path.join(folder, "model.mil"), "w") as f:
        f.write(text)
    metadata = [{
        "shortDescription": "Silero voice activity v5, eight 512-sample windows per 4096-sample chunk, "
                            "chunk probability = the largest window probability",
        "userDefinedMetadata": {"chunk_rule": "max", "windows": str(WINDOWS)},
    }]
    with open(os.path.join(folder, "metadata.json"), "w") as f:
        json.dump(metadata, f, indent=2)
    with open(os.path.join(folder, "coremldata.bin"), "wb") as f:
        f.write(b"\0" * 83)


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        convert(argv[1], argv[2])
    except (NetworkError, OSError) as e:
        print(f"silero_vad_model: {e}", file=sys.stderr)
        return 1
    except (KeyError, IndexError, StopIteration) as e:  # a graph of another shape
        print(f"silero_vad_model: {argv[1]} is not the Silero v5 network ({e!r})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
