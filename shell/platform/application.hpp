#pragma once
// The running application and the callbacks it makes to its delegate.

#include "platform/alert.hpp"
#include "platform/completion.hpp"
#include "platform/menu.hpp"
#include "platform/responder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform {

// The last responder of the chain: actions no one before it answers reach it.
class ApplicationDelegate : public Responder {
public:
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // Documents to open: absolute paths, one request per launch or per drop onto the window.
    virtual void applicationOpenFiles(const std::vector<std::string>&) {}
    // A link handed to the application (a get-URL request).
    virtual void applicationOpenURL(const std::string&) {}
};

// Answers "hide:", "terminate:" and "orderFrontStandardAboutPanel:" as a responder.
class Application : public Responder {
public:
    // Quits through the one termination path: the delegate's applicationWillTerminate, then the end.
    virtual void terminate() = 0;

    // Brings the application's window to the front.
    virtual void activate() = 0;

    // Installs the menu bar of every window, now and later.
    virtual void setMainMenu(const MenuBar& menu) = 0;

    // Shows `alert` modal for the whole application and returns once the user has answered.
    virtual AlertResponse runModal(const Alert& alert) = 0;

    // The desktop's file chooser for photos, several at once, over the main window; answers
    // with the absolute paths chosen, none when the user cancels. One at a time: a request
    // while a chooser is open is answered with none at once, so a page cannot stack them.
    virtual void choosePhotos(Completion<std::vector<std::string>> chosen) = 0;

    // The desktop's chooser for one folder, with the same rules: none when cancelled, and a
    // request while any chooser is open is answered with none at once.
    virtual void chooseFolder(Completion<std::optional<std::string>> chosen) = 0;
};

}  // namespace vellumo::platform
