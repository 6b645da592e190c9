#pragma once
// A native alert: a message, an optional smaller text, buttons and an optional line to type in.

#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform {

struct Alert {
    std::string messageText;
    std::string informativeText;       // empty: none
    std::vector<std::string> buttons;  // in order; the first is the default
    std::optional<std::string> textField;  // an editable line with this text
};

// The answer of the first button; the second is one more, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;
// The alert went away without a button (its window closed).
inline constexpr int kAlertDismissed = 0;

struct AlertResponse {
    int code = kAlertDismissed;
    std::string text;  // the text field's text when the alert ended
};

}  // namespace vellumo::platform
