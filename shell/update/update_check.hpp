#pragma once

#include "entry/process_values.hpp"
#include "platform/platform.hpp"

namespace vellumo {

// The background update check. Not built yet: it returns at once, and the background mode's
// time bound ends the process.
void checkForUpdate(const platform::BackgroundServices& services, const ProcessValues& values, bool ask);

}  // namespace vellumo
