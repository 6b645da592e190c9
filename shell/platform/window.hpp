#pragma once
// A top-level window holding one web view.

#include "platform/alert.hpp"
#include "platform/completion.hpp"
#include "platform/geometry.hpp"
#include "platform/responder.hpp"

#include <string>

namespace vellumo::platform {

class WebView;

// What a window asks of its owner when an event finds nobody to handle it.
class WindowResponder {
public:
    virtual ~WindowResponder() = default;

    // The platform's default plays the error bell.
    virtual void noResponder() = 0;
};

// Answers "miniaturize:", "zoom:" and "toggleFullScreen:" as a responder.
class Window : public Responder {
public:
    virtual void setTitle(const std::string& title) = 0;
    virtual void setMinSize(Size size) = 0;
    virtual void setContentView(WebView& view) = 0;

    // From now on the frame is saved under `name` whenever it changes, and at quit.
    virtual void setFrameAutosaveName(const std::string& name) = 0;
    // Restores the frame saved under `name`; false when none is saved.
    virtual bool setFrameUsingName(const std::string& name) = 0;
    virtual void center() = 0;

    virtual void makeKeyAndOrderFront() = 0;

    // Shows `alert` modal for this window only and returns at once; `done` gets the answer,
    // kAlertDismissed when the window goes away first.
    virtual void beginSheet(const Alert& alert, Completion<AlertResponse> done) = 0;
};

}  // namespace vellumo::platform
