#pragma once
// Opening and decoding one image file for the analyses.

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vudazuva {

// The most pixels a file may declare. Above every camera sensor (the largest are near 100 MP);
// a file declaring more is refused from its header alone, before any pixel memory is taken.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 27;

// The most memory a decode may take, reckoned from the header before any pixel memory is taken:
// the picture as decoded, the decoder's own buffers (libjpeg's coefficients of a progressive
// file, a TIFF strip, WebP's alpha copy) and the file where it is read whole. The networks and
// their buffers take about 130 MiB, so the process stays under 512 MiB whatever a file declares.
inline constexpr std::uint64_t kMaxDecodeBytes = std::uint64_t{320} << 20;

// More scans than any encoder writes (libjpeg's progressive script has 10); each one is a pass
// over every coefficient, so a file of empty scans would otherwise take time without bound.
inline constexpr int kMaxJpegScans = 100;

struct Decoded {
    cv::Mat image;                     // 8-bit, 3-channel BGR, as a viewer shows it
    std::optional<std::string> error;  // why there is no image, as a sentence
};

// The smallest picture the caller can work from: at least `shortest` pixels on the short side
// and `longest` on the long one (0: any).
struct WorkingSize {
    int shortest = 0;
    int longest = 0;
};

// Decodes the image at `path`, reduced by 1/2, 1/4 or 1/8 where it stays at least
// `workingSide` (JPEGs are decoded at that scale, never at full size), with the EXIF
// orientation applied. Only regular files are opened, without blocking. Never throws.
Decoded decodeImage(const std::string& path, WorkingSize workingSide);

// The largest of 8, 4 and 2 that keeps ceil(longest side / d) >= workingSide.longest and
// ceil(shortest side / d) >= workingSide.shortest, else 1.
int reductionFor(std::uint64_t width, std::uint64_t height, WorkingSize workingSide);

// Turns a picture stored with EXIF orientation `orientation` (1 to 8) into the upright one.
// Other values leave it as it is.
cv::Mat applyOrientation(const cv::Mat& stored, int orientation);

}  // namespace vudazuva
