/*
 * Derives the launch mode by looking for two options as whole, case-sensitive arguments; their
 * position and repeats make no difference.
 */
#include "entry/arguments.hpp"

#include <algorithm>

namespace vellumo {

bool hasArgument(const std::vector<std::string_view>& arguments, std::string_view option) {
    return std::ranges::find(arguments, option) != arguments.end();
}

LaunchMode launchModeFor(const std::vector<std::string_view>& arguments) {
    return {.checkUpdate = hasArgument(arguments, kCheckUpdateOption),
            .ask = hasArgument(arguments, kAskOption)};
}

}  // namespace vellumo
