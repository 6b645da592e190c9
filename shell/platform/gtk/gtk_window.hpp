#pragma once
// A top-level GtkApplicationWindow: the application's menu bar above one web view, and a frame
// kept in the defaults under its autosave name.

#include "platform/menu.hpp"
#include "platform/window.hpp"

#include <memory>
#include <vector>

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
    void beginSheet(const Alert& alert, Completion<AlertResponse> done) override;
    bool respondsTo(std::string_view action) const override;
    void perform(std::string_view action) override;

    // For the application: the menu bar to show, and this window's part of the responder chain.
    void showMenuBar(const MenuBar& menu, const std::string& applicationName);
    std::vector<Responder*> responders();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vellumo::platform::gtk
