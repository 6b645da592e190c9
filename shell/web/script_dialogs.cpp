// The page's alert(), confirm() and prompt() as sheets on the main window.

#include "app/app_delegate.hpp"

namespace vellumo {
namespace {

using platform::AlertResponse;
using platform::Completion;

// The sheet's answer, and the same handler for a sheet that goes away unanswered.
Completion<AlertResponse> onSheetEnd(std::function<void(const AlertResponse&)> answer) {
    return Completion<AlertResponse>([answer](AlertResponse response) { answer(response); },
                                     [answer] { answer(AlertResponse{}); });
}

bool endedWithFirstButton(const AlertResponse& response) {
    return response.code == platform::kAlertFirstButtonReturn;
}

}  // namespace

std::string AppDelegate::confirmSecondButton() const {
    // The whole code of the messages locale, asked anew for each dialog.
    return platform_.locale.languageCode() == "it" ? "Annulla" : "Cancel";
}

void AppDelegate::runJavaScriptAlertPanel(platform::WebView&, const std::string& message, Completion<> done) {
    // Without a window there is no one to ask: the alert counts as seen.
    if (!window) return done();
    window->beginSheet({.messageText = message, .buttons = {"OK"}}, onSheetEnd([done](const AlertResponse&) {
        done();
    }));
}

void AppDelegate::runJavaScriptConfirmPanel(platform::WebView&, const std::string& message, Completion<bool> done) {
    if (!window) return done(false);
    window->beginSheet({.messageText = message, .buttons = {"OK", confirmSecondButton()}},
                       onSheetEnd([done](const AlertResponse& response) { done(endedWithFirstButton(response)); }));
}

void AppDelegate::runJavaScriptTextInputPanel(platform::WebView&, const std::string& prompt,
                                              const std::optional<std::string>& defaultText,
                                              Completion<std::optional<std::string>> done) {
    if (!window) return done(std::nullopt);
    window->beginSheet({.messageText = prompt, .buttons = {"OK", "Cancel"}, .textField = defaultText.value_or("")},
                       onSheetEnd([done](const AlertResponse& response) {
                           // "OK" gives the field's text, also when it is empty; anything else null.
                           done(endedWithFirstButton(response) ? std::optional<std::string>(response.text)
                                                               : std::nullopt);
                       }));
}

}  // namespace vellumo
