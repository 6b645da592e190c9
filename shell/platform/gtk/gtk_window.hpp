#pragma once
// A top-level GtkWindow whose frame is kept in the defaults under its autosave name.

#include "platform/window.hpp"

#include <memory>

namespace vellumo::platform::gtk {

class GtkApp;
class KeyFileDefaults;

class GtkTopWindow final : public Window {
public:
    GtkTopWindow(GtkApp& app, KeyFileDefaults& defaults, Rect contentRect, WindowResponder& responder);
    ~GtkTopWindow() override;

    void setTitle(const std::string& title) override;
    void setMinSize(Size size) override;
    void setContentView(WebView& view) override;
    void setFrameAutosaveName(const std::string& name) override;
    bool setFrameUsingName(const std::string& name) override;
    void center() override;
    void makeKeyAndOrderFront() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vellumo::platform::gtk
