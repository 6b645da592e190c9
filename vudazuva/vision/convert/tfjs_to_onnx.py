#!/usr/bin/python3
"""Turns a TF.js graph model (model.json + weight shards) into an ONNX file that OpenCV 4.6's
DNN importer reads.

Only the part of the graph that the requested outputs depend on is converted, so a model's
own post-processing (TopK, Gather, ...) falls away by naming the tensors before it.

What OpenCV 4.6 needs, and so what this writes:
  - NCHW activations: TF's NHWC tensors are kept transposed; layout-sensitive ops (Reshape)
    get an explicit Transpose back to NHWC first.
  - static shapes everywhere, so TF's "SAME" padding becomes explicit, possibly asymmetric pads;
  - Clip in its attribute form (min/max as attributes), which the checker of opset 11 rejects,
    so the result is deliberately not run through onnx.checker;
  - Resize in the opset-11 form with constant scales and "asymmetric" coordinates, which is
    TF's ResizeBilinear with align_corners and half_pixel_centers both false;
  - hard swish as one HardSwish node (an opset-14 operation that OpenCV 4.6 reads and fuses).
    TF.js stores its 1/6 in half precision; HardSwish uses the exact 1/6 that was rounded.

Usage:
  tfjs_to_onnx.py MODEL.json OUT.onnx [--input-size HxW]
                  --output ALIAS=TENSOR ... [--pooled-output ALIAS=TENSOR ...]
A pooled output is the tensor averaged over its two spatial axes.
"""

import argparse
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11


class ConversionError(Exception):
    pass


def _dtype_of(name):
    table = {
        "float32": np.float32,
        "int32": np.int32,
        "bool": np.bool_,
        "float16": np.float16,
        "uint8": np.uint8,
        "uint16": np.uint16,
    }
    if name not in table:
        raise ConversionError(f"weights of type {name} are not supported")
    return table[name]


