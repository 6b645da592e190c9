#pragma once
// The window-less launch: one update check, ended by the check itself or by a time bound.

#include "platform/main_queue.hpp"

#include <functional>

namespace vellumo {

// Seconds the background mode may live: longer when the check may wait for the user's answer.
constexpr double backgroundBound(bool ask) { return ask ? 120.0 : 60.0; }

// Starts the check and schedules the bound; the caller then runs the main loop.
void startBackgroundMode(platform::MainQueue& mainQueue, bool ask, const std::function<void(bool ask)>& checkForUpdate,
                         std::function<void(int status)> exitProcess);

}  // namespace vellumo
