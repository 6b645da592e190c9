/*
 * Wraps a WebKitWebView and turns its signals into WebViewDelegate calls. The handlers share one
 * State, which must stay alive until the destructor has disconnected them. A requested load runs
 * under a watchdog until it commits or finishes, and a failed one is remembered so that its
 * "finished" is not reported. Dropped files are noted when the drop arrives and handed over when
 * WebKit tries to navigate to one of them. Policy decisions and script dialogs may be answered
 * after their handler returns, so they are kept referenced until then.
 */
#include "platform/gtk/gtk_web_view.hpp"

#include "platform/gtk/draw_probe.hpp"
#include "platform/gtk/gl_renderer.hpp"
#include "platform/gtk/glib_time.hpp"
#include "platform/launch_arguments.hpp"

#include <algorithm>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace vellumo::platform::gtk {

// Signal handlers and the watchdog hold its raw address, which stays the same because the owner
// keeps it on the heap. The view and the content manager are references given back in the
// destructor; the owner and the delegate are only borrowed.
struct GtkWebView::State {
    GtkWebView* owner = nullptr;
    WebKitWebView* view = nullptr;
    WebViewDelegate* delegate = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Cleared when a load starts, set when it fails, read when it finishes.
    bool loadFailed = false;
    guint watchdog = 0;  // stops a page load that has not committed within its timeout
    std::vector<std::string> droppedFiles;  // of the last drop that brought files

    // Can be called with no timer running. The id is zeroed because removing a source that is
    // already gone makes GLib complain.
    void stopWatchdog() {
        if (watchdog) g_source_remove(watchdog);
        watchdog = 0;
    }
};

namespace {

void probeLoad(WebKitWebView* view, WebKitLoadEvent event) {
    // Taken before the address is looked up, so that the mark gives the time of the event itself.
    const gint64 now = g_get_monotonic_time();
    if (event == WEBKIT_LOAD_COMMITTED) {
        const gchar* uri = webkit_web_view_get_uri(view);
        drawProbeMark("load-committed", now, uri ? uri : "");
    } else if (event == WEBKIT_LOAD_FINISHED) {
        drawProbeMark("load-finished", now);
    }
}

// After WebKit has drawn: what it drew goes to the window at the end of this frame.
gboolean onDrawProbe(GtkWidget*, cairo_t*, gpointer) {
    drawProbeMark("draw", g_get_monotonic_time());
    return FALSE;
}

void onMapProbe(GtkWidget*, gpointer) { drawProbeMark("map", g_get_monotonic_time()); }

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<GtkWebView::State*>(data);
    if (drawProbeEnabled()) probeLoad(view, event);
    switch (event) {
    case WEBKIT_LOAD_STARTED: state->loadFailed = false; break;
    // Once the page commits, the timeout no longer applies, however long the rest of it takes. A
    // load that fails before committing is covered by "finished" below.
    case WEBKIT_LOAD_COMMITTED: state->stopWatchdog(); break;
    case WEBKIT_LOAD_FINISHED:
        state->stopWatchdog();
        // WebKit also ends a failed load with "finished"; only a real finish counts.
        if (!state->loadFailed) state->delegate->webViewDidFinish(*state->owner);
        break;
    default: break;
    }
}

// A failed load keeps what was shown: WebKit's own error page would be in English and would
// replace a status page, so it is never shown.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<GtkWebView::State*>(data)->loadFailed = true;
    // TRUE tells WebKit that the failure has been handled, which keeps its error page away.
    return TRUE;
}

NavigationType navigationTypeOf(WebKitNavigationType type) {
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
    default: return NavigationType::other;
    }
}

NavigationAction actionOf(WebKitNavigationAction* action) {
    NavigationAction result;
    result.type = navigationTypeOf(webkit_navigation_action_get_navigation_type(action));
    if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
        const gchar* uri = webkit_uri_request_get_uri(request);
        // A missing or empty address leaves the result's url as it was constructed.
        if (uri && *uri) result.url = uri;
    }
    return result;
}

// The files of a drop, seen before WebKit takes the drop: dropped files the page does not take
// itself make WebKit load the first one as a file: address.
void onDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer state) {
    gchar** uris = gtk_selection_data_get_uris(data);
    // Null when the data is not a list of addresses, such as dragged text.
    if (!uris) return;
    std::vector<std::string> files;
    for (gchar** uri = uris; *uri; ++uri) {
        if (auto path = pathOfFileURI(*uri)) files.push_back(std::move(*path));
    }
    g_strfreev(uris);
    // A drop can deliver its data several times, once for each format asked for, so a delivery
    // without files leaves the list as it is.
    if (!files.empty()) static_cast<GtkWebView::State*>(state)->droppedFiles = std::move(files);
}

