/*
 * Turns the heatmap's evidence into a sorted list of label confidences. calibrated goes through
 * the evidence once, scoring every class and remembering the strongest one under each broader
 * label, then scores the broader labels from those. Both kinds use the same logistic formula with
 * their own weights. Evidence for all 80 classes gives 92 entries.
 */
#include "vision/labels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

namespace vudazuva::vision::labels {

// In the order bias, peak, outscored, logArea. A peak of 0.5 has logit 0, so with a box filling
// the image only the bias remains and the confidence is about 0.83; an area of 0.125 lowers it to
// about 0.80.
const Model kClassModel{1.6003f, 2.2449f, -0.0363f, 0.1140f};
const Model kParentModel{1.7651f, 2.0123f, 0.0f, 0.1896f};

std::string_view parentOf(int classIndex) {
    // COCO's supercategories, in class order, with "people" for its "person".
    static constexpr std::array<std::string_view, centernet::kClasses> kParents{
        "people",     "vehicle",     "vehicle",     "vehicle",     "vehicle",     "vehicle",     "vehicle",
        "vehicle",    "vehicle",     "outdoor",     "outdoor",     "outdoor",     "outdoor",     "outdoor",
        "animal",     "animal",      "animal",      "animal",      "animal",      "animal",      "animal",
        "animal",     "animal",      "animal",      "accessory",   "accessory",   "accessory",   "accessory",
        "accessory",  "sports",      "sports",      "sports",      "sports",      "sports",      "sports",
        "sports",     "sports",      "sports",      "sports",      "kitchenware", "kitchenware", "kitchenware",
        "kitchenware", "kitchenware", "kitchenware", "kitchenware", "food",       "food",        "food",
        "food",       "food",        "food",        "food",        "food",        "food",        "food",
        "furniture",  "furniture",   "furniture",   "furniture",   "furniture",   "furniture",   "electronics",
        "electronics", "electronics", "electronics", "electronics", "electronics", "appliance",  "appliance",
        "appliance",  "appliance",   "appliance",   "indoor",      "indoor",      "indoor",      "indoor",
        "indoor",     "indoor",      "indoor",
    };
    // An index outside the table yields an empty view.
    if (classIndex < 0 || classIndex >= centernet::kClasses) return {};
    return kParents[static_cast<std::size_t>(classIndex)];
}

float Model::probability(float peakScore, bool isOutscored, float boxArea) const {
    // Kept away from 0 and 1, where the logit is infinite; the area below is kept from 0 for the
    // same reason.
    const float p = std::clamp(peakScore, 1e-4f, 1.0f - 1e-4f);
    const float area = std::clamp(boxArea, 1e-4f, 1.0f);
    const float z = bias + peak * std::log(p / (1.0f - p)) + (isOutscored ? outscored : 0.0f) + logArea * std::log(area);
    return 1.0f / (1.0f + std::exp(-z));
}

std::vector<Classification> calibrated(std::span<const centernet::ClassEvidence> evidence) {
    std::vector<Classification> result;
    // Each broader label by its strongest class: the one with the highest peak.
    std::map<std::string_view, const centernet::ClassEvidence*> strongest;
    // The map stores pointers into the evidence, so the span's data must stay in place until the
    // second loop ends. Each classIndex must be a valid class, as the name lookup does not check
    // it.
    for (const auto& e : evidence) {
        result.push_back(Classification{centernet::identifierFor(centernet::classNames()[static_cast<std::size_t>(e.classIndex)]),
                                        kClassModel.probability(e.peak, e.outscored, e.boxArea)});
        const auto parent = parentOf(e.classIndex);
        auto& best = strongest[parent];
        // A new map entry starts as a null pointer, so the first class always fills it. On equal
        // peaks the earlier class stays.
        if (best == nullptr || e.peak > best->peak) best = &e;
    }
    for (const auto& [parent, e] : strongest) {
        // A broader label is not outscored by a sister class: that is the same broader thing.
        result.push_back(Classification{std::string(parent), kParentModel.probability(e->peak, false, e->boxArea)});
    }
    // The stable sort leaves equal confidences in the order they were added: classes first, then
    // broader labels alphabetically, as the map yields them.
    std::stable_sort(result.begin(), result.end(),
                     [](const Classification& l, const Classification& r) { return l.confidence > r.confidence; });
    return result;
}

}  // namespace vudazuva::vision::labels
