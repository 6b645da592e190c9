#pragma once
// A window's GtkMenuBar built from the menu bar's description. Items send their action along
// the responder chain; an item is enabled while some responder answers it, checked when its
// menu opens and when its key is pressed.

#include "platform/menu.hpp"
#include "platform/responder.hpp"

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace vellumo::platform::gtk {

struct MenuBarHooks {
    std::string applicationName;                       // the title of the menu that has none
    std::function<std::vector<Responder*>()> chain;    // front first, as it stands now
    std::function<std::vector<GtkWindow*>()> windows;  // listed in the windows menu
};

// Builds the bar; its key equivalents go into `accelerators`.
GtkWidget* buildMenuBar(const MenuBar& menu, GtkAccelGroup* accelerators, MenuBarHooks hooks);

}  // namespace vellumo::platform::gtk
