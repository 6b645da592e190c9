#include "vision/subject.hpp"

#include "vision/analyzer.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include <algorithm>
#include <cmath>

namespace vudazuva::vision {

std::optional<cv::Rect2f> subjectOfDetections(std::span<const Detection> faces, std::span<const Detection> objects,
                                              float share) {
    float top = 0;
    bool any = false;
    for (auto group : {faces, objects})
        for (const auto& d : group) {
            top = any ? std::max(top, d.score) : d.score;
            any = true;
        }
    if (!any || top < kMinSubjectScore) return std::nullopt;

    const float floor = share * top;
    float left = 1, upper = 1, right = 0, lower = 0;
    bool joined = false;
    for (auto group : {faces, objects})
        for (const auto& d : group) {
            if (d.score < floor) continue;
            left = std::min(left, d.box.x);
            upper = std::min(upper, d.box.y);
            right = std::max(right, d.box.x + d.box.width);
            lower = std::max(lower, d.box.y + d.box.height);
            joined = true;
        }
    if (!joined) return std::nullopt;
    left = std::clamp(left, 0.0f, 1.0f);
    upper = std::clamp(upper, 0.0f, 1.0f);
    right = std::clamp(right, 0.0f, 1.0f);
    lower = std::clamp(lower, 0.0f, 1.0f);
    if (right <= left || lower <= upper) return std::nullopt;  // wholly outside the image
    return cv::Rect2f(left, upper, right - left, lower - upper);
}

std::optional<cv::Rect2f> brightestBlob(const cv::Mat& saliencyMap) {
    if (saliencyMap.empty() || saliencyMap.channels() != 1) return std::nullopt;
    cv::Mat map;
    saliencyMap.convertTo(map, CV_32F);
    double maxValue = 0;
    cv::Point brightest;
    cv::minMaxLoc(map, nullptr, &maxValue, nullptr, &brightest);
    if (!(maxValue > 0)) return std::nullopt;

    cv::Mat bright = map >= static_cast<float>(maxValue / 2);
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    cv::connectedComponentsWithStats(bright, labels, stats, centroids, 8, CV_32S);
    const int blob = labels.at<int>(brightest);
    const float w = static_cast<float>(map.cols);
    const float h = static_cast<float>(map.rows);
    return cv::Rect2f(static_cast<float>(stats.at<int>(blob, cv::CC_STAT_LEFT)) / w,
                      static_cast<float>(stats.at<int>(blob, cv::CC_STAT_TOP)) / h,
                      static_cast<float>(stats.at<int>(blob, cv::CC_STAT_WIDTH)) / w,
                      static_cast<float>(stats.at<int>(blob, cv::CC_STAT_HEIGHT)) / h);
}

namespace {

// Grey levels that vary less than this are a flat image: its residual is rounding noise.
constexpr double kMinImageDeviation = 2.0;
// The blurred map's spread against its mean: textures and noise light up evenly, under it.
constexpr double kMinMapContrast = 0.5;
// The share of the map's longest side left out along each edge.
constexpr double kBorderShare = 0.04;

}  // namespace

std::optional<cv::Rect2f> salientRegion(const cv::Mat& image) {
    if (image.empty()) return std::nullopt;
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    if (std::max({deviation[0], deviation[1], deviation[2]}) < kMinImageDeviation) return std::nullopt;
    cv::Mat working = image;
    const int longest = std::max(image.cols, image.rows);
    if (longest > kWorkingSide) {
        const double s = static_cast<double>(kWorkingSide) / longest;
        cv::resize(image, working, cv::Size(std::max(1, cvRound(image.cols * s)), std::max(1, cvRound(image.rows * s))),
                   0, 0, cv::INTER_AREA);
    }
    cv::Mat map;
    if (!cv::saliency::StaticSaliencySpectralResidual::create()->computeSaliency(working, map)) return std::nullopt;

    // The residual comes from a 64-pixel thumbnail and lights up edges; smoothing at that
    // scale joins an object's edges into one blob. A map of at most 160 pixels keeps the
    // smoothing cheap and still places the box to within a pixel of the thumbnail.
    constexpr int kMapSide = 160;
    const int mapLongest = std::max(map.cols, map.rows);
    if (mapLongest > kMapSide) {
        const double s = static_cast<double>(kMapSide) / mapLongest;
        cv::resize(map, map, cv::Size(std::max(1, cvRound(map.cols * s)), std::max(1, cvRound(map.rows * s))), 0, 0,
                   cv::INTER_AREA);
    }
    cv::GaussianBlur(map, map, cv::Size(), std::max(map.cols, map.rows) / 64.0);
    cv::meanStdDev(map, mean, deviation);
    if (!(mean[0] > 0) || deviation[0] / mean[0] < kMinMapContrast) return std::nullopt;
    const int border = static_cast<int>(std::ceil(kBorderShare * std::max(map.cols, map.rows)));
    if (map.cols > 2 * border && map.rows > 2 * border) {
        cv::Mat inner = cv::Mat::zeros(map.size(), map.type());
        const cv::Rect keep(border, border, map.cols - 2 * border, map.rows - 2 * border);
        map(keep).copyTo(inner(keep));
        map = inner;
    }
    return brightestBlob(map);
}

}  // namespace vudazuva::vision
