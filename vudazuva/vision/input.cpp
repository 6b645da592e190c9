/*
 * Splits interleaved 8-bit BGR pixels into three float planes, scaling each value on the way.
 */
#include "vision/input.hpp"

#include <opencv2/core.hpp>

#include <stdexcept>

namespace vudazuva::vision {

cv::Mat planarRgbBlob(const cv::Mat& bgr, float scale, float offset) {
    if (bgr.empty() || bgr.type() != CV_8UC3) throw std::invalid_argument("The image is not 8-bit colour.");
    const int rows = bgr.rows;
    const int cols = bgr.cols;
    const int shape[] = {1, 3, rows, cols};
    cv::Mat blob(4, shape, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // The new blob is one continuous block, so each plane starts right where the previous one
    // ends, and each pointer simply advances through its own.
    float* r = blob.ptr<float>();
    float* g = r + plane;
    float* b = g + plane;
    for (int y = 0; y < rows; ++y) {
        // Fetched anew for each row, as a view into a larger picture has gaps between its rows.
        const unsigned char* p = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < cols; ++x, p += 3) {
            *b++ = static_cast<float>(p[0]) * scale + offset;
            *g++ = static_cast<float>(p[1]) * scale + offset;
            *r++ = static_cast<float>(p[2]) * scale + offset;
        }
    }
    return blob;
}

}  // namespace vudazuva::vision
