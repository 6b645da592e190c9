#include "platform/gtk/gtk_window.hpp"

#include "platform/frame.hpp"
#include "platform/gtk/gtk_alert.hpp"
#include "platform/gtk/gtk_application.hpp"
#include "platform/gtk/gtk_menu_bar.hpp"
#include "platform/gtk/gtk_web_view.hpp"
#include "platform/gtk/key_file_defaults.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vellumo::platform::gtk {
namespace {

// Frame changes come in bursts while the user drags; one write once the burst settles.
constexpr guint kSaveDelayMs = 250;

constexpr std::string_view kMiniaturize = "miniaturize:";
constexpr std::string_view kZoom = "zoom:";
constexpr std::string_view kToggleFullScreen = "toggleFullScreen:";

bool placesWindows(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
#else
    (void)widget;
    return false;
#endif
}

std::vector<Rect> workAreas(GdkDisplay* display) {
    std::vector<Rect> areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        areas.push_back({area.x, area.y, area.width, area.height});
    };
    if (primary) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor != primary) add(monitor);
    }
    return areas;
}

}  // namespace

struct GtkTopWindow::State {
    GtkApp* app = nullptr;
    KeyFileDefaults* defaults = nullptr;
    WindowResponder* responder = nullptr;
    GtkWindow* window = nullptr;
    GtkWidget* box = nullptr;      // the menu bar above the content
    GtkWidget* menuBar = nullptr;
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWebView* content = nullptr;
    Size minSize;
    std::string autosaveName;
    guint pendingSave = 0;
    bool centreOnMap = false;  // the frame's decorations are known only once it is mapped
    Size decorations;
    guint pendingCentre = 0;

    void saveFrame() {
        if (pendingSave) g_source_remove(pendingSave);
        pendingSave = 0;
        if (autosaveName.empty() || !gtk_widget_get_realized(GTK_WIDGET(window))) return;
        GdkWindowState flags = gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window)));
        // A maximised or full-screen frame is the screen's, not the one the user chose.
        if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
        Rect frame;
        gtk_window_get_position(window, &frame.x, &frame.y);
        gtk_window_get_size(window, &frame.width, &frame.height);
        defaults->setFrame(autosaveName, frame);
    }

    GdkWindowState windowState() const {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    }

    // Moves the window so that its whole frame, decorations included, is centred in the work area.
    void centre(Size frameExtra) {
        const auto areas = workAreas(gtk_widget_get_display(GTK_WIDGET(window)));
        if (areas.empty()) return;
        int width = 0;
        int height = 0;
        if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_get_size(window, &width, &height);
        else gtk_window_get_default_size(window, &width, &height);
        const Rect& area = areas.front();
        // The position is the frame's top-left corner, so only the frame's size is centred.
        gtk_window_move(window, area.x + (area.width - width - frameExtra.width) / 2,
                        area.y + (area.height - height - frameExtra.height) / 2);
    }
};

namespace {

// The page sees its keys before the menu's: the focused widget first, then the accelerators,
// then the window's own key bindings. The event is always reported handled: WebKit hands a
// key the page left alone back to the window, and an unhandled report would send it round again.
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* state = static_cast<GtkTopWindow::State*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    if (gtk_bindings_activate_event(G_OBJECT(window), event)) return TRUE;
    state->responder->noResponder();
    return TRUE;
}

gboolean onMapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* state = static_cast<GtkTopWindow::State*>(data);
    if (!state->centreOnMap) return FALSE;
    state->centreOnMap = false;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(state->window, &width, &height);
    const Size around{std::max(0, frame.width - width), std::max(0, frame.height - height)};
    if (around.width > 0 || around.height > 0) {
        // Once GTK has finished mapping; a move requested inside the map is not the last word.
        state->decorations = around;
        state->pendingCentre = g_idle_add(+[](gpointer pending) -> gboolean {
            auto* owner = static_cast<GtkTopWindow::State*>(pending);
            owner->pendingCentre = 0;
            owner->centre(owner->decorations);
            return G_SOURCE_REMOVE;
        }, state);
    }
    return FALSE;
}

}  // namespace

GtkTopWindow::GtkTopWindow(GtkApp& app, KeyFileDefaults& defaults, Rect contentRect, WindowResponder& responder)
    : state_(std::make_unique<State>()) {
    state_->app = &app;
    state_->defaults = &defaults;
    state_->responder = &responder;
    // gtk_application_window_new refuses a null application; addWindow below gives it ours.
    state_->window = GTK_WINDOW(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
    g_object_ref_sink(state_->window);
    // The menu bar is our own widget, built from the application's menu.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(state_->window), FALSE);
    gtk_window_add_accel_group(state_->window, state_->accelerators);
    state_->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(state_->window), state_->box);
    gtk_window_set_default_size(state_->window, contentRect.width, contentRect.height);
    gtk_window_move(state_->window, contentRect.x, contentRect.y);

    g_signal_connect(state_->window, "key-press-event", G_CALLBACK(onKeyPress), state_.get());
    g_signal_connect_after(state_->window, "map-event", G_CALLBACK(onMapped), state_.get());
    g_signal_connect(state_->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        return !static_cast<State*>(data)->app->windowWillClose();
    }), state_.get());
    app.addTerminationStep([state = state_.get()] { state->saveFrame(); });
    app.addWindow(state_->window, *this);
}

