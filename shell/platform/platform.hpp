#pragma once
// The services the application is built on, handed to it at construction. Production wires
// the GTK implementations in gtk/; tests wire doubles.
//
// Which service stands where the original platform stood:
//   shared application, NSApplication      Application (application.hpp): run, terminate,
//     delegate callbacks, open-documents,  activate, the main menu, modal alerts, the photo
//     get-URL event, NSOpenPanel           chooser; the delegate callbacks in ApplicationDelegate
//   NSMenu, NSMenuItem, responder chain    MenuBar (menu.hpp), Responder (responder.hpp)
//   NSWindow, NSAlert sheet                Window (window.hpp), Alert (alert.hpp)
//   WKWebView, WKUIDelegate,               WebView, WebViewDelegate (web_view.hpp), with the
//     WKNavigationDelegate,                files dropped onto the page and its one message
//     WKScriptMessageHandler
//   main dispatch queue, run loop timers   MainQueue (main_queue.hpp)
//   NSURLSession                           HTTPClient (http.hpp)
//   NSUserDefaults, frame autosave         Defaults (defaults.hpp)
//   NSBundle                               Bundle (bundle.hpp)
//   NSTask, NSPipe                         ProcessLauncher, ChildProcess (process.hpp)
//   NSProcessInfo, kill, usleep, NSLog,    System (process.hpp)
//     Application Support folder
//   exit                                   ProcessExit (process.hpp)
//   NSWorkspace openURL:                   Workspace (workspace.hpp)
//   NSFileManager fileExistsAtPath:        FileSystem (file_system.hpp)
//   NSLocale language code, preferred      Locale (locale.hpp)
//     languages
//   UNUserNotificationCenter               NotificationCenter (notifications.hpp)

#include "platform/application.hpp"
#include "platform/bundle.hpp"
#include "platform/defaults.hpp"
#include "platform/file_system.hpp"
#include "platform/http.hpp"
#include "platform/locale.hpp"
#include "platform/main_queue.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/web_view.hpp"
#include "platform/window.hpp"
#include "platform/workspace.hpp"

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

// The windowed application's services.
struct Services {
    Application& application;
    MainQueue& mainQueue;
    Windowing& windowing;
    Defaults& defaults;
    Bundle& bundle;
    HTTPClient& http;
    ProcessLauncher& processes;
    System& system;
    Workspace& workspace;
    FileSystem& files;
    Locale& locale;
};

// The window-less update check's services: no application, no window, no child process.
struct BackgroundServices {
    MainQueue& mainQueue;
    HTTPClient& http;
    Defaults& defaults;
    Bundle& bundle;
    NotificationCenter& notifications;
    Locale& locale;
    ProcessExit& exit;
};

}  // namespace vellumo::platform
