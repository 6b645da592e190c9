#!/usr/bin/python3
"""Fits the label confidences of vudazuva/vision/labels.cpp on the labelled set: a logistic
model of "a person agrees this is in the photo" for the classes, one for the broader labels.
Usage: /usr/bin/python3 bench/vudazuva/fit_labels.py BUILD   (BUILD/bench/vudazuva_evidence)
Prints the two models as C++ to paste into labels.cpp, and the leave-one-photo-out figures: precision,
recall and first-label accuracy on photos the fit has not seen, and how often each band of confidence is right."""
import math
import os
import sys

import numpy as np

import labelled_set


def features(peak, area, outscored):
    p = min(max(peak, 1e-4), 1 - 1e-4)
    return [1.0, math.log(p / (1 - p)), 1.0 if outscored else 0.0, math.log(min(max(area, 1e-4), 1.0))]


def rows_of(photo, evidence):
    """(class rows, parent rows): features and whether a person agrees, for one photo."""
    right = set(photo["labels"]) | set(photo.get("also", []))
    classes = evidence["classes"]
    class_rows = [(features(*classes[c]), labelled_set.CLASSES[c] in right) for c in range(80)]
    parent_rows = []
    for parent in sorted(set(labelled_set.PARENTS)):
        members = [c for c in range(80) if labelled_set.PARENTS[c] == parent]
        best = max(members, key=lambda c: classes[c][0])
        parent_rows.append((features(classes[best][0], classes[best][1], False), parent in right))
    return class_rows, parent_rows


def fit(rows, l2=0.5):
    """Newton's method on the log-likelihood with a small ridge (not on the bias)."""
    x = np.array([r[0] for r in rows])
    y = np.array([1.0 if r[1] else 0.0 for r in rows])
    w = np.zeros(x.shape[1])
    ridge = np.diag([0.0] + [l2] * (x.shape[1] - 1))
    for _ in range(50):
        p = 1 / (1 + np.exp(-x @ w))
        gradient = x.T @ (y - p) - ridge @ w
        hessian = (x.T * (p * (1 - p))) @ x + ridge
        w += np.linalg.solve(hessian, gradient)
    return w


def main(build):
    photos = labelled_set.load(os.path.join(build, "labelled-made"))
    evidence = labelled_set.run_lines(os.path.join(build, "bench", "vudazuva_evidence"), [p["path"] for p in photos])
    per_photo = [rows_of(p, e) for p, e in zip(photos, evidence)]
    for kind, index in (("kClassModel", 0), ("kParentModel", 1)):
        rows = [r for pp in per_photo for r in pp[index]]
        w = fit(rows)
        print(f"const Model {kind}{{{w[0]:.4f}f, {w[1]:.4f}f, {w[2]:.4f}f, {w[3]:.4f}f}};"
              f"  // {sum(r[1] for r in rows)} of {len(rows)} present")
    # Leave one photo out: the figures of a photo the fit has not seen, and how often a
    # confidence in each band was right (calibrated: about the band's own value).
    kept = right = required = found = 0
    first_right = first_total = labelled_right = labelled_total = 0
    bands = [[0, 0, 0.0] for _ in range(5)]  # labels, right, sum of confidences
    for i, photo in enumerate(photos):
        rest = [pp for j, pp in enumerate(per_photo) if j != i]
        models = [fit([r for pp in rest for r in pp[k]]) for k in (0, 1)]
        given = {}
        for k, names in ((0, labelled_set.CLASSES), (1, sorted(set(labelled_set.PARENTS)))):
            for name, (f, truth) in zip(names, per_photo[i][k]):
                p = 1 / (1 + math.exp(-np.dot(models[k], f)))
                band = bands[min(int(p * 5), 4)]
                band[0] += 1
                band[1] += truth
                band[2] += p
                if p > 0.12:
                    given[name] = (p, truth)
        kept += len(given)
        right += sum(t for _, t in given.values())
        required += len(photo["labels"])
        found += sum(1 for name in photo["labels"] if name in given)
        first = max(given, key=lambda name: given[name][0]) if given else None
        first_is_right = bool(first and given[first][1])
        if photo["labels"] or given:
            first_total += 1
            first_right += first_is_right
        if photo["labels"]:
            labelled_total += 1
            labelled_right += first_is_right
    print("leave one photo out:")
    print(f"  label precision at 0.12 {right / max(kept, 1):.2f} ({right}/{kept}),"
          f" recall {found / max(required, 1):.2f} ({found}/{required})")
    print(f"  first-label accuracy {first_right / max(first_total, 1):.2f} ({first_right}/{first_total}) counting every"
          f" photo with or given a label, {labelled_right / max(labelled_total, 1):.2f}"
          f" ({labelled_right}/{labelled_total}) on photos with a label to give")
    print("  confidence band   labels  mean confidence  right")
    for b, (n, r, total) in enumerate(bands):
        if n:
            print(f"  {b / 5:.1f}-{(b + 1) / 5:.1f}        {n:7d}  {total / n:15.2f}  {r / n:5.2f}")

if __name__ == "__main__":
    main(sys.argv[1])
