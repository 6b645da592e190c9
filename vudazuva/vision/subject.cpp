#include "vision/subject.hpp"

#include "vision/analyzer.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include <algorithm>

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
    if (!any) return std::nullopt;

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

std::optional<cv::Rect2f> salientRegion(const cv::Mat& image) {
    if (image.empty()) return std::nullopt;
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
    return brightestBlob(map);
}

}  // namespace vudazuva::vision