GtkTopWindow::~GtkTopWindow() {
    state_->app->removeWindow(state_->window);
    if (state_->pendingSave) g_source_remove(state_->pendingSave);
    if (state_->pendingCentre) g_source_remove(state_->pendingCentre);
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    gtk_widget_destroy(GTK_WIDGET(state_->window));
    g_object_unref(state_->window);
    g_object_unref(state_->accelerators);
}

void GtkTopWindow::setTitle(const std::string& title) { gtk_window_set_title(state_->window, title.c_str()); }

void GtkTopWindow::setMinSize(Size size) {
    state_->minSize = size;
    GdkGeometry geometry{};
    geometry.min_width = size.width;
    geometry.min_height = size.height;
    gtk_window_set_geometry_hints(state_->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void GtkTopWindow::setContentView(WebView& view) {
    auto& webView = dynamic_cast<GtkWebView&>(view);
    if (state_->content) gtk_container_remove(GTK_CONTAINER(state_->box), GTK_WIDGET(state_->content->widget()));
    state_->content = &webView;
    gtk_box_pack_end(GTK_BOX(state_->box), GTK_WIDGET(webView.widget()), TRUE, TRUE, 0);
}

void GtkTopWindow::showMenuBar(const MenuBar& menu, const std::string& applicationName) {
    if (state_->menuBar) gtk_widget_destroy(state_->menuBar);
    GtkApp* app = state_->app;
    state_->menuBar = buildMenuBar(menu, state_->accelerators,
                                   {.applicationName = applicationName,
                                    .chain = [app] { return app->responderChain(); },
                                    .windows = [app] { return app->windows(); }});
    gtk_box_pack_start(GTK_BOX(state_->box), state_->menuBar, FALSE, FALSE, 0);
    gtk_widget_show_all(state_->menuBar);
}

std::vector<Responder*> GtkTopWindow::responders() {
    std::vector<Responder*> chain;
    if (state_->content && gtk_widget_has_focus(GTK_WIDGET(state_->content->widget()))) chain.push_back(state_->content);
    chain.push_back(this);
    return chain;
}

void GtkTopWindow::setFrameAutosaveName(const std::string& name) {
    const bool first = state_->autosaveName.empty();
    state_->autosaveName = name;
    if (!first) return;
    g_signal_connect(state_->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        if (state->pendingSave) g_source_remove(state->pendingSave);
        state->pendingSave = g_timeout_add(kSaveDelayMs, +[](gpointer self) -> gboolean {
            auto* owner = static_cast<State*>(self);
            owner->pendingSave = 0;
            owner->saveFrame();
            return G_SOURCE_REMOVE;
        }, state);
        return FALSE;
    }), state_.get());
}

bool GtkTopWindow::setFrameUsingName(const std::string& name) {
    const auto saved = state_->defaults->frame(name);
    if (!saved) return false;
    GtkWidget* widget = GTK_WIDGET(state_->window);
    const Rect frame = clampFrameToWorkAreas(*saved, workAreas(gtk_widget_get_display(widget)), state_->minSize);
    gtk_window_set_position(state_->window, GTK_WIN_POS_NONE);
    gtk_window_resize(state_->window, frame.width, frame.height);
    gtk_window_set_default_size(state_->window, frame.width, frame.height);
    // Wayland compositors place windows themselves: only the size comes back there.
    if (placesWindows(widget)) gtk_window_move(state_->window, frame.x, frame.y);
    return true;
}

void GtkTopWindow::center() {
    // Placed by hand: GTK's own centring policy loses to a position set earlier. Without a
    // window manager there are no decorations; with one, the frame is centred again once mapped.
    state_->centre({});
    state_->centreOnMap = true;
}

void GtkTopWindow::makeKeyAndOrderFront() {
    gtk_widget_show_all(GTK_WIDGET(state_->window));
    gtk_window_present(state_->window);
}

void GtkTopWindow::beginSheet(const Alert& alert, Completion<AlertResponse> done) {
    GtkWidget* dialog = createAlertDialog(state_->window, alert);
    auto* pending = new Completion<AlertResponse>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* answered, gint responseId, gpointer data) {
        // The answer is read before the dialog goes; destroying it gives no second answer.
        (*static_cast<Completion<AlertResponse>*>(data))(alertResponse(GTK_WIDGET(answered), responseId));
        gtk_widget_destroy(GTK_WIDGET(answered));
    }), pending);
    // Destroyed with its window before an answer: the completion's last copy answers "dismissed".
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* completion = static_cast<Completion<AlertResponse>*>(data);
        (*completion)(AlertResponse{});
        delete completion;
    }), pending);
    gtk_widget_show(dialog);
}

bool GtkTopWindow::respondsTo(std::string_view action) const {
    return action == kMiniaturize || action == kZoom || action == kToggleFullScreen;
}

void GtkTopWindow::perform(std::string_view action) {
    const GdkWindowState flags = state_->windowState();
    if (action == kMiniaturize) {
        gtk_window_iconify(state_->window);
    } else if (action == kZoom) {
        if (flags & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(state_->window);
        else gtk_window_maximize(state_->window);
    } else if (action == kToggleFullScreen) {
        if (flags & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(state_->window);
        else gtk_window_fullscreen(state_->window);
    }
}

}  // namespace vellumo::platform::gtk
