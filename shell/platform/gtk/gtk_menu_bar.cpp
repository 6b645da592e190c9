/*
 * Turns a MenuBar description into GTK widgets whose state follows the responder chain. Action
 * items carry their action name and shared hooks instead of a responder, so a click, a key press
 * or an opening menu asks the chain anew. Showing a submenu refreshes its items and, in the
 * windows menu, rebuilds the window entries. Widget data and signal closures own the hooks, which
 * therefore live as long as the widgets need them.
 */
#include "platform/gtk/gtk_menu_bar.hpp"

#include <gtk/gtk.h>
#include <memory>

namespace vellumo::platform::gtk {
namespace {

// Object data keys: the first finds an item's Item, the second marks what listWindows added so
// that the next opening can remove it.
constexpr const char* kActionKey = "vellumo-action";
constexpr const char* kWindowEntryKey = "vellumo-window-entry";

// Owned by its menu widget through g_object_set_data_full and deleted with the widget's data.
struct Item {
    std::string action;
    std::shared_ptr<MenuBarHooks> hooks;

    bool enabled() const {
        const auto chain = hooks->chain();
        return targetFor(action, chain) != nullptr;
    }
};

// Command becomes Control and Control becomes Super, so the two stay distinct: an equivalent with
// both asks for Control+Super.
GdkModifierType modifiersFor(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & kCommandKey) mask |= GDK_CONTROL_MASK;
    if (modifiers & kControlKey) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

// Runs for a click and for a key equivalent alike, since the accelerators are bound to "activate"
// too.
void onActivate(GtkMenuItem* widget, gpointer) {
    const auto* item = static_cast<const Item*>(g_object_get_data(G_OBJECT(widget), kActionKey));
    const auto chain = item->hooks->chain();
    sendAction(item->action, chain);
}

// A key equivalent counts only while the item's action has a responder.
gboolean onCanActivateAccel(GtkWidget* widget, guint, gpointer) {
    const auto* item = static_cast<const Item*>(g_object_get_data(G_OBJECT(widget), kActionKey));
    const bool enabled = item->enabled();
    // Set before returning: on FALSE the signal goes on to GTK's own check, which refuses an
    // insensitive widget. The menu may also not have been opened since the chain last changed.
    gtk_widget_set_sensitive(widget, enabled);
    return enabled;
}

void validateItems(GtkWidget* menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        // Separators and window entries carry no Item and keep their state.
        if (const auto* item = static_cast<const Item*>(g_object_get_data(G_OBJECT(child->data), kActionKey)))
            gtk_widget_set_sensitive(GTK_WIDGET(child->data), item->enabled());
    }
    g_list_free(children);
}

// The open windows, below the menu's own items, rebuilt each time the menu opens.
void listWindows(GtkWidget* menu, const MenuBarHooks& hooks) {
    // The list is a copy of the menu's children, so destroying entries does not disturb the walk.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        if (g_object_get_data(G_OBJECT(child->data), kWindowEntryKey)) gtk_widget_destroy(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    const auto windows = hooks.windows();
    if (windows.empty()) return;
    GtkWidget* separator = gtk_separator_menu_item_new();
    g_object_set_data(G_OBJECT(separator), kWindowEntryKey, GINT_TO_POINTER(1));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    for (GtkWindow* window : windows) {
        const gchar* title = gtk_window_get_title(window);
        GtkWidget* entry = gtk_menu_item_new_with_label(title ? title : "");
        g_object_set_data(G_OBJECT(entry), kWindowEntryKey, GINT_TO_POINTER(1));
        // Tied to the window's lifetime: once the window is finalized the handler is gone, and an
        // entry left in an open menu does nothing.
        g_signal_connect_object(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer target) {
            gtk_window_present(GTK_WINDOW(target));
        }), window, static_cast<GConnectFlags>(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
}

GtkWidget* itemFor(const MenuItem& description, GtkAccelGroup* accelerators, const std::shared_ptr<MenuBarHooks>& hooks) {
    if (description.separator) return gtk_separator_menu_item_new();
    // Plain labels: a title is shown as written, with no mnemonic underscores.
    GtkWidget* widget = gtk_menu_item_new_with_label(description.title.c_str());
    g_object_set_data_full(G_OBJECT(widget), kActionKey, new Item{description.action, hooks},
                           +[](gpointer data) { delete static_cast<Item*>(data); });
    g_signal_connect(widget, "activate", G_CALLBACK(onActivate), nullptr);
    g_signal_connect(widget, "can-activate-accel", G_CALLBACK(onCanActivateAccel), nullptr);
    // Each usable key triggers the item, but only the one at index 0 is shown beside the title. A
    // name GDK does not know is skipped and the item stays.
    for (std::size_t i = 0; i < description.keys.size(); ++i) {
        const KeyEquivalent& key = description.keys[i];
        const guint keyval = gdk_keyval_from_name(key.key.c_str());
        if (keyval == GDK_KEY_VoidSymbol || keyval == 0) continue;
        gtk_widget_add_accelerator(widget, "activate", accelerators, keyval, modifiersFor(key.modifiers),
                                   i == 0 ? GTK_ACCEL_VISIBLE : static_cast<GtkAccelFlags>(0));
    }
    return widget;
}

// What a submenu's "show" handler needs; owned by that connection and deleted with its closure.
struct Opened {
    std::shared_ptr<MenuBarHooks> hooks;
    bool listsWindows;
};

void onMenuShown(GtkWidget* menu, gpointer data) {
    const auto* opened = static_cast<const Opened*>(data);
    validateItems(menu);
    if (opened->listsWindows) listWindows(menu, *opened->hooks);
}

}  // namespace

// The hooks move into one shared object for the whole bar. The returned widget has a floating
// reference, which the container it is packed into takes over.
GtkWidget* buildMenuBar(const MenuBar& menu, GtkAccelGroup* accelerators, MenuBarHooks hooksGiven) {
    auto hooks = std::make_shared<MenuBarHooks>(std::move(hooksGiven));
    GtkWidget* bar = gtk_menu_bar_new();
    for (std::size_t index = 0; index < menu.menus.size(); ++index) {
        const Menu& description = menu.menus[index];
        const std::string& title = description.title.empty() ? hooks->applicationName : description.title;
        GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        for (const MenuItem& item : description.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), itemFor(item, accelerators, hooks));

        const bool listsWindows = menu.windowsMenu == index;
        auto* opened = new Opened{hooks, listsWindows};
        g_signal_connect_data(submenu, "show", G_CALLBACK(onMenuShown), opened,
                              +[](gpointer data, GClosure*) { delete static_cast<Opened*>(data); },
                              static_cast<GConnectFlags>(0));

        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

}  // namespace vellumo::platform::gtk
