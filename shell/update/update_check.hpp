#pragma once

#include "entry/process_values.hpp"
#include "platform/platform.hpp"

#include <string_view>

namespace vellumo {

// The defaults key of the feed version last announced, so later runs do not announce it again.
inline constexpr std::string_view kNotifiedVersionKey = "notifiedVersion";
// The feed is small and read once a day: a request that takes longer is given up.
inline constexpr double kFeedTimeoutSeconds = 15;

// The background update check: permission, the feed at values.UPDATE_URL, the comparison with
// the bundle's version, one notice for a version not announced before (or again with `ask`).
// Returns at once; every run ends in one main-queue task that ends the process with status 0.
void checkForUpdate(const platform::BackgroundServices& services, const ProcessValues& values, bool ask);

}  // namespace vellumo
