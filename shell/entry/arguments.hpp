#pragma once
// The command line's two options. An option counts only when an argument equals it exactly.

#include <string_view>
#include <vector>

namespace vellumo {

inline constexpr std::string_view kCheckUpdateOption = "--check-update";
inline constexpr std::string_view kAskOption = "--ask";

bool hasArgument(const std::vector<std::string_view>& arguments, std::string_view option);

struct LaunchMode {
    bool checkUpdate = false;  // run the background update check instead of the window
    bool ask = false;          // the check may ask for notification permission; 120 s bound
    bool operator==(const LaunchMode&) const = default;
};

// `arguments` without the program's own name.
LaunchMode launchModeFor(const std::vector<std::string_view>& arguments);

}  // namespace vellumo
