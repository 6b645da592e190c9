#pragma once
// The COCO-80 CenterNet detector: its class names, and what its heatmap and box sizes mean.

#include "vision/detection.hpp"
#include "vision/observations.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vudazuva::vision::centernet {

inline constexpr int kInputSide = 384;
inline constexpr int kStride = 4;  // heatmap cells per input pixel, each way
inline constexpr int kClasses = 80;
inline constexpr int kEmbeddingLength = 480;
inline constexpr float kMinObjectScore = 0.3f;
inline constexpr std::size_t kMaxObjects = 100;

const std::array<std::string_view, kClasses>& classNames();

// "traffic light" -> "traffic_light": lower case, each space an underscore.
std::string identifierFor(std::string_view className);

// A heatmap laid out as [class][row][column], with the box sizes beside it as
// [4][row][column]: distances from the cell to the left, top, right and bottom edge, in input
// pixels.
struct Heatmap {
    std::span<const float> scores;
    std::span<const float> sizes;
    int rows = 0;
    int columns = 0;
};

// What the heatmap says about one class, the inputs of its calibrated confidence: the best
// peak, the size of the box found there (a fraction of the image), and whether another class
// scores higher at that place, so that the object there is more likely the other one.
struct ClassEvidence {
    int classIndex = 0;
    float peak = 0;
    float boxArea = 0;
    bool outscored = false;
};

// One per class, in class order.
std::vector<ClassEvidence> classEvidence(const Heatmap& heatmap);

// The cells that are the largest of their 3×3 neighbourhood and score at least `minScore`,
// best first and at most `maxCount`, with their boxes normalised to the input.
std::vector<Detection> peaks(const Heatmap& heatmap, float minScore = kMinObjectScore,
                             std::size_t maxCount = kMaxObjects);

}  // namespace vudazuva::vision::centernet
