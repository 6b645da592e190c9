/*
 * Turns the analyses' observations into the fields of one record. fill hands the same Out to four
 * setters, each writing its own field, so none depends on what another wrote. Rectangles pass
 * through boxFrom and roundTo; a feature print is narrowed to half precision and then encoded as
 * Base64. Without observations, subject and print stay as they were.
 */
#include "postprocess.hpp"

#include "base64.hpp"
#include "half.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vudazuva {

bool passesThreshold(float confidence) { return confidence > kLabelThreshold; }

float roundTo(float value, int decimals) {
    float scale = 1.0f;
    for (int i = 0; i < decimals; ++i) scale *= 10.0f;
    // 0.125 to 2 places: 12.5 rounds to 13, which gives 0.13.
    return std::round(value * scale) / scale;  // std::round on a float: halves away from zero
}

Box boxFrom(const vision::NormalizedRect& rect) {
    // A maxY of 0.75 above the bottom edge is a top of 0.25 below the top edge.
    const double top = 1.0 - rect.maxY();  // the turn of the origin, in double as the getters give it
    return {roundTo(static_cast<float>(rect.minX), 3), roundTo(static_cast<float>(top), 3),
            roundTo(static_cast<float>(rect.width), 3), roundTo(static_cast<float>(rect.height), 3)};
}

std::string packPrint(const vision::FeaturePrint& print) {
    const std::size_t n = print.elementCount;
    // Whole floats only: 1 to 3 leftover bytes are dropped, and the output stays 2 * n bytes long
    // whatever k is.
    const std::size_t k = print.data.size() / 4;
    std::vector<unsigned char> bytes(2 * n, 0);
    for (std::size_t i = 0; i < std::min(k, n); ++i) {
        const unsigned char* p = &print.data[4 * i];
        const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                   (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
        const std::uint16_t word = half(std::bit_cast<float>(bits));
        bytes[2 * i] = static_cast<unsigned char>(word & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(word >> 8);
    }
    return base64(bytes);
}

void setLabels(Out& out, const std::vector<vision::Classification>& classifications) {
    for (const auto& c : classifications) {
        // The unrounded confidence is tested, so 0.121 passes and is written as 0.12. A repeated
        // identifier keeps its last value.
        if (passesThreshold(c.confidence)) out.labels[c.identifier] = roundTo(c.confidence, 2);
    }
}

void setFaces(Out& out, const std::vector<vision::NormalizedRect>& faces) {
    out.faces.clear();
    for (const auto& rect : faces) out.faces.push_back(boxFrom(rect));
}

void setSubject(Out& out, const std::vector<vision::SaliencyObservation>& saliency) {
    if (saliency.empty() || saliency.front().salientObjects.empty()) return;
    out.subject = boxFrom(saliency.front().salientObjects.front());
}

void setPrint(Out& out, const std::vector<vision::FeaturePrint>& prints) {
    if (prints.empty()) return;
    out.print = packPrint(prints.front());
}

void fill(Out& out, const vision::Observations& observations) {
    setLabels(out, observations.classifications);
    setFaces(out, observations.faces);
    setSubject(out, observations.saliency);
    setPrint(out, observations.featurePrints);
}

}  // namespace vudazuva
