#!/usr/bin/python3
"""Writes the made images of the labelled set (truth.json) into the folder given; the same
files every time. Uses Debian's OpenCV and NumPy: run with /usr/bin/python3."""
import sys
import cv2
import numpy as np

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"


def main(folder):
    w, h = 640, 480
    cv2.imwrite(f"{folder}/black.png", np.zeros((h, w, 3), np.uint8))
    cv2.imwrite(f"{folder}/white.png", np.full((h, w, 3), 255, np.uint8))
    ramp = np.tile(np.linspace(40, 220, w, dtype=np.float32), (h, 1))
    cv2.imwrite(f"{folder}/gradient.png", cv2.merge([ramp, ramp * 0.9, ramp * 0.7]).astype(np.uint8))
    rng = np.random.default_rng(7)
    cv2.imwrite(f"{folder}/noise.png", rng.integers(0, 256, (h, w, 3), dtype=np.uint8))

    disc = np.full((h, w, 3), 235, np.uint8)
    cv2.circle(disc, (432, 224), 80, (30, 30, 210), -1, cv2.LINE_AA)  # box 0.55, 0.30, 0.25, 0.333
    cv2.imwrite(f"{folder}/red_disc.png", disc)

    # The cat of chelsea.png, small, on a plain wall: box 0.10, 0.45, 0.35, 0.40.
    cat = cv2.imread(f"{SKIMAGE}/chelsea.png")
    small = np.full((h, w, 3), (180, 190, 200), np.uint8)
    small[216:408, 64:288] = cv2.resize(cat, (224, 192), interpolation=cv2.INTER_AREA)
    cv2.imwrite(f"{folder}/small_cat.jpg", small, [cv2.IMWRITE_JPEG_QUALITY, 92])

    # Six copies of the astronaut's face, 36 to 72 pixels wide, some mirrored, on a grey ground.
    faces = np.full((h, w, 3), 128, np.uint8)
    astronaut = cv2.imread(f"{SKIMAGE}/astronaut.png")[20:230, 140:320]
    spots = [(40, 40, 72), (220, 60, 56), (420, 50, 44), (80, 280, 40), (300, 300, 36), (500, 320, 64)]
    for i, (x, y, side) in enumerate(spots):
        face = astronaut if i % 3 != 2 else astronaut[:, ::-1]
        height = int(side * face.shape[0] / face.shape[1])
        faces[y:y + height, x:x + side] = cv2.resize(face, (side, height), interpolation=cv2.INTER_AREA)
    cv2.imwrite(f"{folder}/small_faces.jpg", faces, [cv2.IMWRITE_JPEG_QUALITY, 92])


if __name__ == "__main__":
    main(sys.argv[1])
