#pragma once
// The embedded web view and what it tells its delegate.

#include <optional>
#include <string>

namespace vellumo::platform {

struct URLRequest {
    std::string url;
    double timeoutSeconds = 60;  // the default of a plain request
};

class WebView {
public:
    virtual ~WebView() = default;

    // Shows `html` with no base address: the page has no host.
    virtual void loadHTMLString(const std::string& html) = 0;
    virtual void loadRequest(const URLRequest& request) = 0;
    virtual void reload() = 0;
    virtual void evaluateJavaScript(const std::string& script) = 0;

    virtual std::optional<std::string> url() const = 0;
    virtual bool isLoading() const = 0;
};

// What the web view asks of the application. Defaults keep the engine's own behaviour.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;

    virtual void webViewDidFinish(WebView&) {}
};

struct WebViewConfiguration {
    bool developerExtrasEnabled = false;
    bool allowsBackForwardNavigationGestures = true;
};

}  // namespace vellumo::platform
