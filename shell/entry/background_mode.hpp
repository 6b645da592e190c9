#pragma once
// The window-less launch: one update check, ended by the check itself or by a time bound.

#include "entry/process_values.hpp"
#include "platform/platform.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace vellumo {

// Seconds the background mode may live: longer when the check may wait for the user's answer.
constexpr double backgroundBound(bool ask) { return ask ? 120.0 : 60.0; }

using UpdateCheck = std::function<void(const platform::BackgroundServices&, const ProcessValues&, bool ask)>;

// Starts the check, with "--ask" read from `arguments` (the command line without the program's
// name), and schedules the bound; the caller then runs the main loop.
void startBackgroundMode(const platform::BackgroundServices& services, const ProcessValues& values,
                         const std::vector<std::string_view>& arguments, const UpdateCheck& checkForUpdate);

}  // namespace vellumo
