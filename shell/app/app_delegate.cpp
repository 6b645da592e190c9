/*
 * Brings the application up and takes it down. Launch builds the menu and starts the server, then
 * creates the web view, with this delegate as its callback target, before the window that shows
 * it. A waiting page fills the view while waitForServer begins at try 0. Termination ends the
 * server.
 */
#include "app/app_delegate.hpp"

namespace vellumo {

AppDelegate::AppDelegate(platform::Services services, const ProcessValues& values)
    : platform_(services), values_(values) {}

void AppDelegate::applicationWillFinishLaunching() {
    // Links that start the application are routed to applicationOpenURL by the platform, which
    // delivers the launch's requests before applicationDidFinishLaunching.
}

void AppDelegate::applicationDidFinishLaunching() {
    buildMenu();
    startServer();

    platform::WebViewConfiguration configuration;
    configuration.developerExtrasEnabled = true;
    configuration.allowsBackForwardNavigationGestures = false;
    web = platform_.windowing.createWebView(configuration, *this);

    window = std::make_unique<QuietWindow>(platform_.windowing, platform::Rect{0, 0, 1440, 900});
    window->setTitle("Vellumo");
    window->setMinSize({1100, 700});
    window->setContentView(*web);
    window->setFrameAutosaveName("main");
    // Centering is the fallback for when no frame named "main" could be applied.
    if (!window->setFrameUsingName("main")) window->center();
    window->makeKeyAndOrderFront();

    web->loadHTMLString(values_.waitingPage);
    waitForServer(0);
}

void AppDelegate::applicationWillTerminate() {
    if (server) server->terminate();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() { return true; }

}  // namespace vellumo
