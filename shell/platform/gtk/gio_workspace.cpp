#include "platform/gtk/gio_workspace.hpp"

#include "platform/gtk/gl_renderer.hpp"

#include <gtk/gtk.h>

namespace vellumo::platform::gtk {

bool GioWorkspace::openURL(const std::string& url) {
    // The display's launch context carries the startup notification, so the handler's window
    // is allowed to come to the front.
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
    if (toolkitGLTurnedOff()) {
        // The handler gets the user's GL setting, not the one this process gave its toolkit.
        if (!context) context = g_app_launch_context_new();
        g_app_launch_context_unsetenv(context, "GDK_GL");
    }
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    return opened;
}

}  // namespace vellumo::platform::gtk
