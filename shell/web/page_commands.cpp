// The View menu's two page commands, which reach the delegate at the end of the responder chain.

#include "app/app_delegate.hpp"

namespace vellumo {
namespace {

constexpr std::string_view kGoHome = "goHome";
constexpr std::string_view kReloadPage = "reloadPage";

}  // namespace

void AppDelegate::goHome() { web->loadRequest({.url = values_.HOME_URL, .timeoutSeconds = 60}); }

void AppDelegate::reloadPage() { web->reload(); }

bool AppDelegate::respondsTo(std::string_view action) const {
    // Both act on the web view, which exists once the launch has finished.
    return web && (action == kGoHome || action == kReloadPage);
}

void AppDelegate::perform(std::string_view action) {
    if (action == kGoHome) goHome();
    else if (action == kReloadPage) reloadPage();
}

}  // namespace vellumo
