#include "vision/threads.hpp"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

namespace vudazuva::vision {

int startableThreads(int wanted) {
    std::latch release(1);
    std::vector<std::thread> started;
    started.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
    // All held at once, since the limit counts the threads alive together.
    for (int i = 0; i < wanted; ++i) {
        try {
            started.emplace_back([&release] { release.wait(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    release.count_down();
    for (auto& t : started) t.join();
    return static_cast<int>(started.size());
}

void fitThreadPool(int spare) {
    // A pool of n runs n - 1 workers beside the calling thread; the face network takes one more.
    const int pool = std::clamp(spare - 1, 1, kMaxPool);
    cv::setNumThreads(std::min(pool, cv::getNumberOfCPUs()));
}

}  // namespace vudazuva::vision
