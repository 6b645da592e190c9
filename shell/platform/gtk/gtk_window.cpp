#include "platform/gtk/gtk_window.hpp"

#include "platform/frame.hpp"
#include "platform/gtk/gtk_application.hpp"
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
    Size minSize;
    std::string autosaveName;
    guint pendingSave = 0;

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
};

GtkTopWindow::GtkTopWindow(GtkApp& app, KeyFileDefaults& defaults, Rect contentRect, WindowResponder& responder)
    : state_(std::make_unique<State>()) {
    state_->app = &app;
    state_->defaults = &defaults;
    state_->responder = &responder;
    state_->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(state_->window);
    gtk_window_set_default_size(state_->window, contentRect.width, contentRect.height);
    gtk_window_move(state_->window, contentRect.x, contentRect.y);
    app.addWindow(state_->window);

    // Runs after every widget had its chance: the key found no one to handle it.
    g_signal_connect_after(state_->window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<State*>(data)->responder->noResponder();
        return TRUE;
    }), state_.get());
    g_signal_connect(state_->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        return !static_cast<State*>(data)->app->windowWillClose();
    }), state_.get());
    app.addTerminationStep([state = state_.get()] { state->saveFrame(); });
}

GtkTopWindow::~GtkTopWindow() {
    if (state_->pendingSave) g_source_remove(state_->pendingSave);
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    gtk_widget_destroy(GTK_WIDGET(state_->window));
    g_object_unref(state_->window);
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
    auto* widget = GTK_WIDGET(dynamic_cast<GtkWebView&>(view).widget());
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(state_->window))) gtk_container_remove(GTK_CONTAINER(state_->window), old);
    gtk_container_add(GTK_CONTAINER(state_->window), widget);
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
    // Placed by hand: GTK's own centring policy loses to a position set earlier.
    GtkWidget* widget = GTK_WIDGET(state_->window);
    const auto areas = workAreas(gtk_widget_get_display(widget));
    if (areas.empty()) return;
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(state_->window, &width, &height);
    const Rect& area = areas.front();
    gtk_window_move(state_->window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkTopWindow::makeKeyAndOrderFront() {
    gtk_widget_show_all(GTK_WIDGET(state_->window));
    gtk_window_present(state_->window);
}

}  // namespace vellumo::platform::gtk
