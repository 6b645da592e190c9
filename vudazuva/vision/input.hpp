#pragma once
// Network inputs: a picture as the planar float tensor the converted models take.

#include <opencv2/core/mat.hpp>

namespace vudazuva::vision {

// [1, 3, rows, cols] in R, G, B plane order, each value `scale` × byte + `offset`: what
// cv::dnn::blobFromImage(bgr, scale, {}, -offset / scale, true) gives, in one pass instead of four.
cv::Mat planarRgbBlob(const cv::Mat& bgr, float scale, float offset);

}  // namespace vudazuva::vision
