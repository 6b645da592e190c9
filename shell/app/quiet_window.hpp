#pragma once
// The main window. It answers an event that finds no responder with silence instead of the
// platform's error bell; everything else is the platform window's own.

#include "platform/platform.hpp"

#include <memory>

namespace vellumo {

class QuietWindow final : public platform::Window, private platform::WindowResponder {
public:
    QuietWindow(platform::Windowing& windowing, platform::Rect contentRect)
        : window_(windowing.createWindow(contentRect, *this)) {}

    void setTitle(const std::string& title) override { window_->setTitle(title); }
    void setMinSize(platform::Size size) override { window_->setMinSize(size); }
    void setContentView(platform::WebView& view) override { window_->setContentView(view); }
    void setFrameAutosaveName(const std::string& name) override { window_->setFrameAutosaveName(name); }
    bool setFrameUsingName(const std::string& name) override { return window_->setFrameUsingName(name); }
    void center() override { window_->center(); }
    void makeKeyAndOrderFront() override { window_->makeKeyAndOrderFront(); }
    void beginSheet(const platform::Alert& alert, platform::Completion<platform::AlertResponse> done) override {
        window_->beginSheet(alert, std::move(done));
    }
    bool respondsTo(std::string_view action) const override { return window_->respondsTo(action); }
    void perform(std::string_view action) override { window_->perform(action); }

private:
    void noResponder() override {}

    std::unique_ptr<platform::Window> window_;
};

}  // namespace vellumo
