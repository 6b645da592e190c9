#pragma once
// Label confidences a person can take at their word: the heatmap's evidence for each class
// turned into the probability that a person agrees the thing is in the photo, and the broader
// labels ("animal", "vehicle" ...) that group the classes, so that a tag page gathers them.

#include "vision/centernet.hpp"
#include "vision/observations.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace vudazuva::vision::labels {

// Every class and every broader label gets a classification.
inline constexpr std::size_t kBroaderLabels = 12;
inline constexpr std::size_t kLabelCount = centernet::kClasses + kBroaderLabels;

// The broader label of a class ("animal" for cat), from COCO's own grouping.
std::string_view parentOf(int classIndex);

// The logistic model of one kind of label: the weights of the logit of the peak, of a higher
// peak of another class at the same place, and of the logarithm of the box's area.
struct Model {
    float bias = 0;
    float peak = 1;
    float outscored = 0;
    float logArea = 0;
    float probability(float peakScore, bool outscored, float boxArea) const;
};

// Fitted on bench/vudazuva/labelled by bench/vudazuva/fit_labels.py.
extern const Model kClassModel;
extern const Model kParentModel;

// One classification per class and per broader label, best first. A broader label takes the
// evidence of its strongest class.
std::vector<Classification> calibrated(std::span<const centernet::ClassEvidence> evidence);

}  // namespace vudazuva::vision::labels
