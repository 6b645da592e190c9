#!/usr/bin/python3
"""The converter on tiny generated TF.js graphs: what OpenCV's DNN computes from the ONNX file
must match a numpy reference with TF's semantics (SAME padding on odd sizes, NHWC, fp16 and
uint8-quantised weights, asymmetric bilinear resizing)."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER = os.path.join(HERE, "..", "convert", "tfjs_to_onnx.py")
sys.path.insert(0, os.path.dirname(CONVERTER))
import tfjs_to_onnx  # noqa: E402


# --- a small TF.js graph writer -------------------------------------------------------------

def _s(text):
    return {"s": base64.b64encode(text.encode()).decode()}


def _ints(values):
    return {"list": {"i": [str(v) for v in values]}}


class Graph:
    def __init__(self, input_shape):
        self.nodes = [{"name": "x", "op": "Placeholder",
                       "attr": {"dtype": {"type": "DT_FLOAT"},
                                "shape": {"shape": {"dim": [{"size": str(d)} for d in input_shape]}}}}]
        self.weights = []  # (manifest entry, bytes)
        self.values = {}   # what the weights are once read back, in float64

    def const(self, name, array, quantization=None):
        array = np.asarray(array)
        entry = {"name": name, "shape": list(array.shape),
                 "dtype": "int32" if array.dtype.kind in "iu" else "float32"}
        if quantization == "float16":
            entry["quantization"] = {"dtype": "float16", "original_dtype": "float32"}
            data = array.astype(np.float16).tobytes()
            self.values[name] = array.astype(np.float16).astype(np.float64)
        elif quantization == "uint8":
            lo, hi = float(array.min()), float(array.max())
            scale = (hi - lo) / 255 or 1.0
            q = np.round((array - lo) / scale).astype(np.uint8)
            entry["quantization"] = {"dtype": "uint8", "scale": scale, "min": lo, "original_dtype": "float32"}
            data = q.tobytes()
            self.values[name] = (q.astype(np.float32) * np.float32(scale) + np.float32(lo)).astype(np.float64)
        else:
            data = array.astype(np.int32 if entry["dtype"] == "int32" else np.float32).tobytes()
            self.values[name] = array.astype(np.float32).astype(np.float64)
        self.nodes.append({"name": name, "op": "Const", "attr": {}})
        self.weights.append((entry, data))
        return name

    def op(self, name, op, inputs, **attr):
        self.nodes.append({"name": name, "op": op, "input": list(inputs), "attr": attr})
        return name

    def write(self, folder, shards=2):
        blob = b"".join(d for _, d in self.weights)
        cut = len(blob) // shards
        paths = []
        for i in range(shards):
            part = blob[i * cut:(i + 1) * cut if i < shards - 1 else len(blob)]
            paths.append(f"group1-shard{i + 1}of{shards}.bin")
            with open(os.path.join(folder, paths[-1]), "wb") as f:
                f.write(part)
        model = {"format": "graph-model", "generatedBy": "test", "convertedBy": "test",
                 "modelTopology": {"node": self.nodes, "library": {}, "versions": {}},
                 "weightsManifest": [{"paths": paths, "weights": [e for e, _ in self.weights]}]}
        path = os.path.join(folder, "model.json")
        with open(path, "w") as f:
            json.dump(model, f)
        return path


def conv_attrs(strides, padding, fused=None):
    a = {"strides": _ints([1, strides, strides, 1]), "padding": _s(padding),
         "dilations": _ints([1, 1, 1, 1]), "data_format": _s("NHWC")}
    if fused is not None:
        a["fused_ops"] = {"list": {"s": [base64.b64encode(f.encode()).decode() for f in fused]}}
    return a


# --- numpy references with TF's semantics ---------------------------------------------------

def ref_same(size, k, stride):
    """TF: the output has ceil(size / stride) cells; the padding it needs is split with the
    extra pixel at the end."""
    total = max((-(-size // stride) - 1) * stride + k - size, 0)
    return total // 2, total - total // 2


def ref_pad_same(x, k, stride):
    _, h, w, _ = x.shape
    return np.pad(x, ((0, 0), ref_same(h, k[0], stride), ref_same(w, k[1], stride), (0, 0)))


def ref_conv(x, kernel, stride, padding):
    kh, kw, _, co = kernel.shape
    if padding == "SAME":
        x = ref_pad_same(x, (kh, kw), stride)
    _, h, w, _ = x.shape
    oh, ow = (h - kh) // stride + 1, (w - kw) // stride + 1
    out = np.zeros((1, oh, ow, co), np.float64)
    for i in range(oh):
        for j in range(ow):
            patch = x[0, i * stride:i * stride + kh, j * stride:j * stride + kw, :]
            out[0, i, j] = np.tensordot(patch, kernel, axes=([0, 1, 2], [0, 1, 2]))
    return out


def ref_depthwise(x, kernel, stride, padding):
    kh, kw, c, m = kernel.shape
    if padding == "SAME":
        x = ref_pad_same(x, (kh, kw), stride)
    _, h, w, _ = x.shape
    oh, ow = (h - kh) // stride + 1, (w - kw) // stride + 1
    out = np.zeros((1, oh, ow, c * m), np.float64)
    for i in range(oh):
        for j in range(ow):
            patch = x[0, i * stride:i * stride + kh, j * stride:j * stride + kw, :]
            out[0, i, j] = np.einsum("hwc,hwcm->cm", patch, kernel).reshape(-1)
    return out


def ref_maxpool_same(x, k, stride):
    _, h, w, c = x.shape
    (t, _), (l, _) = ref_same(h, k, stride), ref_same(w, k, stride)
    oh, ow = -(-h // stride), -(-w // stride)
    out = np.zeros((1, oh, ow, c))
    for i in range(oh):
        for j in range(ow):
            y0, x0 = i * stride - t, j * stride - l
            win = x[0, max(y0, 0):min(y0 + k, h), max(x0, 0):min(x0 + k, w), :]  # padding never wins
            out[0, i, j] = win.max(axis=(0, 1))
    return out


def ref_resize_bilinear(x, oh, ow):
    """TF's ResizeBilinear with align_corners=False, half_pixel_centers=False."""
    _, h, w, c = x.shape
    out = np.zeros((1, oh, ow, c))
    for i in range(oh):
        sy = i * h / oh
        y0 = int(np.floor(sy)); y1 = min(y0 + 1, h - 1); fy = sy - y0
        for j in range(ow):
            sx = j * w / ow
            x0 = int(np.floor(sx)); x1 = min(x0 + 1, w - 1); fx = sx - x0
            top = x[0, y0, x0] * (1 - fx) + x[0, y0, x1] * fx
            bottom = x[0, y1, x0] * (1 - fx) + x[0, y1, x1] * fx
            out[0, i, j] = top * (1 - fy) + bottom * fy
    return out


