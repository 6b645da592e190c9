/*
 * Builds the GTK web views and windows that callers receive through the abstract WebView and
 * Window types. A window also gets the application and the defaults, while a web view needs
 * neither.
 */
#include "platform/gtk/gtk_windowing.hpp"

#include "platform/gtk/gtk_web_view.hpp"
#include "platform/gtk/gtk_window.hpp"

namespace vellumo::platform::gtk {

std::unique_ptr<WebView> GtkWindowing::createWebView(const WebViewConfiguration& configuration,
                                                     WebViewDelegate& delegate) {
    return std::make_unique<GtkWebView>(configuration, delegate);
}

std::unique_ptr<Window> GtkWindowing::createWindow(Rect contentRect, WindowResponder& responder) {
    return std::make_unique<GtkTopWindow>(app_, defaults_, contentRect, responder);
}

}  // namespace vellumo::platform::gtk
