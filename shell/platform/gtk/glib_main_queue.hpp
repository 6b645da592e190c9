#pragma once
// The main queue on the GLib main loop: idle sources and timeout sources.

#include "platform/main_queue.hpp"

namespace vellumo::platform::gtk {

class GLibMainQueue final : public MainQueue {
public:
    void async(std::function<void()> task) override;
    void after(double seconds, std::function<void()> task) override;
};

}  // namespace vellumo::platform::gtk
