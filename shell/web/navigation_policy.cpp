// The navigation decision and the new-window request, made by the delegate for its web view.

#include "web/navigation_policy.hpp"

#include "app/app_delegate.hpp"

#include <glib.h>

namespace vellumo {

std::optional<std::string> hostOf(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<std::string> host;
    if (const char* given = g_uri_get_host(uri); given && *given) host = given;
    g_uri_unref(uri);
    return host;
}

NavigationDecision navigationDecisionFor(const platform::NavigationAction& action) {
    if (!action.url || action.type != platform::NavigationType::linkActivated) return {};
    if (hostOf(*action.url) == kLocalHost) return {};
    return {.policy = platform::NavigationPolicy::cancel, .openExternally = action.url};
}

void AppDelegate::decidePolicyFor(platform::WebView&, const platform::NavigationAction& action,
                                  platform::Completion<platform::NavigationPolicy> decide) {
    const NavigationDecision decision = navigationDecisionFor(action);
    // Whether a handler took the address is not looked at: the page stays as it was either way.
    if (decision.openExternally) platform_.workspace.openURL(*decision.openExternally);
    decide(decision.policy);
}

void AppDelegate::createWebViewFor(platform::WebView&, const platform::NavigationAction& action) {
    // No second window is ever made: its address, whatever its host, goes to the desktop.
    if (action.url) platform_.workspace.openURL(*action.url);
}

}  // namespace vellumo
