#pragma once
// MediaPipe's BlazeFace "back" model: its anchors, the decoding of its regressors, and the
// letterbox the image is fitted into.

#include "vision/detection.hpp"

#include <opencv2/core/types.hpp>

#include <span>
#include <vector>

namespace vudazuva::vision::blazeface {

inline constexpr int kInputSide = 256;
inline constexpr int kRegressorsPerAnchor = 16;  // box centre and size, then six key points
// Lower than MediaPipe's 0.5 for small faces: every candidate is checked again (face_check.hpp).
inline constexpr float kMinScore = 0.35f;
inline constexpr float kMaxOverlap = 0.3f;

// Anchor centres of an SSD head, normalised: for each run of equal strides one grid of
// ceil(inputSide / stride) cells, two anchors per cell and per layer of the run, row by row.
std::vector<cv::Point2f> anchorCenters(int inputSide, std::span<const int> layerStrides);

// The back model's 896 anchors: strides 16, 32, 32, 32 on a 256-pixel input.
std::vector<cv::Point2f> backModelAnchors();

// The logistic of the logit clipped to ±100, as MediaPipe does.
float scoreOf(float logit);

// Where the image sits inside the square input, normalised to the input.
struct Letterbox {
    float left = 0;
    float top = 0;
    float width = 1;
    float height = 1;
};

Letterbox letterboxFor(int imageWidth, int imageHeight, int side);

// One box per anchor whose score passes `minScore`, normalised to the image (not the input).
// `regressors` holds kRegressorsPerAnchor values per anchor, `logits` one per anchor.
std::vector<Detection> decode(std::span<const float> regressors, std::span<const float> logits,
                              std::span<const cv::Point2f> anchors, const Letterbox& letterbox,
                              float minScore = kMinScore);

}  // namespace vudazuva::vision::blazeface
