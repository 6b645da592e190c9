/*
 * Scales a vector to unit length and packs floats into bytes. The two steps are separate:
 * packFeaturePrint stores the values as given.
 */
#include "vision/feature_print.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace vudazuva::vision {

std::vector<float> l2Normalized(std::span<const float> values) {
    double sumOfSquares = 0;
    for (float v : values) sumOfSquares += static_cast<double>(v) * v;
    std::vector<float> out(values.begin(), values.end());
    // Zero, NaN and infinite sums return the values unscaled. Otherwise 3, 4 becomes 0.6, 0.8.
    if (!(sumOfSquares > 0) || !std::isfinite(sumOfSquares)) return out;
    const double norm = std::sqrt(sumOfSquares);
    for (float& v : out) v = static_cast<float>(v / norm);
    return out;
}

FeaturePrint packFeaturePrint(std::span<const float> values) {
    FeaturePrint print;
    print.elementCount = values.size();
    print.data.reserve(values.size() * 4);
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // Shifting writes the low byte first whatever the host's byte order: 1.0f becomes 00 00 80
        // 3F.
        for (int byte = 0; byte < 4; ++byte) print.data.push_back(static_cast<unsigned char>(bits >> (8 * byte)));
    }
    return print;
}

}  // namespace vudazuva::vision
