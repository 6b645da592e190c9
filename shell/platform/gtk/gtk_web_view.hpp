/*
 * Declares a WebView that is backed by a WebKit widget and reports to a delegate. It also answers
 * editing actions as a responder, and its hidden State keeps WebKit's headers out of this one.
 */
#pragma once
// The web view on WebKitGTK.

#include "platform/web_view.hpp"

#include <memory>

namespace vellumo::platform::gtk {

class GtkWebView final : public WebView {
public:
    // Keeps the delegate's address, so the delegate must outlive the view.
    GtkWebView(const WebViewConfiguration& configuration, WebViewDelegate& delegate);
    ~GtkWebView() override;

    void loadHTMLString(const std::string& html) override;
    void loadRequest(const URLRequest& request) override;
    void reload() override;
    void evaluateJavaScript(const std::string& script) override;
    std::optional<std::string> url() const override;
    bool isLoading() const override;
    bool respondsTo(std::string_view action) const override;
    void perform(std::string_view action) override;

    void* widget() const;  // the WebKitWebView

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vellumo::platform::gtk