// That load never happens: the view would leave the application for the raw file. The files
// become an open-documents request instead.
bool divertDrop(GtkWebView::State* state, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::optional<std::string> path = pathOfFileURI(request ? webkit_uri_request_get_uri(request) : nullptr);
    if (!path) return false;
    const auto& dropped = state->droppedFiles;
    if (std::find(dropped.begin(), dropped.end(), *path) == dropped.end()) return false;
    // Emptied before the delegate is called, so that one drop is reported once and a later
    // navigation to the same file is not mistaken for it.
    const std::vector<std::string> files = std::exchange(state->droppedFiles, {});
    state->delegate->webViewDidReceiveDroppedFiles(*state->owner, files);
    return true;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // New-window actions go on to the create signal, which makes no window.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* state = static_cast<GtkWebView::State*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // Comes before the delegate's policy question, which a diverted drop never reaches.
    if (divertDrop(state, action)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The delegate may answer after this handler has returned, when WebKit's own reference may be
    // gone. Both ways of completing go through release, which gives this reference back, so it
    // must run exactly once.
    g_object_ref(decision);
    auto release = [decision](NavigationPolicy policy) {
        if (policy == NavigationPolicy::allow) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    };
    state->delegate->decidePolicyFor(*state->owner, actionOf(action),
                                     Completion<NavigationPolicy>(release, [release] { release(NavigationPolicy::allow); }));
    // TRUE claims the decision even while the answer is still outstanding; FALSE would let WebKit
    // decide by itself.
    return TRUE;
}

// The delegate learns where the page wanted to go; the null result tells WebKit that no new view
// was made.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* state = static_cast<GtkWebView::State*>(data);
    state->delegate->createWebViewFor(*state->owner, actionOf(action));
    return nullptr;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* state = static_cast<GtkWebView::State*>(data);
    const std::string message = webkit_script_dialog_get_message(dialog);
    // Keeps the dialog alive past this handler. Each path gives the reference back once: close
    // does it for the three panels, the default case does it directly.
    webkit_script_dialog_ref(dialog);
    // The page's script waits until the dialog is closed, however the answer comes.
    auto close = [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    };
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        state->delegate->runJavaScriptAlertPanel(*state->owner, message, Completion<>(close, close));
        return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        state->delegate->runJavaScriptConfirmPanel(
            *state->owner, message, Completion<bool>([dialog, close](bool confirmed) {
                // The result must be set before the dialog closes, because closing lets the page's
                // script go on with it. The fallback closes without setting one.
                webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
                close();
            }, close));
        return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        const gchar* given = webkit_script_dialog_prompt_get_default_text(dialog);
        // Stays unset when WebKit gives no default text, which the delegate can tell apart from an
        // empty default.
        std::optional<std::string> defaultText;
        if (given) defaultText = given;
        state->delegate->runJavaScriptTextInputPanel(
            *state->owner, message, defaultText,
            Completion<std::optional<std::string>>([dialog, close](std::optional<std::string> text) {
                // Unless the text is set, the page gets null, also for an empty answer.
                if (text) webkit_script_dialog_prompt_set_text(dialog, text->c_str());
                close();
            }, close));
        return TRUE;
    }
    default:
        // A page asking before it is left: WebKit's own answer.
        webkit_script_dialog_unref(dialog);
        // FALSE hands the dialog to WebKit's default handler.
        return FALSE;
    }
}

// The two messages the page may send; anything else, of any type, is dropped here.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<GtkWebView::State*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string_view message = text;
    // Both comparisons come before g_free because message only points into text. The delegate is
    // called after it, with nothing left to release.
    const bool photos = message == "choosePhotos";
    const bool folder = message == "chooseFolder";
    g_free(text);
    if (photos) state->delegate->webViewAskedToChoosePhotos(*state->owner);
    if (folder) state->delegate->webViewAskedToChooseFolder(*state->owner);
}

