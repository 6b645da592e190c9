#pragma once
// The services the application is built on, handed to it at construction. Production wires
// the GTK implementations; tests wire doubles.

#include "platform/application.hpp"
#include "platform/bundle.hpp"
#include "platform/defaults.hpp"
#include "platform/http.hpp"
#include "platform/main_queue.hpp"
#include "platform/process.hpp"
#include "platform/web_view.hpp"
#include "platform/window.hpp"

#include <memory>

namespace vellumo::platform {

// Makes the windows and web views; they live as long as their owner keeps them.
class Windowing {
public:
    virtual ~Windowing() = default;

    virtual std::unique_ptr<WebView> createWebView(const WebViewConfiguration& configuration,
                                                   WebViewDelegate& delegate) = 0;
    virtual std::unique_ptr<Window> createWindow(Rect contentRect, WindowResponder& responder) = 0;
};

struct Services {
    Application& application;
    MainQueue& mainQueue;
    Windowing& windowing;
    Defaults& defaults;
    Bundle& bundle;
    HTTPClient& http;
    ProcessLauncher& processes;
    System& system;
};

}  // namespace vellumo::platform
