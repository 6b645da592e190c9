// The four analyses on two networks: CenterNet gives the labels, the object boxes and the
// feature print from one forward pass; BlazeFace gives the faces; the subject comes from
// their boxes, or from spectral-residual saliency when they found nothing.
#include "vision/analyzer.hpp"

#include "vision/blazeface.hpp"
#include "vision/centernet.hpp"
#include "vision/detection.hpp"
#include "vision/face_check.hpp"
#include "vision/feature_print.hpp"
#include "vision/input.hpp"
#include "vision/labels.hpp"
#include "vision/subject.hpp"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <system_error>

namespace vudazuva::vision {

namespace {

constexpr const char* kObjectModel = "centernet.onnx";
constexpr const char* kFaceModel = "blazeface-back.onnx";

// Peaks this low are no labels, but they still place objects for the subject and vouch for faces.
constexpr float kMinPeakLookedAt = 0.1f;

std::optional<std::string> loadNet(const std::filesystem::path& file, cv::dnn::Net& net) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return "The analysis model " + file.filename().string() + " is missing from " + file.parent_path().string() +
               ".";
    try {
        net = cv::dnn::readNetFromONNX(file.string());
    } catch (const cv::Exception&) {
        return "The analysis model " + file.string() + " could not be loaded.";
    }
    if (net.empty()) return "The analysis model " + file.string() + " could not be loaded.";
    return std::nullopt;
}

cv::Mat resizedTo(const cv::Mat& image, cv::Size size) {
    cv::Mat out;
    const bool shrinking = size.width <= image.cols && size.height <= image.rows;
    cv::resize(image, out, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

std::span<const float> floats(const cv::Mat& blob) {
    CV_Assert(blob.type() == CV_32F && blob.isContinuous());
    return {blob.ptr<float>(), blob.total()};
}

}  // namespace

struct Analyzer::Impl {
    std::optional<std::string> error;
    cv::dnn::Net objects;
    cv::dnn::Net faces;
    std::vector<std::string> objectOutputs{"keypoints", "wh", "embedding"};
    std::vector<std::string> faceOutputs{"boxes16", "scores16", "boxes8", "scores8"};
    std::vector<cv::Point2f> anchors = blazeface::backModelAnchors();
    std::unique_ptr<FaceCheck> faceCheck;

    void runObjects(const cv::Mat& image, Observations& out, Evidence& evidence);
    std::vector<Detection> runFaces(const cv::Mat& image);
};

Analyzer::Analyzer(const std::filesystem::path& modelFolder) : impl_(std::make_unique<Impl>()) {
    impl_->error = loadNet(modelFolder / kObjectModel, impl_->objects);
    if (!impl_->error) impl_->error = loadNet(modelFolder / kFaceModel, impl_->faces);
    if (!impl_->error) {
        impl_->faceCheck = std::make_unique<FaceCheck>(modelFolder);
        impl_->error = impl_->faceCheck->loadError();
    }
}

Analyzer::~Analyzer() = default;

const std::optional<std::string>& Analyzer::loadError() const { return impl_->error; }

void Analyzer::Impl::runObjects(const cv::Mat& image, Observations& out, Evidence& evidence) {
    // The whole image stretched onto the square input: labels and print describe all of it,
    // and boxes come back normalised to the image as they are. RGB, 0 to 255.
    const cv::Mat input = resizedTo(image, cv::Size(centernet::kInputSide, centernet::kInputSide));
    objects.setInput(planarRgbBlob(input, 1.0f, 0.0f));
    std::vector<cv::Mat> blobs;
    objects.forward(blobs, objectOutputs);

    const cv::Mat& scores = blobs[0];
    const cv::Mat& sizes = blobs[1];
    if (scores.dims != 4 || scores.size[1] != centernet::kClasses || sizes.dims != 4 || sizes.size[1] != 4)
        throw std::runtime_error("The object detector gave outputs of an unexpected shape.");
    const centernet::Heatmap heatmap{floats(scores), floats(sizes), scores.size[2], scores.size[3]};
    evidence.classes = centernet::classEvidence(heatmap);
    out.classifications = labels::calibrated(evidence.classes);
    evidence.objects = centernet::peaks(heatmap, kMinPeakLookedAt);

    const auto embedding = floats(blobs[2]);
    if (embedding.size() != centernet::kEmbeddingLength)
        throw std::runtime_error("The object detector gave a feature vector of an unexpected length.");
    out.featurePrints.push_back(packFeaturePrint(l2Normalized(embedding)));
}

std::vector<Detection> Analyzer::Impl::runFaces(const cv::Mat& image) {
    // Letterboxed, so faces keep their proportions whatever the image's shape.
    const int side = blazeface::kInputSide;
    const auto box = blazeface::letterboxFor(image.cols, image.rows, side);
    const cv::Rect content(cvRound(box.left * side), cvRound(box.top * side), cvRound(box.width * side),
                           cvRound(box.height * side));
    cv::Mat input(side, side, CV_8UC3, cv::Scalar::all(0));
    resizedTo(image, content.size()).copyTo(input(content));
    faces.setInput(planarRgbBlob(input, 1.0f / 127.5f, -1.0f));  // RGB, -1 to 1
    std::vector<cv::Mat> blobs;
    faces.forward(blobs, faceOutputs);

    std::vector<float> regressors;
    std::vector<float> logits;
    for (std::size_t head = 0; head < blobs.size(); head += 2) {
        const auto r = floats(blobs[head]);
        const auto l = floats(blobs[head + 1]);
        regressors.insert(regressors.end(), r.begin(), r.end());
        logits.insert(logits.end(), l.begin(), l.end());
    }
    return suppressOverlaps(blazeface::decode(regressors, logits, anchors, box), blazeface::kMaxOverlap);
}

Observations Analyzer::run(const cv::Mat& image, Evidence* evidence) {
    if (impl_->error) throw std::logic_error(*impl_->error);
    if (image.empty() || image.type() != CV_8UC3) throw std::invalid_argument("The image is not 8-bit colour.");

    Observations out;
    Evidence local;
    Evidence& seen = evidence != nullptr ? *evidence : local;
    std::vector<Detection> candidates;
    std::future<void> faces;
    if (cv::getNumThreads() > 1) {
        // The small face network beside the large one: CenterNet's layers leave most cores
        // idle, and the shared thread pool fills them with BlazeFace's work.
        try {
            faces = std::async(std::launch::async, [&] { candidates = impl_->runFaces(image); });
        } catch (const std::system_error&) {
            // No thread to be had just now: the same work, one network after the other.
        }
    }
    if (faces.valid()) {
        try {
            impl_->runObjects(image, out, seen);
        } catch (...) {
            faces.wait();
            throw;
        }
        faces.get();
    } else {
        impl_->runObjects(image, out, seen);
        candidates = impl_->runFaces(image);
    }

    std::vector<Detection> kept;
    cv::Mat grey;
    if (!candidates.empty()) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    for (const auto& face : candidates) {
        FaceCandidate c{face, personScoreAround(face.box, seen.objects), false};
        c.kept = impl_->faceCheck->isFace(grey, c);
        if (c.kept) {
            kept.push_back(face);
            out.faces.push_back(toNormalizedRect(face.box));
        }
        seen.faces.push_back(c);
    }

    auto subject = subjectOfDetections(kept, seen.objects);
    if (!subject) subject = salientRegion(image);
    SaliencyObservation salient;
    if (subject) salient.salientObjects.push_back(toNormalizedRect(*subject));
    out.saliency.push_back(std::move(salient));
    return out;
}

std::filesystem::path defaultModelFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "share" / "vudazuva" / "models";
}

}  // namespace vudazuva::vision
