#pragma once
// The application on GtkApplication: one primary instance per user session; a later launch
// hands its command line to the primary over D-Bus and exits.

#include "platform/application.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellumo::platform::gtk {

class GtkApp final : public Application {
public:
    explicit GtkApp(const std::string& applicationId);
    ~GtkApp() override;

    // Runs until the application terminates; the exit status of this process.
    int run(int argc, char** argv, ApplicationDelegate& delegate);

    void terminate() override;
    void activate() override;

    // For the windows: register a top-level window and what it must do before the end.
    void addWindow(void* gtkWindow);
    void addTerminationStep(std::function<void()> step);
    // The user closed a window; true when the window may go.
    bool windowWillClose();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellumo::platform::gtk