def run_onnx(path, x_nhwc, outputs):
    net = cv2.dnn.readNetFromONNX(path)
    net.setInput(np.ascontiguousarray(x_nhwc.transpose(0, 3, 1, 2)).astype(np.float32))
    return dict(zip(outputs, net.forward(outputs)))


def nchw(a):
    return a.transpose(0, 3, 1, 2)


class SamePads(unittest.TestCase):
    def test_table(self):
        cases = [
            # size, kernel, stride -> (before, after)
            (7, 3, 2, (1, 1)),
            (8, 3, 2, (0, 1)),   # the odd pixel goes after
            (9, 3, 1, (1, 1)),
            (5, 2, 2, (0, 1)),
            (4, 2, 2, (0, 0)),
            (5, 1, 1, (0, 0)),
            (6, 5, 2, (1, 2)),
        ]
        for size, k, s, expected in cases:
            with self.subTest(size=size, k=k, s=s):
                self.assertEqual(tfjs_to_onnx.same_pads(size, k, s, 1), expected)


class Conversion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.rng = np.random.default_rng(7)

    def tearDown(self):
        self.tmp.cleanup()

    def convert(self, graph, args, shards=2):
        model = graph.write(self.dir, shards)
        out = os.path.join(self.dir, "model.onnx")
        done = subprocess.run([sys.executable, CONVERTER, model, out] + args, capture_output=True, text=True)
        return done, out

    def rand(self, *shape):
        return self.rng.standard_normal(shape).astype(np.float32)

    def test_conv_same_padding_on_odd_sizes(self):
        # One strided 4×3 convolution on a 7×9 image, fp16 weights as TF.js stores them: the
        # rows need one pixel of padding before and two after, the columns one on each side.
        g = Graph([1, 7, 9, 3])
        kernel = self.rand(4, 3, 3, 4)
        bias = self.rand(4)
        g.const("k", kernel, "float16")
        g.const("b", bias, "float16")
        g.op("conv", "_FusedConv2D", ["x", "k", "b"], **conv_attrs(2, "SAME", ["BiasAdd", "Relu6"]))
        done, path = self.convert(g, ["--output", "y=conv"])
        self.assertEqual(done.returncode, 0, done.stderr)

        x = self.rng.uniform(0, 2, (1, 7, 9, 3)).astype(np.float32)
        k16 = kernel.astype(np.float16).astype(np.float64)
        b16 = bias.astype(np.float16).astype(np.float64)
        expected = np.clip(ref_conv(x, k16, 2, "SAME") + b16, 0, 6)
        got = run_onnx(path, x, ["y"])["y"]
        self.assertEqual(got.shape, (1, 4, 4, 5))
        np.testing.assert_allclose(got, nchw(expected), atol=1e-4)

    def small_network(self, sixth=1 / 6):
        """Every operation the two real models use, with SAME padding that is odd on one side."""
        g = Graph([1, 11, 11, 3])
        g.const("k1", self.rand(3, 3, 3, 8), "uint8")
        g.const("b1", self.rand(8), "float16")
        g.op("c1", "_FusedConv2D", ["x", "k1", "b1"], **conv_attrs(2, "SAME", ["BiasAdd", "Relu"]))
        g.const("dw", self.rand(4, 4, 8, 1))
        g.const("dwb", self.rand(8))
        g.op("d1", "FusedDepthwiseConv2dNative", ["c1", "dw", "dwb"], **conv_attrs(1, "SAME", ["BiasAdd"]))
        # hard swish: x * relu6(x + 3) * (1/6), scalar constants on either side
        g.const("three", np.float32(3.0))
        g.const("sixth", np.float32(sixth))
        g.op("hs_add", "Add", ["d1", "three"])
        g.op("hs_relu6", "Relu6", ["hs_add"])
        g.op("hs_mul", "Mul", ["sixth", "d1"])
        g.op("hs", "Mul", ["hs_mul", "hs_relu6"])
        # squeeze and excite: the spatial mean, a 1×1 convolution, a sigmoid, a broadcast product
        g.const("axes", np.array([1, 2], np.int32))
        g.op("mean", "Mean", ["hs", "axes"], keep_dims={"b": True})
        g.const("k_se", self.rand(1, 1, 8, 8))
        g.op("se", "Conv2D", ["mean", "k_se"], **conv_attrs(1, "SAME"))
        g.op("se_sig", "Sigmoid", ["se"])
        g.op("scaled", "Mul", ["se_sig", "hs"])
        g.const("chan", self.rand(8))
        g.op("biased", "AddV2", ["scaled", "chan"])
        g.op("pool", "MaxPool", ["biased"], ksize=_ints([1, 2, 2, 1]), strides=_ints([1, 2, 2, 1]),
             padding=_s("SAME"))
        g.const("size", np.array([6, 6], np.int32))  # frozen for the 11 × 11 input
        g.op("up", "ResizeBilinear", ["pool", "size"], align_corners={"b": False},
             half_pixel_centers={"b": False})
        g.const("axis", np.int32(3))
        g.op("cat", "ConcatV2", ["up", "biased", "axis"], N={"i": "2"})
        g.op("r", "Relu", ["cat"])
        g.const("pads", np.array([[0, 0], [0, 0], [0, 0], [0, 4]], np.int32))
        g.op("padded", "Pad", ["r", "pads"])
        g.const("shape", np.array([1, -1, 4], np.int32))
        g.op("flat", "Reshape", ["padded", "shape"])
        g.op("out", "Identity", ["flat"])
        # Post-processing the converter must leave out: nothing requested depends on it.
        g.const("k_top", np.int32(5))
        g.op("top", "TopKV2", ["flat", "k_top"])
        return g

    @staticmethod
    def reference(g, x):
        W = g.values
        c1 = np.maximum(ref_conv(x, W["k1"], 2, "SAME") + W["b1"], 0)
        d1 = ref_depthwise(c1, W["dw"], 1, "SAME") + W["dwb"]
        hs = W["sixth"] * d1 * np.clip(d1 + 3, 0, 6)
        se = 1 / (1 + np.exp(-ref_conv(hs.mean(axis=(1, 2), keepdims=True), W["k_se"], 1, "SAME")))
        biased = se * hs + W["chan"]
        pool = ref_maxpool_same(biased, 2, 2)
        up = ref_resize_bilinear(pool, pool.shape[1] * 2, pool.shape[2] * 2)
        r = np.maximum(np.concatenate([up, biased], axis=3), 0)
        padded = np.pad(r, ((0, 0), (0, 0), (0, 0), (0, 4)))
        return {"flat": padded.reshape(1, -1, 4), "map": r, "pooled": hs.mean(axis=(1, 2)).reshape(1, -1, 1, 1)}

    def test_a_small_network_of_every_supported_operation(self):
        g = self.small_network()
        outputs = ["--output", "flat=out", "--output", "map=r", "--pooled-output", "pooled=hs"]
        for size in (None, (23, 19)):
            with self.subTest(size=size):
                args = outputs + (["--input-size", f"{size[0]}x{size[1]}"] if size else [])
                done, path = self.convert(g, args, shards=3)
                self.assertEqual(done.returncode, 0, done.stderr)
                h, w = size or (11, 11)
                x = self.rng.uniform(0, 1, (1, h, w, 3)).astype(np.float32)
                expected = self.reference(g, x)
                got = run_onnx(path, x, list(expected))
                np.testing.assert_allclose(got["flat"], expected["flat"], atol=1e-4)
                np.testing.assert_allclose(got["map"], nchw(expected["map"]), atol=1e-4)
                np.testing.assert_allclose(got["pooled"], expected["pooled"], atol=1e-4)

    def test_hard_swish_becomes_one_node_only_when_it_is_one(self):
        for sixth, rewritten in ((1 / 6, True), (0.2, False)):
            with self.subTest(sixth=sixth):
                g = self.small_network(sixth)
                done, path = self.convert(g, ["--output", "map=r"])
                self.assertEqual(done.returncode, 0, done.stderr)
                ops = [n.op_type for n in onnx.load(path).graph.node]
                self.assertEqual(ops.count("HardSwish"), 1 if rewritten else 0)
                # The rewritten pattern's inner nodes are not left behind for OpenCV to run.
                self.assertEqual(ops.count("Clip"), 0 if rewritten else 1)
                x = self.rng.uniform(0, 1, (1, 11, 11, 3)).astype(np.float32)
                got = run_onnx(path, x, ["map"])["map"]
                np.testing.assert_allclose(got, nchw(self.reference(g, x)["map"]), atol=1e-4)

    def test_failures_are_named(self):
        g = Graph([1, 5, 5, 3])
        g.op("odd", "Cumsum", ["x"])
        done, _ = self.convert(g, ["--output", "y=odd"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("Cumsum", done.stderr)

        g = Graph([1, 5, 5, 3])
        g.const("k", self.rand(3, 3, 3, 2))
        g.op("c", "Conv2D", ["x", "k"], **conv_attrs(1, "SAME"))
        model = g.write(self.dir, shards=2)
        os.remove(os.path.join(self.dir, "group1-shard2of2.bin"))
        done = subprocess.run([sys.executable, CONVERTER, model, os.path.join(self.dir, "o.onnx"), "--output", "y=c"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("group1-shard2of2.bin", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "o.onnx")))

        done, _ = self.convert(Graph([1, 5, 5, 3]), ["--output", "y=nothing"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("nothing", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
