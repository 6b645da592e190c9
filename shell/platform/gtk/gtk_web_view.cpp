#include "platform/gtk/gtk_web_view.hpp"

#include "platform/gtk/glib_time.hpp"

#include <webkit2/webkit2.h>

namespace vellumo::platform::gtk {

struct GtkWebView::State {
    GtkWebView* owner = nullptr;
    WebKitWebView* view = nullptr;
    WebViewDelegate* delegate = nullptr;
    bool loadFailed = false;
    guint watchdog = 0;  // stops a page load that has not committed within its timeout

    void stopWatchdog() {
        if (watchdog) g_source_remove(watchdog);
        watchdog = 0;
    }
};

namespace {

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<GtkWebView::State*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED: state->loadFailed = false; break;
    case WEBKIT_LOAD_COMMITTED: state->stopWatchdog(); break;
    case WEBKIT_LOAD_FINISHED:
        state->stopWatchdog();
        // WebKit also ends a failed load with "finished"; only a real finish counts.
        if (!state->loadFailed) state->delegate->webViewDidFinish(*state->owner);
        break;
    default: break;
    }
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<GtkWebView::State*>(data)->loadFailed = true;
    return FALSE;
}

}  // namespace

GtkWebView::GtkWebView(const WebViewConfiguration& configuration, WebViewDelegate& delegate)
    : state_(std::make_unique<State>()) {
    state_->owner = this;
    state_->delegate = &delegate;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, configuration.developerExtrasEnabled);
    webkit_settings_set_enable_back_forward_navigation_gestures(
        settings, configuration.allowsBackForwardNavigationGestures);
    state_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
    g_object_unref(settings);
    g_object_ref_sink(state_->view);
    g_signal_connect(state_->view, "load-changed", G_CALLBACK(onLoadChanged), state_.get());
    g_signal_connect(state_->view, "load-failed", G_CALLBACK(onLoadFailed), state_.get());
}

GtkWebView::~GtkWebView() {
    state_->stopWatchdog();
    g_signal_handlers_disconnect_by_data(state_->view, state_.get());
    g_object_unref(state_->view);
}

void GtkWebView::loadHTMLString(const std::string& html) {
    state_->stopWatchdog();
    webkit_web_view_load_html(state_->view, html.c_str(), nullptr);
}

void GtkWebView::loadRequest(const URLRequest& request) {
    state_->stopWatchdog();
    webkit_web_view_load_uri(state_->view, request.url.c_str());
    state_->watchdog = g_timeout_add(millisecondsFor(request.timeoutSeconds), +[](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        state->watchdog = 0;
        webkit_web_view_stop_loading(state->view);
        return G_SOURCE_REMOVE;
    }, state_.get());
}

void GtkWebView::reload() { webkit_web_view_reload(state_->view); }

void GtkWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> GtkWebView::url() const {
    const gchar* uri = webkit_web_view_get_uri(state_->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

bool GtkWebView::isLoading() const { return webkit_web_view_is_loading(state_->view); }

void* GtkWebView::widget() const { return state_->view; }

}  // namespace vellumo::platform::gtk
