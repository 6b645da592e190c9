/*
 * Decides whether a candidate face is accepted. isFace first looks at the candidate's person
 * score, and only when that is too low does cascadeConfirms run the costlier image search.
 * personScoreAround derives such a score from the object detections. The constructor loads the
 * cascades and records a failure instead of throwing it, so loadError has to be consulted before
 * the cascades are used.
 */
#include "vision/face_check.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <array>

namespace vudazuva::vision {

namespace {

constexpr std::array<const char*, 2> kCascades = {"haarcascade_frontalface_default.xml",
                                                  "haarcascade_frontalface_alt2.xml"};
// The face and as much around it again, at a size the cascades' 24-pixel windows fit well.
constexpr float kSurroundings = 1.8f;
constexpr int kCropSide = 96;

}  // namespace

float personScoreAround(const cv::Rect2f& face, std::span<const Detection> objects) {
    const cv::Point2f centre(face.x + face.width / 2, face.y + face.height / 2);
    float best = 0;
    for (const auto& d : objects) {
        // The centre must lie inside, with the right and bottom edges excluded.
        if (d.classIndex == 0 && d.box.contains(centre)) best = std::max(best, d.score);
    }
    return best;
}

struct FaceCheck::Cascades {
    std::array<cv::CascadeClassifier, kCascades.size()> classifiers;
};

FaceCheck::FaceCheck(const std::filesystem::path& modelFolder) : cascades_(std::make_unique<Cascades>()) {
    for (std::size_t i = 0; i < kCascades.size(); ++i) {
        const auto file = modelFolder / kCascades[i];
        bool loaded = false;
        try {
            // Loading can fail by returning false or by throwing; both end in the same error
            // below. The first failure stops the loop and leaves later classifiers empty.
            loaded = cascades_->classifiers[i].load(file.string());
        } catch (const cv::Exception&) {
        }
        if (!loaded) {
            error_ = "The analysis model " + file.string() + " could not be loaded.";
            return;
        }
    }
}

// Defined here, where Cascades is complete, as the unique_ptr needs that to delete it.
FaceCheck::~FaceCheck() = default;

const std::optional<std::string>& FaceCheck::loadError() const { return error_; }

bool FaceCheck::cascadeConfirms(const cv::Mat& grey, const cv::Rect2f& face) {
    const float w = static_cast<float>(grey.cols);
    const float h = static_cast<float>(grey.rows);
    // Measured in pixels, since normalised width and height have different units. A 100 × 80 face
    // gives a square of 180; scaled to 96, the face is about 53 pixels wide, above the 30-pixel
    // minimum of the search.
    const float side = std::max(face.width * w, face.height * h) * kSurroundings;
    const cv::Point2f centre((face.x + face.width / 2) * w, (face.y + face.height / 2) * h);
    const cv::Rect around = cv::Rect(cvRound(centre.x - side / 2), cvRound(centre.y - side / 2), cvRound(side),
                                     cvRound(side)) &
                            cv::Rect(0, 0, grey.cols, grey.rows);
    // Also catches a face wholly outside the image, whose empty crop resize would reject.
    if (around.width < 8 || around.height < 8) return false;
    cv::Mat crop;
    cv::resize(grey(around), crop, cv::Size(kCropSide, kCropSide), 0, 0, cv::INTER_AREA);
    for (auto& cascade : cascades_->classifiers) {
        std::vector<cv::Rect> found;
        cascade.detectMultiScale(crop, found, 1.05, 3, 0, cv::Size(30, 30));
        if (!found.empty()) return true;
    }
    return false;
}

bool FaceCheck::isFace(const cv::Mat& grey, const FaceCandidate& candidate) {
    return candidate.personScore >= kMinPersonScoreForFace || cascadeConfirms(grey, candidate.face.box);
}

}  // namespace vudazuva::vision
