#pragma once
// What the four image analyses hand back, in the shapes the output record is made from:
// rectangles are normalised to the image with the origin at the bottom-left corner, so the
// record's conversion (turn of the origin, rounding) runs unchanged on top of them.

#include <cstddef>
#include <string>
#include <vector>

namespace vudazuva::vision {

struct NormalizedRect {
    double minX = 0;
    double minY = 0;  // bottom edge, measured upwards from the image's bottom
    double width = 0;
    double height = 0;

    double maxY() const { return minY + height; }
};

struct Classification {
    std::string identifier;
    float confidence = 0;
};

struct SaliencyObservation {
    std::vector<NormalizedRect> salientObjects;
};

struct FeaturePrint {
    std::size_t elementCount = 0;
    std::vector<unsigned char> data;  // little-endian IEEE 754 single-precision floats
};

struct Observations {
    std::vector<Classification> classifications;
    std::vector<NormalizedRect> faces;
    std::vector<SaliencyObservation> saliency;
    std::vector<FeaturePrint> featurePrints;
};

}  // namespace vudazuva::vision
