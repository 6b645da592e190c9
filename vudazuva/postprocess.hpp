#pragma once
// How the analyses' observations become the numbers and strings of the record.

#include "out.hpp"
#include "vision/observations.hpp"

#include <string>
#include <vector>

namespace vudazuva {

// The single-precision number nearest to 0.12; a label needs a confidence strictly above it.
inline constexpr float kLabelThreshold = 0.12f;

bool passesThreshold(float confidence);

// `value` rounded to `decimals` places, halves away from zero; the multiplication, rounding
// and division are all single precision, so the result is what the written number reads as.
float roundTo(float value, int decimals);

// Turns a rectangle with a bottom-left origin into a top-left box, each number rounded to 3
// places. Nothing is clamped: a rectangle past an edge gives numbers outside 0..1.
Box boxFrom(const vision::NormalizedRect& rect);

// The feature print as n binary16 words (n = elementCount), each low byte first, in Base64.
// `data` is read as little-endian floats; words past the data stay zero, floats past n are ignored.
std::string packPrint(const vision::FeaturePrint& print);

void setLabels(Out& out, const std::vector<vision::Classification>& classifications);
void setFaces(Out& out, const std::vector<vision::NormalizedRect>& faces);
// From the first salient object of the first observation only; absent without one.
void setSubject(Out& out, const std::vector<vision::SaliencyObservation>& saliency);
// From the first feature print only; absent without one.
void setPrint(Out& out, const std::vector<vision::FeaturePrint>& prints);

// Sets labels, faces, subject and print, in that order.
void fill(Out& out, const vision::Observations& observations);

}  // namespace vudazuva
