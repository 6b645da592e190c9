#pragma once
// Which navigations of the page stay in the window and which go to the desktop's handlers.

#include "platform/web_view.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellumo {

// The only host whose clicked links stay in the window, compared as text.
inline constexpr std::string_view kLocalHost = "127.0.0.1";

// The host part of `url` as written (an IPv6 literal without its brackets); absent when the
// address has none or does not parse.
std::optional<std::string> hostOf(std::string_view url);

struct NavigationDecision {
    platform::NavigationPolicy policy = platform::NavigationPolicy::allow;
    std::optional<std::string> openExternally;  // the address for the default handler
};

// A navigation the page starts: only a clicked link that leads off 127.0.0.1 is diverted.
NavigationDecision navigationDecisionFor(const platform::NavigationAction& action);

}  // namespace vellumo
