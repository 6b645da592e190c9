#pragma once
// The four analyses of one image, run on networks loaded once per process.

#include "vision/blazeface.hpp"
#include "vision/centernet.hpp"
#include "vision/detection.hpp"
#include "vision/observations.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cv {
class Mat;
}

namespace vudazuva::vision {

// The largest side the saliency estimate works at.
inline constexpr int kWorkingSide = 640;

// The smallest picture whose every pixel the networks still see: CenterNet stretches the whole
// image onto its square input, so the short side needs its width too; BlazeFace letterboxes the
// long side onto its own. Decoding may reduce an image down to this and no further.
inline constexpr int kSmallestShortSide = centernet::kInputSide;
inline constexpr int kSmallestLongSide = blazeface::kInputSide;

// A face the face network proposed, with the person detector's word on it.
struct FaceCandidate {
    Detection face;
    float personScore = 0;  // the best person box around the face's centre, 0 for none
    bool kept = false;
};

// What the analyses were made from, for fitting and measuring them (bench/vudazuva).
struct Evidence {
    std::vector<centernet::ClassEvidence> classes;
    std::vector<FaceCandidate> faces;
    std::vector<Detection> objects;  // every heatmap peak of any class worth a look
};

class Analyzer {
public:
    // Loads every model from `modelFolder`. A model that is missing or does not load leaves
    // the analyzer unusable: loadError() says why, and the caller reports it for each image.
    explicit Analyzer(const std::filesystem::path& modelFolder);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    const std::optional<std::string>& loadError() const;

    // `image` is 8-bit, 3-channel BGR with its orientation already applied.
    // `evidence`, when given, receives what the observations were made from.
    Observations run(const cv::Mat& image, Evidence* evidence = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// <folder of the running executable>/../share/vudazuva/models
std::filesystem::path defaultModelFolder();

}  // namespace vudazuva::vision
