/*
 * Compares, thins out and converts detector boxes. suppressOverlaps relies on
 * intersectionOverUnion and looks only at score and box, so a box can be dropped in favour of one
 * of another class.
 */
#include "vision/detection.hpp"

#include <algorithm>

namespace vudazuva::vision {

float intersectionOverUnion(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float overlap = (a & b).area();
    const float joined = a.area() + b.area() - overlap;
    // Two empty boxes have no joined area; 0 avoids the division and lets both stay.
    return joined > 0 ? overlap / joined : 0.0f;
}

std::vector<Detection> suppressOverlaps(std::vector<Detection> detections, float maxOverlap) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& l, const Detection& r) { return l.score > r.score; });
    std::vector<Detection> kept;
    for (const auto& candidate : detections) {
        // Compared with kept boxes only: one already dropped suppresses nothing.
        const bool overlapsKept = std::any_of(kept.begin(), kept.end(), [&](const Detection& k) {
            return intersectionOverUnion(k.box, candidate.box) > maxOverlap;
        });
        if (!overlapsKept) kept.push_back(candidate);
    }
    return kept;
}

NormalizedRect toNormalizedRect(const cv::Rect2f& topLeftBox) {
    const double top = topLeftBox.y;
    const double height = topLeftBox.height;
    // A box with top 0.2 and height 0.3 gets minY 0.5.
    return NormalizedRect{topLeftBox.x, 1.0 - (top + height), topLeftBox.width, height};
}

}  // namespace vudazuva::vision
