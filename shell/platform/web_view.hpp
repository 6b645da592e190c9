#pragma once
// The embedded web view and what it asks of its delegate.

#include "platform/completion.hpp"
#include "platform/responder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform {

struct URLRequest {
    std::string url;
    double timeoutSeconds = 60;  // the default of a plain request
};

// Answers the editing actions "cut:", "copy:", "paste:" and "selectAll:" while it has the focus.
class WebView : public Responder {
public:
    // Shows `html` with no base address: the page has no host.
    virtual void loadHTMLString(const std::string& html) = 0;
    virtual void loadRequest(const URLRequest& request) = 0;
    virtual void reload() = 0;
    virtual void evaluateJavaScript(const std::string& script) = 0;

    virtual std::optional<std::string> url() const = 0;
    virtual bool isLoading() const = 0;
};

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    std::optional<std::string> url;  // absent when the request has no address
    NavigationType type = NavigationType::other;
};

enum class NavigationPolicy { cancel, allow };

// What the web view asks of the application. Each completion is answered exactly once; the
// defaults answer at once as if no one had been asked: allow, and the dialogs' second button.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;

    virtual void webViewDidFinish(WebView&) {}

    // Files the user dropped onto the page, as absolute paths; the view does not load them.
    virtual void webViewDidReceiveDroppedFiles(WebView&, const std::vector<std::string>&) {}

    // The page's requests through `window.webkit.messageHandlers.vellumo`:
    // postMessage("choosePhotos") and postMessage("chooseFolder"). Every other message is
    // dropped by the view.
    virtual void webViewAskedToChoosePhotos(WebView&) {}
    virtual void webViewAskedToChooseFolder(WebView&) {}

    // A navigation the page starts; unanswered, it is allowed.
    virtual void decidePolicyFor(WebView&, const NavigationAction&, Completion<NavigationPolicy> decide) {
        decide(NavigationPolicy::allow);
    }

    // The page asks for a new window (a link with a target, window.open()). No window is made:
    // the platform gives the page none, whatever the delegate does.
    virtual void createWebViewFor(WebView&, const NavigationAction&) {}

    // The page's alert(), confirm() and prompt(); the page's script waits for the answer.
    virtual void runJavaScriptAlertPanel(WebView&, const std::string& message, Completion<> done) {
        (void)message;
        done();
    }
    virtual void runJavaScriptConfirmPanel(WebView&, const std::string& message, Completion<bool> done) {
        (void)message;
        done(false);
    }
    // Absent text gives the page null.
    virtual void runJavaScriptTextInputPanel(WebView&, const std::string& prompt,
                                             const std::optional<std::string>& defaultText,
                                             Completion<std::optional<std::string>> done) {
        (void)prompt;
        (void)defaultText;
        done(std::nullopt);
    }
};

struct WebViewConfiguration {
    bool developerExtrasEnabled = false;
    bool allowsBackForwardNavigationGestures = true;
};

}  // namespace vellumo::platform
