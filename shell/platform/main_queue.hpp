#pragma once
// The main queue: work that runs on the main thread, now or after a delay.

#include <functional>

namespace vellumo::platform {

class MainQueue {
public:
    virtual ~MainQueue() = default;

    // Runs `task` on the main thread as soon as the loop is free.
    virtual void async(std::function<void()> task) = 0;

    // Runs `task` on the main thread once `seconds` have passed.
    virtual void after(double seconds, std::function<void()> task) = 0;
};

}  // namespace vellumo::platform
