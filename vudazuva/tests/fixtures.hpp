#pragma once
// Small files for the decoding and command-line tests, made on the spot.

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vudazuva::testing {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void writeBytes(const std::string& path, const Bytes& bytes);
Bytes readBytes(const std::string& path);

// The EXIF block of an APP1 marker ("Exif\0\0" and a TIFF header) holding one orientation tag.
Bytes exifWithOrientation(int orientation, bool bigEndian = false);

struct JpegOptions {
    int quality = 95;
    bool progressive = false;
    unsigned restartInterval = 0;  // in MCUs; 0 for none
};

// A JPEG written by libjpeg from an 8-bit BGR or grey image, with `app1` (an EXIF block) when given.
Bytes jpegBytes(const cv::Mat& image, const std::optional<Bytes>& app1 = std::nullopt, JpegOptions options = {});

// A CMYK JPEG of one colour, written the way Adobe's programs write them (with the Adobe marker,
// so the stored values are 255 minus the ink).
Bytes cmykJpegBytes(int width, int height, std::array<unsigned char, 4> stored);

// `jpeg` with the frame header's size replaced: a small file declaring a huge picture.
Bytes withDeclaredJpegSize(Bytes jpeg, std::uint16_t width, std::uint16_t height);

// A PNG of `image` with an eXIf chunk holding `exif` (an EXIF block as for JPEG; its
// "Exif\0\0" prefix is dropped, as PNG wants).
Bytes pngWithExif(const cv::Mat& image, const Bytes& exif);

// A PNG signature and IHDR chunk (with its CRC) declaring `width` x `height`, then IEND.
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height);

// A progressive JPEG of `components` components (1x1 sampling) made only of spectral scans,
// each an end-of-band run over every block: tiny files that make libjpeg keep, and walk, every
// coefficient of the declared size. `rounds` repeats the scans of all components.
Bytes progressiveEobJpeg(std::uint16_t width, std::uint16_t height, int components, int rounds);

// A deflated 8-bit RGB TIFF of one grey, `rowsPerStrip` rows to a strip (all strips share one
// compressed block, so the file stays small).
Bytes greyTiff(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip);

// A GIF of `image` (BGR, at most 256 colours) through giflib, optionally interlaced, with
// `transparent` as its transparent colour (the index of a colour of the image) when given.
Bytes gifBytes(const cv::Mat& image, bool interlaced = false, std::optional<cv::Vec3b> transparent = std::nullopt);

// A GIF of one small frame on a canvas of `width` x `height` (its logical screen).
Bytes gifCanvas(std::uint16_t width, std::uint16_t height);

// A lossy WebP of `image` in the extended container with an EXIF chunk holding `exif` (an
// EXIF block as for JPEG), without its "Exif\0\0" prefix unless `keepPrefix`.
Bytes webpWithExif(const cv::Mat& image, const Bytes& exif, bool keepPrefix = false);

// Four solid quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
cv::Mat quadrants(int width, int height);
extern const std::array<cv::Vec3b, 4> kQuadrantColours;  // in that order, BGR

}  // namespace vudazuva::testing
