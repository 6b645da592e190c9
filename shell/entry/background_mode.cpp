/*
 * Starts the update check first, then queues a timed exit with status 0 as the fallback.
 */
#include "entry/background_mode.hpp"

#include "entry/arguments.hpp"

namespace vellumo {

void startBackgroundMode(const platform::BackgroundServices& services, const ProcessValues& values,
                         const std::vector<std::string_view>& arguments, const UpdateCheck& checkForUpdate) {
    const bool ask = launchModeFor(arguments).ask;
    checkForUpdate(services, values, ask);
    platform::ProcessExit& exit = services.exit;
    // Runs after this function has returned, so the exit object must outlive the main loop.
    services.mainQueue.after(backgroundBound(ask), [&exit] { exit.exit(0); });
}

}  // namespace vellumo
