#pragma once
// A scored box found by one of the detectors, and the geometry shared by the analyses.

#include "vision/observations.hpp"

#include <opencv2/core/types.hpp>

#include <vector>

namespace vudazuva::vision {

// `box` is normalised to the analysed image with the origin at its top-left corner, as the
// networks see it; toNormalizedRect turns it into the bottom-left form the observations use.
struct Detection {
    cv::Rect2f box;
    float score = 0;
    int classIndex = -1;
};

float intersectionOverUnion(const cv::Rect2f& a, const cv::Rect2f& b);

// Greedy non-maximum suppression: best score first, a box is dropped when it overlaps a kept
// one by more than `maxOverlap` (intersection over union). The result is in descending score.
std::vector<Detection> suppressOverlaps(std::vector<Detection> detections, float maxOverlap);

NormalizedRect toNormalizedRect(const cv::Rect2f& topLeftBox);

}  // namespace vudazuva::vision
