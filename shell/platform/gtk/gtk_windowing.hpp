/*
 * A factory that keeps the application and the defaults so that callers need not supply them for
 * each window.
 */
#pragma once
// Windows and web views on GTK and WebKitGTK.

#include "platform/platform.hpp"

namespace vellumo::platform::gtk {

class GtkApp;
class KeyFileDefaults;

class GtkWindowing final : public Windowing {
public:
    GtkWindowing(GtkApp& app, KeyFileDefaults& defaults) : app_(app), defaults_(defaults) {}

    std::unique_ptr<WebView> createWebView(const WebViewConfiguration& configuration,
                                           WebViewDelegate& delegate) override;
    std::unique_ptr<Window> createWindow(Rect contentRect, WindowResponder& responder) override;

private:
    // Borrowed, not owned: both must outlive this object, because createWindow hands them on.
    GtkApp& app_;
    KeyFileDefaults& defaults_;
};

}  // namespace vellumo::platform::gtk
