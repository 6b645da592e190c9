#pragma once
// The application on GtkApplication: one primary instance per user session; a later launch
// hands its command line to the primary over D-Bus and exits. It also keeps the menu bar
// that every window shows and the responder chain its items travel.

#include "platform/application.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace vellumo::platform::gtk {

class GtkTopWindow;

class GtkApp final : public Application {
public:
    // `version` is what the about panel shows.
    GtkApp(const std::string& applicationId, std::string version = {});
    ~GtkApp() override;

    // Runs until the application terminates; the exit status of this process.
    int run(int argc, char** argv, ApplicationDelegate& delegate);

    void terminate() override;
    void activate() override;
    void setMainMenu(const MenuBar& menu) override;
    AlertResponse runModal(const Alert& alert) override;
    void choosePhotos(Completion<std::vector<std::string>> chosen) override;
    void chooseFolder(Completion<std::optional<std::string>> chosen) override;
    bool respondsTo(std::string_view action) const override;
    void perform(std::string_view action) override;

    // For the windows: register a top-level window and what it must do before the end.
    void addWindow(GtkWindow* window, GtkTopWindow& owner);
    void removeWindow(GtkWindow* window);
    void addTerminationStep(std::function<void()> step);
    // The user closed a window; true when the window may go.
    bool windowWillClose();

    // From the focused web view of the active window up to the delegate.
    std::vector<Responder*> responderChain() const;
    // The open windows, first opened first.
    std::vector<GtkWindow*> windows() const;

private:
    GtkWindow* activeWindow() const;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellumo::platform::gtk
