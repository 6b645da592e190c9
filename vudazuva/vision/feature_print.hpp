#pragma once
// The feature print: the backbone's pooled vector, scaled to unit length and packed as
// little-endian single-precision floats.

#include "vision/observations.hpp"

#include <span>
#include <vector>

namespace vudazuva::vision {

// A zero vector stays zero: it has no direction to keep, and a NaN would spoil the record.
std::vector<float> l2Normalized(std::span<const float> values);

FeaturePrint packFeaturePrint(std::span<const float> values);

}  // namespace vudazuva::vision
