#pragma once
// Menu commands travel a chain of responders, from the focused web view up to the
// application's delegate; the first that answers an action performs it.

#include <span>
#include <string_view>

namespace vellumo::platform {

class Responder {
public:
    virtual ~Responder() = default;

    // True when this responder performs `action` now; a menu item no responder answers is disabled.
    virtual bool respondsTo(std::string_view action) const {
        (void)action;
        return false;
    }
    virtual void perform(std::string_view action) { (void)action; }
};

// The first responder of `chain` (front first; null entries are skipped) that answers `action`.
Responder* targetFor(std::string_view action, std::span<Responder* const> chain);

// Performs `action` on its target; false when no responder answers it.
bool sendAction(std::string_view action, std::span<Responder* const> chain);

}  // namespace vellumo::platform
