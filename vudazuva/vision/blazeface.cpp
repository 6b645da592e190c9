/*
 * Turns the raw outputs of a face network into scored boxes normalised to the image. anchorCenters
 * gives each output row its place in the input, and letterboxFor tells where the picture sits in
 * that square; decode needs both to bring a box back to the image. Entry i must mean the same
 * anchor in the regressors, the logits and the anchors, so the order in which anchors are
 * generated is part of the contract. decode keeps overlapping boxes, leaving their suppression to
 * its caller.
 */
#include "vision/blazeface.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace vudazuva::vision::blazeface {

std::vector<cv::Point2f> anchorCenters(int inputSide, std::span<const int> layerStrides) {
    std::vector<cv::Point2f> anchors;
    for (std::size_t layer = 0; layer < layerStrides.size();) {
        const int stride = layerStrides[layer];
        std::size_t sameStride = 0;
        // Layers of equal stride share one grid, so all anchors of a cell lie next to each other.
        // For strides 16, 32, 32, 32 and side 256 the first run gives 16 × 16 × 2 = 512 anchors,
        // the second 8 × 8 × 6 = 384: 896 in all. Three separate grids would give the same count
        // in the wrong order.
        while (layer + sameStride < layerStrides.size() && layerStrides[layer + sameStride] == stride)
            ++sameStride;
        // Each layer contributes its aspect ratio 1 anchor and the interpolated-scale one;
        // with fixed anchor sizes only the centre differs.
        const std::size_t perCell = 2 * sameStride;
        // Rounds up, so a partly covered last cell still counts: side 250 at stride 16 gives 265 /
        // 16 = 16 cells. Strides must be positive.
        const int cells = (inputSide + stride - 1) / stride;
        for (int y = 0; y < cells; ++y)
            for (int x = 0; x < cells; ++x)
                for (std::size_t i = 0; i < perCell; ++i)
                    anchors.emplace_back((static_cast<float>(x) + 0.5f) / static_cast<float>(cells),
                                         (static_cast<float>(y) + 0.5f) / static_cast<float>(cells));
        layer += sameStride;
    }
    return anchors;
}

std::vector<cv::Point2f> backModelAnchors() {
    static constexpr std::array<int, 4> kStrides{16, 32, 32, 32};
    return anchorCenters(kInputSide, kStrides);
}

float scoreOf(float logit) {
    const float clipped = std::clamp(logit, -100.0f, 100.0f);
    return 1.0f / (1.0f + std::exp(-clipped));
}

Letterbox letterboxFor(int imageWidth, int imageHeight, int side) {
    if (imageWidth <= 0 || imageHeight <= 0 || side <= 0) throw std::invalid_argument("empty image");
    // The longer side fills the input: 1000 × 500 into 256 gives 256 × 128, hence top 0.25 and
    // height 0.5.
    const double scale = static_cast<double>(side) / std::max(imageWidth, imageHeight);
    // The same rounding as the resize that fills the input, so boxes map back exactly.
    const int width = std::max(1, static_cast<int>(std::lround(imageWidth * scale)));
    // At least one pixel, as decode divides by the letterbox's width and height.
    const int height = std::max(1, static_cast<int>(std::lround(imageHeight * scale)));
    const float s = static_cast<float>(side);
    // The integer halving puts an odd leftover pixel on the right or at the bottom.
    return Letterbox{static_cast<float>((side - width) / 2) / s, static_cast<float>((side - height) / 2) / s,
                     static_cast<float>(width) / s, static_cast<float>(height) / s};
}

std::vector<Detection> decode(std::span<const float> regressors, std::span<const float> logits,
                              std::span<const cv::Point2f> anchors, const Letterbox& letterbox,
                              float minScore) {
    if (logits.size() != anchors.size() || regressors.size() != anchors.size() * kRegressorsPerAnchor)
        throw std::invalid_argument("the face detector's outputs do not match its anchors");
    const float side = static_cast<float>(kInputSide);
    std::vector<Detection> found;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const float score = scoreOf(logits[i]);
        // The negated test also drops a NaN score, which a plain "score <= minScore" would let
        // through.
        if (!(score > minScore)) continue;
        const float* r = regressors.data() + i * kRegressorsPerAnchor;
        // Offsets and sizes are in input pixels; anchors have the fixed size 1.
        const float cx = anchors[i].x + r[0] / side;
        const float cy = anchors[i].y + r[1] / side;
        const float w = r[2] / side;
        const float h = r[3] / side;
        const cv::Rect2f inInput(cx - w / 2, cy - h / 2, w, h);
        // Undoes the letterbox: with top 0.25 and height 0.5, an input y of 0.5 becomes 0.5 and
        // one of 0.25 becomes 0. Nothing is clamped, so a box may reach outside 0..1.
        const cv::Rect2f inImage((inInput.x - letterbox.left) / letterbox.width,
                                 (inInput.y - letterbox.top) / letterbox.height,
                                 inInput.width / letterbox.width, inInput.height / letterbox.height);
        found.push_back(Detection{inImage, score, 0});
    }
    return found;
}

}  // namespace vudazuva::vision::blazeface
