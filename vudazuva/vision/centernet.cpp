/*
 * Reads the detector's class heatmap in two ways. classEvidence reduces each class to its single
 * best cell, however weak, and feeds the calibrated label confidences; peaks lists the local
 * maxima of all classes as boxes. Both call checkLayout first, because their indexing into the
 * flat arrays is unchecked after that. A value's place is plane × cells + row × columns + column,
 * where the plane is a class in the scores and one of four edge distances in the sizes.
 */
#include "vision/centernet.hpp"

#include <algorithm>
#include <stdexcept>

namespace vudazuva::vision::centernet {

// The position of a name is its class index, so the order must match the heatmap's planes and the
// table in labels::parentOf. The array is static, which keeps the returned reference valid.
const std::array<std::string_view, kClasses>& classNames() {
    static constexpr std::array<std::string_view, kClasses> kNames{
        "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
        "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
        "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
        "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
        "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
        "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
        "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
        "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
        "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
        "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
        "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
        "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
        "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
        "hair drier",    "toothbrush",
    };
    return kNames;
}

// Converts A to Z by hand, so the result does not depend on the locale; other bytes except the
// space pass unchanged.
std::string identifierFor(std::string_view className) {
    std::string id(className);
    for (char& c : id) {
        if (c == ' ')
            c = '_';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

namespace {

void checkLayout(const Heatmap& h) {
    // Multiplied as size_t so that large grids do not overflow an int. A negative size turns into
    // a huge number here, but the next test looks at the signs first and throws.
    const auto cells = static_cast<std::size_t>(h.rows) * static_cast<std::size_t>(h.columns);
    // A 96 × 96 grid has 9216 cells and so needs 737280 scores and 36864 sizes.
    if (h.rows <= 0 || h.columns <= 0 || h.scores.size() != cells * kClasses || h.sizes.size() != cells * 4)
        throw std::invalid_argument("the object detector's outputs have an unexpected shape");
}

}  // namespace

std::vector<ClassEvidence> classEvidence(const Heatmap& heatmap) {
    checkLayout(heatmap);
    const int rows = heatmap.rows;
    const int cols = heatmap.columns;
    const auto cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const auto at = [&](std::span<const float> planes, int plane, std::size_t cell) {
        return planes[static_cast<std::size_t>(plane) * cells + cell];
    };
    std::vector<ClassEvidence> result;
    result.reserve(kClasses);
    for (int c = 0; c < kClasses; ++c) {
        const auto plane = heatmap.scores.subspan(static_cast<std::size_t>(c) * cells, cells);
        // The plane holds at least one cell after checkLayout, so there is always a maximum to
        // read. Among equal maxima the first wins, that is the topmost and then the leftmost.
        const auto best = static_cast<std::size_t>(std::max_element(plane.begin(), plane.end()) - plane.begin());
        ClassEvidence e{c, plane[best], 0, false};
        // The distances to the left and right edge add up to the width in input pixels. With 96
        // columns the input is 384 wide, so 40 + 56 gives 96 / 384 = 0.25.
        const float width = (at(heatmap.sizes, 0, best) + at(heatmap.sizes, 2, best)) / static_cast<float>(cols * kStride);
        const float height = (at(heatmap.sizes, 1, best) + at(heatmap.sizes, 3, best)) / static_cast<float>(rows * kStride);
        // Each side is clamped before the product, so two negative sides cannot make a positive
        // area. Only the size is limited: a box that hangs over the border counts in full.
        e.boxArea = std::clamp(width, 0.0f, 1.0f) * std::clamp(height, 0.0f, 1.0f);
        // Back from the flat index to row and column: cell 200 of a 96-column grid is row 2,
        // column 8.
        const int y = static_cast<int>(best) / cols;
        const int x = static_cast<int>(best) % cols;
        // Looks at the 3 × 3 cells around the peak, since another class may have its own peak one
        // cell away. The break leaves only the innermost loop; the flag in the other two
        // conditions ends the rest.
        for (int other = 0; other < kClasses && !e.outscored; ++other) {
            if (other == c) continue;
            for (int dy = -1; dy <= 1 && !e.outscored; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int ny = y + dy, nx = x + dx;
                    // The column test matters as much as the row test: without it, column -1 would
                    // read the last cell of the row above.
                    if (ny < 0 || ny >= rows || nx < 0 || nx >= cols) continue;
                    if (at(heatmap.scores, other, static_cast<std::size_t>(ny * cols + nx)) > e.peak) {
                        e.outscored = true;
                        break;
                    }
                }
        }
        result.push_back(e);
    }
    return result;
}

std::vector<Detection> peaks(const Heatmap& heatmap, float minScore, std::size_t maxCount) {
    checkLayout(heatmap);
    const int rows = heatmap.rows;
    const int cols = heatmap.columns;
    const auto cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const auto at = [&](std::span<const float> planes, int plane, int y, int x) {
        return planes[static_cast<std::size_t>(plane) * cells + static_cast<std::size_t>(y * cols + x)];
    };
    const float inputHeight = static_cast<float>(rows * kStride);
    const float inputWidth = static_cast<float>(cols * kStride);
    std::vector<Detection> found;
    for (int c = 0; c < kClasses; ++c) {
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const float v = at(heatmap.scores, c, y, x);
                // A score equal to the minimum is kept, while a NaN fails the comparison and is
                // skipped.
                if (!(v >= minScore)) continue;
                bool isPeak = true;
                for (int dy = -1; dy <= 1 && isPeak; ++dy)
                    for (int dx = -1; dx <= 1 && isPeak; ++dx) {
                        const int ny = y + dy, nx = x + dx;
                        if (ny < 0 || ny >= rows || nx < 0 || nx >= cols) continue;
                        // Only a strictly higher neighbour of the same class rules the cell out,
                        // so two equal adjacent cells both remain as peaks.
                        if (at(heatmap.scores, c, ny, nx) > v) isPeak = false;
                    }
                if (!isPeak) continue;
                const float px = static_cast<float>(x * kStride);
                const float py = static_cast<float>(y * kStride);
                // The sizes are distances from the cell's position, not a width and height. Column
                // 48 lies at pixel 192, so distances of 40 and 56 give the edges 152 and 248. The
                // box is not clamped to the input.
                const float left = px - at(heatmap.sizes, 0, y, x);
                const float top = py - at(heatmap.sizes, 1, y, x);
                const float right = px + at(heatmap.sizes, 2, y, x);
                const float bottom = py + at(heatmap.sizes, 3, y, x);
                found.push_back(Detection{cv::Rect2f(left / inputWidth, top / inputHeight, (right - left) / inputWidth,
                                                     (bottom - top) / inputHeight),
                                          v, c});
            }
        }
    }
    // Sorted before the cut, so that the weakest are the ones lost. The stable sort keeps equal
    // scores in class, row and column order, which makes the cut repeatable.
    std::stable_sort(found.begin(), found.end(), [](const Detection& l, const Detection& r) { return l.score > r.score; });
    if (found.size() > maxCount) found.resize(maxCount);
    return found;
}

}  // namespace vudazuva::vision::centernet
