#include "vision/subject.hpp"

#include <opencv2/imgproc.hpp>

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

}  // namespace vudazuva::vision
