#pragma once
// BlazeFace alone takes cats, dogs, cup handles and flowers for faces: each of its faces is
// checked against a second signal, the person detector's box around it or, for faces cropped
// too close for a person to show, OpenCV's frontal-face cascades on the face's surroundings.

#include "vision/analyzer.hpp"
#include "vision/detection.hpp"

#include <opencv2/core/mat.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vudazuva::vision {

// A person box this sure around a face vouches for it.
inline constexpr float kMinPersonScoreForFace = 0.25f;

// The best score of a person box (class 0) that holds the centre of `face`, 0 when none does.
float personScoreAround(const cv::Rect2f& face, std::span<const Detection> objects);

class FaceCheck {
public:
    // Loads the two cascades from `modelFolder`; loadError() says why when one does not load.
    explicit FaceCheck(const std::filesystem::path& modelFolder);
    ~FaceCheck();
    FaceCheck(const FaceCheck&) = delete;
    FaceCheck& operator=(const FaceCheck&) = delete;

    const std::optional<std::string>& loadError() const;

    // Whether a cascade finds a face around the centre of `face` in `grey` (the analysed image).
    bool cascadeConfirms(const cv::Mat& grey, const cv::Rect2f& face);

    // Whether the candidate is taken as a face: a person around it, or else the cascades.
    bool isFace(const cv::Mat& grey, const FaceCandidate& candidate);

private:
    struct Cascades;
    std::unique_ptr<Cascades> cascades_;
    std::optional<std::string> error_;
};

}  // namespace vudazuva::vision