def load_weights(model, folder):
    """Reads every weight of the manifest: shards are one byte stream in manifest order."""
    weights = {}
    for group in model["weightsManifest"]:
        stream = b"".join(_read(os.path.join(folder, p)) for p in group["paths"])
        offset = 0
        for entry in group["weights"]:
            shape = [int(d) for d in entry["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            stored = _dtype_of(quant["dtype"] if quant else entry["dtype"])
            size = count * np.dtype(stored).itemsize
            if offset + size > len(stream):
                raise ConversionError(f"weight shards end before {entry['name']}")
            raw = np.frombuffer(stream, dtype=stored, count=count, offset=offset)
            offset += size
            if quant and quant["dtype"] in ("uint8", "uint16"):
                # Affine quantisation: value = q * scale + min.
                values = raw.astype(np.float32) * np.float32(quant["scale"]) + np.float32(quant["min"])
            else:
                values = raw.astype(_dtype_of(entry["dtype"]))
            weights[entry["name"]] = values.reshape(shape)
    return weights


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise ConversionError(f"cannot read weight shard {path}: {e.strerror}") from e


def _attr(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    if "s" in a:
        return base64.b64decode(a["s"]).decode()
    if "i" in a:
        return int(a["i"])
    if "f" in a:
        return float(a["f"])
    if "b" in a:
        return bool(a["b"])
    if "list" in a:
        lst = a["list"]
        if "i" in lst:
            return [int(v) for v in lst["i"]]
        if "s" in lst:
            return [base64.b64decode(v).decode() for v in lst["s"]]
        if "f" in lst:
            return [float(v) for v in lst["f"]]
        return []
    if "shape" in a:
        return [int(d.get("size", -1)) for d in a["shape"].get("dim", [])]
    if "type" in a:
        return a["type"]
    return default


def same_pads(size, kernel, stride, dilation):
    """TF's SAME padding for one axis: (before, after); the odd pixel goes after."""
    effective = (kernel - 1) * dilation + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + effective - size, 0)
    return total // 2, total - total // 2


class Value:
    """A converted tensor: its ONNX name, its TF (NHWC) shape, and whether the ONNX tensor
    holds it transposed to NCHW."""

    def __init__(self, name, shape, nchw):
        self.name = name
        self.shape = list(shape)
        self.nchw = nchw


class Converter:
    def __init__(self, model, weights, input_hw, resize_ratios=None):
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        self.weights = weights
        self.input_hw = input_hw
        self.resize_ratios = resize_ratios or {}
        self.seen_resizes = {}
        self.onnx_nodes = []
        self.initializers = []
        self.inputs = []
        self.values = {}
        self.counter = 0

    # -- helpers -------------------------------------------------------------------------
    def fresh(self, hint):
        self.counter += 1
        return f"{hint.replace('/', '_').replace(':', '_')}__{self.counter}"

    def const(self, hint, array):
        name = self.fresh(hint)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, hint, **attrs):
        out = self.fresh(hint)
        self.onnx_nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def constant_of(self, ref):
        name = ref.split(":")[0]
        if name in self.weights:
            return self.weights[name]
        node = self.nodes.get(name)
        if node is not None and node["op"] == "Const":
            raise ConversionError(f"constant {name} has no weights in the manifest")
        return None

    def as_nchw(self, v):
        if v.nchw or len(v.shape) != 4:
            return v.name
        return self.emit("Transpose", [v.name], "to_nchw", perm=[0, 3, 1, 2])

    def as_nhwc(self, v):
        if not v.nchw:
            return v.name
        return self.emit("Transpose", [v.name], "to_nhwc", perm=[0, 2, 3, 1])

    # -- graph walk ----------------------------------------------------------------------
    def value(self, ref):
        base, _, index = ref.partition(":")
        if index not in ("", "0"):
            raise ConversionError(f"output {index} of {base} is not supported")
        if base in self.values:
            return self.values[base]
        node = self.nodes.get(base)
        if node is None:
            raise ConversionError(f"tensor {base} is not in the graph")
        # Iterative post-order so deep graphs do not hit Python's recursion limit.
        stack = [node]
        while stack:
            top = stack[-1]
            pending = [
                self.nodes[i.split(":")[0]]
                for i in self.needs(top)
                if i.split(":")[0] not in self.values
                and i.split(":")[0] not in self.weights
                and i.split(":")[0] in self.nodes
            ]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            if top["name"] not in self.values:
                self.values[top["name"]] = self.convert(top)
        return self.values[base]

    def args(self, node):
        return [i for i in node.get("input", []) if not i.startswith("^")]

    def needs(self, node):
        """The tensors a node's conversion reads: its inputs, unless it is rewritten as a
        whole pattern, whose inner nodes are then never converted."""
        if node["op"] == "Mul":
            x = self._hard_swish_input(self.args(node))
            if x is not None:
                return [x]
        return self.args(node)

    def convert(self, node):
        op = node["op"]
        handler = getattr(self, "op_" + op, None)
        if handler is None:
            raise ConversionError(f"operation {op} (node {node['name']}) is not supported")
        return handler(node, self.args(node))

    # -- operations ----------------------------------------------------------------------
    def op_Placeholder(self, node, _):
        shape = _attr(node, "shape")
        if shape is None or len(shape) != 4:
            raise ConversionError(f"input {node['name']} is not a 4-D image tensor")
        h, w = self.input_hw if self.input_hw else (shape[1], shape[2])
        if h <= 0 or w <= 0:
            raise ConversionError("the model's input size is not fixed; pass --input-size")
        channels = shape[3]
        self.inputs.append(
            helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, channels, h, w])
        )
        return Value("input", [1, h, w, channels], nchw=True)

    def op_Identity(self, node, args):
        return self.value(args[0])

    def op_Const(self, node, _):
        raise ConversionError(f"constant {node['name']} is used as an activation")

    def _conv(self, node, args, depthwise):
        x = self.value(args[0])
        kernel = self.constant_of(args[1])
        if kernel is None:
            raise ConversionError(f"{node['name']}: the filter is not a constant")
        if _attr(node, "data_format", "NHWC") != "NHWC":
            raise ConversionError(f"{node['name']}: only NHWC data is supported")
        strides = _attr(node, "strides", [1, 1, 1, 1])
        dilations = _attr(node, "dilations", [1, 1, 1, 1])
        kh, kw = kernel.shape[0], kernel.shape[1]
        _, h, w, c = x.shape
        if depthwise:
            multiplier = kernel.shape[3]
            # [H, W, C, M] -> [C*M, 1, H, W]: channel c's filters m sit at c*M + m.
            onnx_kernel = kernel.transpose(2, 3, 0, 1).reshape(c * multiplier, 1, kh, kw)
            out_channels, group = c * multiplier, c
        else:
            if kernel.shape[2] != c:
                raise ConversionError(f"{node['name']}: filter depth {kernel.shape[2]} != {c}")
            onnx_kernel = kernel.transpose(3, 2, 0, 1)
            out_channels, group = kernel.shape[3], 1
        pads = self._pads(node, (h, w), (kh, kw), strides[1:3], dilations[1:3])
        inputs = [self.as_nchw(x), self.const(node["name"] + "/kernel", onnx_kernel.astype(np.float32))]

        fused = _attr(node, "fused_ops", []) if node["op"].startswith("_Fused") or node["op"].startswith("Fused") else []
        activations = []
        for i, f in enumerate(fused):
            if f == "BiasAdd":
                if i != 0:
                    raise ConversionError(f"{node['name']}: BiasAdd after an activation")
                bias = self.constant_of(args[2])
                if bias is None:
                    raise ConversionError(f"{node['name']}: the bias is not a constant")
                inputs.append(self.const(node["name"] + "/bias", bias.astype(np.float32).reshape(-1)))
            elif f in ("Relu", "Relu6"):
                activations.append(f)
            else:
                raise ConversionError(f"{node['name']}: fused operation {f} is not supported")

        out = self.emit(
            "Conv",
            inputs,
            node["name"],
            kernel_shape=[kh, kw],
            strides=list(strides[1:3]),
            dilations=list(dilations[1:3]),
            pads=pads,
            group=group,
        )
        for a in activations:
            out = self._activation(a, out, node["name"])
        oh = (h + pads[0] + pads[2] - ((kh - 1) * dilations[1] + 1)) // strides[1] + 1
        ow = (w + pads[1] + pads[3] - ((kw - 1) * dilations[2] + 1)) // strides[2] + 1
        return Value(out, [1, oh, ow, out_channels], nchw=True)

    def _pads(self, node, hw, khw, strides, dilations):
        padding = _attr(node, "padding", "VALID")
        if padding == "VALID":
            return [0, 0, 0, 0]
        if padding == "SAME":
            top, bottom = same_pads(hw[0], khw[0], strides[0], dilations[0])
            left, right = same_pads(hw[1], khw[1], strides[1], dilations[1])
            return [top, left, bottom, right]
        if padding == "EXPLICIT":
            p = _attr(node, "explicit_paddings", [])
            return [p[2], p[4], p[3], p[5]]
        raise ConversionError(f"{node['name']}: padding {padding} is not supported")

    def _activation(self, kind, x, hint):
        if kind == "Relu":
            return self.emit("Relu", [x], hint + "/relu")
        # The attribute form of Clip: what OpenCV 4.6 reads.
        return self.emit("Clip", [x], hint + "/relu6", min=0.0, max=6.0)

    def op__FusedConv2D(self, node, args):
        return self._conv(node, args, depthwise=False)

    def op_Conv2D(self, node, args):
        return self._conv(node, args, depthwise=False)

    def op_DepthwiseConv2dNative(self, node, args):
        return self._conv(node, args, depthwise=True)

    def op_FusedDepthwiseConv2dNative(self, node, args):
        return self._conv(node, args, depthwise=True)

    def op_Relu(self, node, args):
        x = self.value(args[0])
        return Value(self._activation("Relu", x.name, node["name"]), x.shape, x.nchw)

    def op_Relu6(self, node, args):
        x = self.value(args[0])
        return Value(self._activation("Relu6", x.name, node["name"]), x.shape, x.nchw)

    def op_Sigmoid(self, node, args):
        x = self.value(args[0])
        return Value(self.emit("Sigmoid", [x.name], node["name"]), x.shape, x.nchw)

    def _binary(self, node, args, onnx_op):
        a_const, b_const = self.constant_of(args[0]), self.constant_of(args[1])
        if a_const is not None and b_const is not None:
            raise ConversionError(f"{node['name']}: both operands are constants")
        if a_const is not None or b_const is not None:
            if onnx_op == "Sub" and a_const is not None:
                raise ConversionError(f"{node['name']}: constant minus tensor is not supported")
            x = self.value(args[1] if a_const is not None else args[0])
            c = (a_const if a_const is not None else b_const).astype(np.float32)
            return Value(self.emit(onnx_op, [x.name, self._broadcast_const(node, c, x)], node["name"]), x.shape, x.nchw)
        a, b = self.value(args[0]), self.value(args[1])
        if len(a.shape) != len(b.shape):
            raise ConversionError(f"{node['name']}: operands of rank {len(a.shape)} and {len(b.shape)}")
        if a.nchw != b.nchw:
            names = [self.as_nchw(a), self.as_nchw(b)]
            nchw = True
        else:
            names, nchw = [a.name, b.name], a.nchw
        shape = list(np.broadcast_shapes(tuple(a.shape), tuple(b.shape)))
        # OpenCV broadcasts a smaller second operand onto the first, not the other way round.
        if onnx_op in ("Mul", "Add") and int(np.prod(a.shape)) < int(np.prod(b.shape)):
            names.reverse()
        return Value(self.emit(onnx_op, names, node["name"]), shape, nchw)

    def _broadcast_const(self, node, c, x):
        if c.size == 1:
            return self.const(node["name"] + "/scalar", c.reshape(1))
        if x.nchw and c.ndim >= 1 and c.size == x.shape[-1] and c.shape[-1] == c.size:
            # A per-channel vector on NHWC's last axis is NCHW's axis 1.
            return self.const(node["name"] + "/channels", c.reshape(1, c.size, 1, 1))
        if not x.nchw:
            return self.const(node["name"] + "/operand", c)
        raise ConversionError(f"{node['name']}: constant of shape {list(c.shape)} cannot be broadcast")

    def op_Mul(self, node, args):
        x_ref = self._hard_swish_input(args)
        if x_ref is not None:
            x = self.value(x_ref)
            return Value(self.emit("HardSwish", [x.name], node["name"]), x.shape, x.nchw)
        return self._binary(node, args, "Mul")

    def _hard_swish_input(self, args):
        """MobileNetV3's hard swish as TF spells it, (x * 1/6) * relu6(x + 3): the name of x,
        or None. As one HardSwish layer OpenCV fuses it into the convolution before it instead of
        making four passes over the activations."""

        def producer(ref, *ops):
            n = self.nodes.get(ref.split(":")[0])
            return n if n is not None and n["op"] in ops else None

        def split_const(n):
            a = self.args(n)
            if len(a) != 2:
                return None, None
            for c, t in ((a[0], a[1]), (a[1], a[0])):
                value = self.constant_of(c)
                if value is not None and value.size == 1 and self.constant_of(t) is None:
                    return float(value.reshape(())), t
            return None, None

        for scaled, clipped in ((args[0], args[1]), (args[1], args[0])):
            mul, relu6 = producer(scaled, "Mul"), producer(clipped, "Relu6")
            if mul is None or relu6 is None:
                continue
            add = producer(self.args(relu6)[0], "Add", "AddV2")
            if add is None:
                continue
            sixth, x = split_const(mul)
            three, x_again = split_const(add)
            if x is None or x != x_again or abs(sixth - 1 / 6) > 1e-3 or three != 3.0:
                continue
            return x
        return None

    def op_Add(self, node, args):
        return self._binary(node, args, "Add")

    def op_AddV2(self, node, args):
        return self._binary(node, args, "Add")

    def op_Sub(self, node, args):
        return self._binary(node, args, "Sub")

    def op_Mean(self, node, args):
        x = self.value(args[0])
        axes = self.constant_of(args[1])
        if axes is None or len(x.shape) != 4 or sorted(int(a) % 4 for a in axes.reshape(-1)) != [1, 2]:
            raise ConversionError(f"{node['name']}: only the mean over both spatial axes is supported")
        out = self.emit("GlobalAveragePool", [self.as_nchw(x)], node["name"])
        if _attr(node, "keep_dims", False):
            return Value(out, [1, 1, 1, x.shape[3]], nchw=True)
        return Value(self.emit("Flatten", [out], node["name"] + "/flat", axis=1), [1, x.shape[3]], nchw=False)

    def op_MaxPool(self, node, args):
        x = self.value(args[0])
        ksize = _attr(node, "ksize")
        strides = _attr(node, "strides")
        _, h, w, c = x.shape
        pads = self._pads(node, (h, w), ksize[1:3], strides[1:3], (1, 1))
        out = self.emit(
            "MaxPool", [self.as_nchw(x)], node["name"], kernel_shape=list(ksize[1:3]), strides=list(strides[1:3]), pads=pads
        )
        oh = (h + pads[0] + pads[2] - ksize[1]) // strides[1] + 1
        ow = (w + pads[1] + pads[3] - ksize[2]) // strides[2] + 1
        return Value(out, [1, oh, ow, c], nchw=True)

    def op_ResizeBilinear(self, node, args):
        x = self.value(args[0])
        if _attr(node, "align_corners", False) or _attr(node, "half_pixel_centers", False):
            raise ConversionError(f"{node['name']}: only asymmetric resizing is supported")
        size = self.constant_of(args[1])
        if size is None:
            raise ConversionError(f"{node['name']}: the size is not a constant")
        # A graph frozen at its own input size carries that size's target; at another input
        # size the same factor applies.
        ratio = self.resize_ratios.get(node["name"])
        if ratio is None:
            ratio = (float(size[0]) / x.shape[1], float(size[1]) / x.shape[2])
        self.seen_resizes[node["name"]] = ratio
        oh, ow = int(round(x.shape[1] * ratio[0])), int(round(x.shape[2] * ratio[1]))
        scales = np.array([1.0, 1.0, oh / x.shape[1], ow / x.shape[2]], dtype=np.float32)
        roi = self.const(node["name"] + "/roi", np.zeros(0, dtype=np.float32))
        out = self.emit(
            "Resize",
            [self.as_nchw(x), roi, self.const(node["name"] + "/scales", scales)],
            node["name"],
            mode="linear",
            coordinate_transformation_mode="asymmetric",
        )
        return Value(out, [1, oh, ow, x.shape[3]], nchw=True)

    def op_ConcatV2(self, node, args):
        axis = int(self.constant_of(args[-1]).reshape(()))
        parts = [self.value(a) for a in args[:-1]]
        rank = len(parts[0].shape)
        axis %= rank
        if rank == 4 and all(p.nchw for p in parts):
            names, onnx_axis, nchw = [p.name for p in parts], [0, 2, 3, 1][axis], True
        else:
            names, onnx_axis, nchw = [self.as_nhwc(p) for p in parts], axis, False
        shape = list(parts[0].shape)
        shape[axis] = sum(p.shape[axis] for p in parts)
        return Value(self.emit("Concat", names, node["name"], axis=onnx_axis), shape, nchw)

    def op_Pad(self, node, args):
        x = self.value(args[0])
        paddings = self.constant_of(args[1])
        if paddings is None or paddings.shape != (len(x.shape), 2):
            raise ConversionError(f"{node['name']}: paddings must be a constant per axis")
        p = paddings.astype(np.int64)
        if x.nchw:
            p = p[[0, 3, 1, 2]]
        pads = np.concatenate([p[:, 0], p[:, 1]])
        out = self.emit("Pad", [x.name, self.const(node["name"] + "/pads", pads)], node["name"], mode="constant")
        shape = [d + int(a) + int(b) for d, (a, b) in zip(x.shape, paddings.astype(np.int64))]
        return Value(out, shape, x.nchw)

    def op_Reshape(self, node, args):
        x = self.value(args[0])
        target = self.constant_of(args[1])
        if target is None:
            raise ConversionError(f"{node['name']}: the shape is not a constant")
        shape = [int(d) for d in target.reshape(-1)]
        total = int(np.prod(x.shape))
        if shape.count(-1) == 1:
            known = int(np.prod([d for d in shape if d != -1]))
            shape[shape.index(-1)] = total // known
        if int(np.prod(shape)) != total:
            raise ConversionError(f"{node['name']}: cannot reshape {x.shape} to {shape} at this input size")
        # TF reshapes in NHWC element order.
        out = self.emit("Reshape", [self.as_nhwc(x), self.const(node["name"] + "/shape", np.array(shape, np.int64))], node["name"])
        return Value(out, shape, nchw=False)

    # -- outputs -------------------------------------------------------------------------
    def output(self, alias, tensor, pooled):
        v = self.value(tensor)
        if pooled:
            if len(v.shape) != 4:
                raise ConversionError(f"pooled output {tensor} is not a 4-D tensor")
            name = self.emit("GlobalAveragePool", [self.as_nchw(v)], alias + "_pool")
            shape = [1, v.shape[3], 1, 1]
        else:
            name = self.as_nchw(v) if len(v.shape) == 4 else v.name
            shape = [v.shape[0], v.shape[3], v.shape[1], v.shape[2]] if len(v.shape) == 4 else v.shape
        self.onnx_nodes.append(helper.make_node("Identity", [name], [alias], name=alias))
        return helper.make_tensor_value_info(alias, TensorProto.FLOAT, shape)


