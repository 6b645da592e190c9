#include "entry/background_mode.hpp"

namespace vellumo {

void startBackgroundMode(platform::MainQueue& mainQueue, bool ask, const std::function<void(bool ask)>& checkForUpdate,
                         std::function<void(int status)> exitProcess) {
    checkForUpdate(ask);
    mainQueue.after(backgroundBound(ask), [exitProcess = std::move(exitProcess)] { exitProcess(0); });
}

}  // namespace vellumo
