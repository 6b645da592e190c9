#pragma once
// Opening and decoding one image file for the analyses.

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vudazuva {

// The most pixels a file may declare. Above every camera sensor (the largest are near 100 MP),
// low enough that a full decode stays under half a gigabyte; a file declaring more is refused
// from its header alone, before any pixel memory is taken.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 27;

struct Decoded {
    cv::Mat image;                     // 8-bit, 3-channel BGR, as a viewer shows it
    std::optional<std::string> error;  // why there is no image, as a sentence
};

// Decodes the image at `path`, reduced by 1/2, 1/4 or 1/8 where its longest side stays at
// least `workingSide` (JPEGs are decoded at that scale, never at full size), with the EXIF
// orientation applied. Only regular files are opened, without blocking. Never throws.
Decoded decodeImage(const std::string& path, int workingSide);

// The largest of 8, 4 and 2 that keeps ceil(longest side / d) >= workingSide, else 1.
int reductionFor(std::uint64_t width, std::uint64_t height, int workingSide);

// Turns a picture stored with EXIF orientation `orientation` (1 to 8) into the upright one.
// Other values leave it as it is.
cv::Mat applyOrientation(const cv::Mat& stored, int orientation);

}  // namespace vudazuva