def convert(model_path, outputs, input_hw=None):
    """outputs: list of (alias, tensor, pooled). Returns the ONNX model."""
    try:
        with open(model_path) as f:
            model = json.load(f)
    except (OSError, ValueError) as e:
        raise ConversionError(f"cannot read {model_path}: {e}") from e
    if model.get("format") != "graph-model" or "modelTopology" not in model:
        raise ConversionError(f"{model_path} is not a TF.js graph model")
    weights = load_weights(model, os.path.dirname(os.path.abspath(model_path)))

    ratios = None
    if input_hw is not None:
        # First at the size the graph was frozen at, to learn its resize factors.
        native = Converter(model, weights, None)
        for alias, tensor, pooled in outputs:
            native.output(alias, tensor, pooled)
        ratios = native.seen_resizes
    conv = Converter(model, weights, input_hw, ratios)
    graph_outputs = [conv.output(alias, tensor, pooled) for alias, tensor, pooled in outputs]

    graph = helper.make_graph(conv.onnx_nodes, "converted", conv.inputs, graph_outputs, conv.initializers)
    result = helper.make_model(
        graph, producer_name="vudazuva-tfjs-to-onnx", opset_imports=[helper.make_opsetid("", OPSET)]
    )
    result.ir_version = 6
    return result


def _pair(text):
    alias, sep, tensor = text.partition("=")
    if not sep or not alias or not tensor:
        raise argparse.ArgumentTypeError(f"expected ALIAS=TENSOR, got {text!r}")
    return alias, tensor


def _size(text):
    try:
        h, w = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected HxW, got {text!r}") from None
    if h <= 0 or w <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive size, got {text!r}")
    return h, w


def main(argv):
    parser = argparse.ArgumentParser(description="Convert a TF.js graph model to ONNX for OpenCV 4.6.")
    parser.add_argument("model")
    parser.add_argument("out")
    parser.add_argument("--input-size", type=_size)
    parser.add_argument("--output", type=_pair, action="append", default=[])
    parser.add_argument("--pooled-output", type=_pair, action="append", default=[])
    a = parser.parse_args(argv)
    outputs = [(al, t, False) for al, t in a.output] + [(al, t, True) for al, t in a.pooled_output]
    if not outputs:
        parser.error("name at least one --output or --pooled-output")
    try:
        result = convert(a.model, outputs, a.input_size)
    except ConversionError as e:
        print(f"tfjs_to_onnx: {e}", file=sys.stderr)
        return 1
    tmp = a.out + ".tmp"
    onnx.save(result, tmp)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
