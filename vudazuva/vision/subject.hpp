#pragma once
// The subject of an image: what the detectors found, or failing that the most salient blob.

#include "vision/detection.hpp"

#include <opencv2/core/mat.hpp>

#include <optional>
#include <span>

namespace vudazuva::vision {

inline constexpr float kSubjectShareOfTopScore = 0.45f;

// Below this best score the detections place nothing that stands out (fitted on the labelled
// set: noise peaks of plain walls, grass and stars stay under it).
inline constexpr float kMinSubjectScore = 0.18f;

// The union of the boxes, faces and objects alike, that score at least `share` of the best
// score among them, clipped to the image; none when there is no detection, or the best
// scores under kMinSubjectScore.
std::optional<cv::Rect2f> subjectOfDetections(std::span<const Detection> faces, std::span<const Detection> objects,
                                              float share = kSubjectShareOfTopScore);

// The brightest blob of OpenCV's spectral-residual saliency, computed on the image shrunk to
// at most kWorkingSide pixels; normalised to the image. The map's border is left out, where the
// residual lights up the image's own edges; none when the image is flat or its map even (a
// texture, noise), so that nothing stands out.
std::optional<cv::Rect2f> salientRegion(const cv::Mat& image);

// The bounding box, normalised, of the connected region around the map's brightest point
// that is at least half as bright; none when the map is empty or flat zero.
std::optional<cv::Rect2f> brightestBlob(const cv::Mat& saliencyMap);

}  // namespace vudazuva::vision
