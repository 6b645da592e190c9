#!/usr/bin/python3
"""Measures vudazuva on the labelled set (labelled/truth.json) and prints the table: label
precision and recall at the 0.12 threshold, first-label accuracy, false faces on photos without
people, face recall, and subject boxes against the boxes drawn by hand.
Usage: /usr/bin/python3 bench/vudazuva/measure.py BUILD [--sheet OUT.jpg] [--tool PATH]
--sheet draws every photo with its faces (red), subject (green), the drawn subject (blue) and
labels, for looking at."""
import argparse
import os

import labelled_set


def iou(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    w = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    h = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    joined = aw * ah + bw * bh - w * h
    return w * h / joined if joined > 0 else 0.0


def measure(photos, lines):
    kept = right = required = found = 0
    first_right = first_total = 0
    labelled_right = labelled_total = 0
    people_free = false_face_photos = false_faces = 0
    with_people = too_many = 0
    real_faces = faces_found = 0
    subjects = subjects_right = 0
    rows = []
    for p, line in zip(photos, lines):
        labels = line.get("labels", {})
        ok = set(p["labels"]) | set(p.get("also", []))
        kept += len(labels)
        right += sum(1 for l in labels if l in ok)
        required += len(p["labels"])
        found += sum(1 for l in p["labels"] if l in labels)
        first = max(labels, key=labels.get) if labels else None
        if p["labels"] or labels:
            first_total += 1
            first_right += first in ok if first else 0
        if p["labels"]:
            labelled_total += 1
            labelled_right += first in ok if first else 0
        faces = len(line.get("faces", []))
        fewest, most = p["faces"]
        if "person" not in p["labels"]:
            people_free += 1
            false_faces += faces
            false_face_photos += faces > 0
        else:
            with_people += 1
            too_many += faces > most
        real_faces += fewest
        faces_found += min(faces, fewest)
        overlap = None
        if "subject" in p:
            subjects += 1
            got = line.get("subject")
            if p["subject"] is None:
                overlap = 1.0 if got is None else 0.0
            else:
                overlap = iou(got, p["subject"]) if got else 0.0
            subjects_right += overlap >= 0.5
        rows.append((p, line, first, overlap))
    table = [
        ("label precision at 0.12", right, kept),
        ("label recall at 0.12", found, required),
        ("first-label accuracy (photos with a label to give or given)", first_right, first_total),
        ("first-label accuracy (photos with a label to give)", labelled_right, labelled_total),
        ("photos without people that get a face", false_face_photos, people_free),
        ("face recall (real faces found)", faces_found, real_faces),
        ("photos with people that get more faces than they show", too_many, with_people),
        ("subject: IoU >= 0.5 with the drawn box (none where none)", subjects_right, subjects),
    ]
    return table, rows, false_faces


def sheet(rows, out):
    import cv2
    import numpy as np
    cells = []
    for p, line, first, overlap in rows:
        im = cv2.imread(p["path"], cv2.IMREAD_COLOR)
        s = 320 / max(im.shape[:2])
        im = cv2.resize(im, (int(im.shape[1] * s), int(im.shape[0] * s)), interpolation=cv2.INTER_AREA)
        h, w = im.shape[:2]
        box = lambda b, colour: cv2.rectangle(im, (int(b[0] * w), int(b[1] * h)),
                                              (int((b[0] + b[2]) * w), int((b[1] + b[3]) * h)), colour, 2)
        if p.get("subject"):
            box(p["subject"], (255, 0, 0))
        if line.get("subject"):
            box(line["subject"], (0, 200, 0))
        for f in line.get("faces", []):
            box(f, (0, 0, 255))
        cell = np.full((400, 330, 3), 30, np.uint8)
        cell[:h, :w] = im
        labels = sorted(line.get("labels", {}).items(), key=lambda kv: -kv[1])[:4]
        text = [p["file"].split("/")[-1][:34], " ".join(f"{k}:{v:.2f}" for k, v in labels[:2]),
                " ".join(f"{k}:{v:.2f}" for k, v in labels[2:]),
                f"IoU {overlap:.2f}" if overlap is not None else "subject not judged"]
        for i, t in enumerate(text):
            cv2.putText(cell, t, (3, 335 + 16 * i), cv2.FONT_HERSHEY_SIMPLEX, 0.4, (255, 255, 255), 1)
        cells.append(cell)
    while len(cells) % 6:
        cells.append(np.full((400, 330, 3), 30, np.uint8))
    cv2.imwrite(out, np.vstack([np.hstack(cells[i:i + 6]) for i in range(0, len(cells), 6)]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sheet")
    parser.add_argument("--tool")
    args = parser.parse_args()
    photos = labelled_set.load(os.path.join(args.build, "labelled-made"))
    tool = args.tool or os.path.join(args.build, "bundle", "bin", "vudazuva")
    lines = labelled_set.run_lines(tool, [p["path"] for p in photos])
    table, rows, false_faces = measure(photos, lines)
    real = [(p, l) for p, l in zip(photos, lines) if not p["file"].startswith("made/")]
    real_table = measure([p for p, _ in real], [l for _, l in real])[0]
    print(f"{len(photos)} photos ({len(real)} real, {len(photos) - len(real)} made)")
    print(f"| {'measure':58s} | all         | real only   |")
    print(f"|{'-' * 60}|-------------|-------------|")
    for (name, n, total), (_, rn, rtotal) in zip(table, real_table):
        print(f"| {name:58s} | {n / max(total, 1):4.2f} {n:>3}/{total:<3}| {rn / max(rtotal, 1):4.2f} {rn:>3}/{rtotal:<3}|")
    print(f"false faces in all, on photos without people: {false_faces}")
    if args.sheet:
        sheet(rows, args.sheet)
        print(f"contact sheet: {args.sheet}")


if __name__ == "__main__":
    main()