struct EditingCommand {
    std::string_view action;
    const char* command;
};
// The one list behind respondsTo and perform: an entry added here is both offered to the menus and
// carried out.
constexpr EditingCommand kEditingCommands[] = {
    {"cut:", WEBKIT_EDITING_COMMAND_CUT},
    {"copy:", WEBKIT_EDITING_COMMAND_COPY},
    {"paste:", WEBKIT_EDITING_COMMAND_PASTE},
    {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// Null means that the view does not answer the action.
const char* editingCommandFor(std::string_view action) {
    for (const auto& entry : kEditingCommands) {
        if (entry.action == action) return entry.command;
    }
    return nullptr;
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
    // The policy has to be in the settings before the view is created from them below;
    // engineDefault leaves WebKit's own choice in place.
    switch (accelerationPolicyForThisMachine()) {
    case AccelerationPolicy::never:
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        break;
    case AccelerationPolicy::always:
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        break;
    case AccelerationPolicy::engineDefault: break;
    }
    // Created before the view because WebKit accepts a content manager only at construction. The
    // handler name must be the same in the registration, in the signal's detail and in the
    // destructor.
    state_->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(state_->content, "vellumo");
    g_signal_connect(state_->content, "script-message-received::vellumo", G_CALLBACK(onScriptMessage), state_.get());
    state_->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", state_->content, nullptr));
    g_object_unref(settings);
    // Turns the floating reference into one of our own, so that the widget survives being taken
    // out of a window's container.
    g_object_ref_sink(state_->view);
    g_signal_connect(state_->view, "drag-data-received", G_CALLBACK(onDragDataReceived), state_.get());
    g_signal_connect(state_->view, "load-changed", G_CALLBACK(onLoadChanged), state_.get());
    g_signal_connect(state_->view, "load-failed", G_CALLBACK(onLoadFailed), state_.get());
    g_signal_connect(state_->view, "decide-policy", G_CALLBACK(onDecidePolicy), state_.get());
    g_signal_connect(state_->view, "create", G_CALLBACK(onCreate), state_.get());
    g_signal_connect(state_->view, "script-dialog", G_CALLBACK(onScriptDialog), state_.get());
    if (drawProbeEnabled()) {
        // Connected after the default handler, so that the mark is made once WebKit has drawn.
        g_signal_connect_after(state_->view, "draw", G_CALLBACK(onDrawProbe), state_.get());
        g_signal_connect(state_->view, "map", G_CALLBACK(onMapProbe), state_.get());
    }
    // The view shows only the local server's pages: a proxy of the desktop's must not stand
    // between it and 127.0.0.1.
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(state_->view),
                                                           WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
}

// The timer and the handlers go first, while State is still alive. A container may hold its own
// reference to the widget, which would then outlive this object and go on sending signals to a
// freed State.
GtkWebView::~GtkWebView() {
    state_->stopWatchdog();
    g_signal_handlers_disconnect_by_data(state_->view, state_.get());
    g_signal_handlers_disconnect_by_data(state_->content, state_.get());
    webkit_user_content_manager_unregister_script_message_handler(state_->content, "vellumo");
    g_object_unref(state_->view);
    g_object_unref(state_->content);
}

void GtkWebView::loadHTMLString(const std::string& html) {
    // A timer left from an earlier request would otherwise stop this page instead.
    state_->stopWatchdog();
    webkit_web_view_load_html(state_->view, html.c_str(), nullptr);
}

void GtkWebView::loadRequest(const URLRequest& request) {
    state_->stopWatchdog();
    if (drawProbeEnabled()) drawProbeMark("load-request", g_get_monotonic_time(), request.url);
    webkit_web_view_load_uri(state_->view, request.url.c_str());
    // Each request gets a fresh timer, the previous one having been removed above. If it fires,
    // the load has neither committed nor finished in time and is stopped.
    state_->watchdog = g_timeout_add(millisecondsFor(request.timeoutSeconds), +[](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        // Zeroed before the load is stopped: stopping can bring on load signals that call
        // stopWatchdog, which must not remove the source now running.
        state->watchdog = 0;
        webkit_web_view_stop_loading(state->view);
        return G_SOURCE_REMOVE;
    }, state_.get());
}

void GtkWebView::reload() { webkit_web_view_reload(state_->view); }

// Nothing is reported back: with no callback, the script's result and its errors are both dropped.
// The length is passed explicitly, so WebKit need not look for the end of the text.
void GtkWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Empty until the view has an address. The text is copied because WebKit owns the string and may
// replace it with the next load.
std::optional<std::string> GtkWebView::url() const {
    const gchar* uri = webkit_web_view_get_uri(state_->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

bool GtkWebView::isLoading() const { return webkit_web_view_is_loading(state_->view); }

bool GtkWebView::respondsTo(std::string_view action) const { return editingCommandFor(action) != nullptr; }

void GtkWebView::perform(std::string_view action) {
    // An action outside the table is ignored.
    if (const char* command = editingCommandFor(action)) webkit_web_view_execute_editing_command(state_->view, command);
}

// Borrowed: the caller gets no reference of its own.
void* GtkWebView::widget() const { return state_->view; }

}  // namespace vellumo::platform::gtk
