#!/usr/bin/python3
"""The plain way to do vudazuva's job in Python with OpenCV: full-size decode, the same two
ONNX networks, numpy for the rest. The benchmark runs it beside the C++ tool; it prints one
JSON object of timings on its last line."""

import argparse
import base64
import json
import os
import sys
import time

import cv2
import numpy as np

COCO = ("person bicycle car motorcycle airplane bus train truck boat traffic_light fire_hydrant stop_sign "
        "parking_meter bench bird cat dog horse sheep cow elephant bear zebra giraffe backpack umbrella handbag "
        "tie suitcase frisbee skis snowboard sports_ball kite baseball_bat baseball_glove skateboard surfboard "
        "tennis_racket bottle wine_glass cup fork knife spoon bowl banana apple sandwich orange broccoli carrot "
        "hot_dog pizza donut cake chair couch potted_plant bed dining_table toilet tv laptop mouse remote "
        "keyboard cell_phone microwave oven toaster sink refrigerator book clock vase scissors teddy_bear "
        "hair_drier toothbrush").split()


def anchors():
    out = []
    for cells, per_cell in ((16, 2), (8, 6)):
        for y in range(cells):
            for x in range(cells):
                out += [((x + 0.5) / cells, (y + 0.5) / cells)] * per_cell
    return np.array(out, np.float32)


class Tool:
    def __init__(self, models, short_side, long_side):
        self.short_side = short_side
        self.long_side = long_side
        self.centernet = cv2.dnn.readNetFromONNX(os.path.join(models, "centernet.onnx"))
        self.blazeface = cv2.dnn.readNetFromONNX(os.path.join(models, "blazeface-back.onnx"))
        self.anchors = anchors()
        self.saliency = cv2.saliency.StaticSaliencySpectralResidual_create()
        self.times = {"decode": 0.0, "centernet": 0.0, "blazeface": 0.0, "rest": 0.0}

    def decode_flag(self, path):
        # OpenCV's reduced JPEG decode, at the scale vudazuva itself decodes (its reductionFor).
        size = jpeg_size(path) if self.short_side or self.long_side else None
        if size:
            longest, shortest = max(size), min(size)
            for d in (8, 4, 2):
                if -(-longest // d) >= self.long_side and -(-shortest // d) >= self.short_side:
                    return REDUCED[d]
        return cv2.IMREAD_COLOR

    def analyze(self, path):
        t0 = time.perf_counter()
        image = cv2.imread(path, self.decode_flag(path))
        t1 = time.perf_counter()
        self.times["decode"] += t1 - t0
        if image is None:
            return {"file": path, "labels": {}, "faces": [], "error": "cannot decode"}
        h, w = image.shape[:2]

        self.centernet.setInput(cv2.dnn.blobFromImage(image, 1.0, (384, 384), swapRB=True))
        heat, sizes, embedding = self.centernet.forward(["keypoints", "wh", "embedding"])
        t2 = time.perf_counter()
        self.times["centernet"] += t2 - t1

        scale = 256 / max(h, w)
        nw, nh = max(1, round(w * scale)), max(1, round(h * scale))
        canvas = np.zeros((256, 256, 3), np.uint8)
        left, top = (256 - nw) // 2, (256 - nh) // 2
        canvas[top:top + nh, left:left + nw] = cv2.resize(image, (nw, nh), interpolation=cv2.INTER_AREA)
        self.blazeface.setInput(cv2.dnn.blobFromImage(canvas, 1 / 127.5, (256, 256), (127.5,) * 3, swapRB=True))
        b16, s16, b8, s8 = self.blazeface.forward(["boxes16", "scores16", "boxes8", "scores8"])
        t3 = time.perf_counter()
        self.times["blazeface"] += t3 - t2

        record = {"file": path}
        confidences = heat[0].reshape(80, -1).max(axis=1)
        record["labels"] = {COCO[i]: round(float(c), 2) for i, c in enumerate(confidences) if c > 0.12}

        raw = np.concatenate([b16[0], b8[0]])
        logits = np.concatenate([s16[0, :, 0], s8[0, :, 0]]).astype(np.float64)
        scores = 1 / (1 + np.exp(-np.clip(logits, -100, 100)))
        keep = np.where(scores > 0.6)[0]
        cx = self.anchors[keep, 0] + raw[keep, 0] / 256
        cy = self.anchors[keep, 1] + raw[keep, 1] / 256
        bw, bh = raw[keep, 2] / 256, raw[keep, 3] / 256
        boxes = [[float((x - ww / 2 - left / 256) * 256 / nw), float((y - hh / 2 - top / 256) * 256 / nh),
                  float(ww * 256 / nw), float(hh * 256 / nh)] for x, y, ww, hh in zip(cx, cy, bw, bh)]
        picked = cv2.dnn.NMSBoxes(boxes, scores[keep].tolist(), 0.6, 0.3) if boxes else []
        record["faces"] = [[round(v, 3) for v in boxes[i]] for i in np.array(picked).reshape(-1)]

        hm = heat[0]
        peaks = (hm == np.stack([cv2.dilate(c, np.ones((3, 3), np.uint8)) for c in hm])) & (hm >= 0.3)
        found = [(float(hm[c, y, x]), [x * 4 - sizes[0, 0, y, x], y * 4 - sizes[0, 1, y, x],
                                       x * 4 + sizes[0, 2, y, x], y * 4 + sizes[0, 3, y, x]])
                 for c, y, x in np.argwhere(peaks)]
        found = [(s, [v / 384 for v in b]) for s, b in found]
        found += [(float(scores[keep][i]), [boxes[i][0], boxes[i][1], boxes[i][0] + boxes[i][2],
                                             boxes[i][1] + boxes[i][3]]) for i in np.array(picked).reshape(-1)]
        if found:
            best = max(s for s, _ in found)
            chosen = np.array([b for s, b in found if s >= 0.6 * best])
            x0, y0 = np.clip(chosen[:, :2].min(axis=0), 0, 1)
            x1, y1 = np.clip(chosen[:, 2:].max(axis=0), 0, 1)
            record["subject"] = [round(float(v), 3) for v in (x0, y0, x1 - x0, y1 - y0)]
        else:
            small = cv2.resize(image, None, fx=min(1, 640 / max(h, w)), fy=min(1, 640 / max(h, w)),
                               interpolation=cv2.INTER_AREA)
            _, saliency = self.saliency.computeSaliency(small)
            saliency = cv2.GaussianBlur(saliency, (0, 0), max(saliency.shape) / 64)
            bright = (saliency >= saliency.max() / 2).astype(np.uint8)
            _, labels, stats, _ = cv2.connectedComponentsWithStats(bright)
            x, y, ww, hh, _ = stats[labels[np.unravel_index(saliency.argmax(), saliency.shape)]]
            sh, sw = saliency.shape
            record["subject"] = [round(x / sw, 3), round(y / sh, 3), round(ww / sw, 3), round(hh / sh, 3)]

        vector = embedding.reshape(-1)
        vector = vector / (np.linalg.norm(vector) or 1)
        record["print"] = base64.b64encode(vector.astype("<f2").tobytes()).decode()
        json.dumps(record)
        self.times["rest"] += time.perf_counter() - t3
        return record


def jpeg_size(path):
    """(width, height) from a JPEG's frame header, or None for another file."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


REDUCED = {2: cv2.IMREAD_REDUCED_COLOR_2, 4: cv2.IMREAD_REDUCED_COLOR_4, 8: cv2.IMREAD_REDUCED_COLOR_8}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", required=True)
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--smallest-sides", default="0x0",
                        help="SHORTxLONG: decode JPEGs reduced by 1/2, 1/4 or 1/8 while the short and long sides"
                             " stay at least this; 0x0 decodes full size")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    cv2.setNumThreads(args.threads)
    short_side, long_side = (int(n) for n in args.smallest_sides.split("x"))
    tool = Tool(args.models, short_side, long_side)
    tool.analyze(args.paths[0])  # warm-up: the networks allocate on their first pass
    tool.times = dict.fromkeys(tool.times, 0.0)
    start = time.perf_counter()
    for _ in range(args.rounds):
        for p in args.paths:
            tool.analyze(p)
    total = time.perf_counter() - start
    n = args.rounds * len(args.paths)
    result = {"images": n, "ms_per_image": 1000 * total / n}
    result.update({k + "_ms": 1000 * v / n for k, v in tool.times.items()})
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
