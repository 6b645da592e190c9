// The one fixed menu bar: Italian titles in every locale, actions sent along the responder chain.

#include "app/app_delegate.hpp"

namespace vellumo {
namespace {

using platform::KeyEquivalent;
using platform::kCommandKey;
using platform::kControlKey;
using platform::Menu;
using platform::MenuBar;
using platform::MenuItem;

// Without keys the item has no shortcut, as with "Zoom"; more than one entry gives the same action
// several shortcuts.
MenuItem item(std::string title, std::string action, std::vector<KeyEquivalent> keys = {}) {
    return {.title = std::move(title), .action = std::move(action), .keys = std::move(keys)};
}

// Only the flag is set; title, action and keys keep their defaults.
MenuItem separator() { return {.separator = true}; }

KeyEquivalent command(std::string key) { return {.key = std::move(key), .modifiers = kCommandKey}; }

}  // namespace

// Builds plain data and touches no member, which lets it be static and be called without a
// delegate or a platform.
platform::MenuBar AppDelegate::menuBar() {
    // A zero-based index into the list below: 0 is the application's menu, 1 "Modifica", 2 "Vista"
    // and 3 "Finestra". Adding, removing or moving a menu ahead of "Finestra" means changing this
    // number too.
    constexpr std::size_t kWindowsMenu = 3;
    // Actions are plain strings, so the compiler does not catch a misspelt one; each must match
    // the name its responder answers to, colon included.
    return {
        .menus =
            {
                Menu{.title = "",  // shows the application's name
                     .items = {item("Informazioni su Vellumo", "orderFrontStandardAboutPanel:"), separator(),
                               item("Nascondi Vellumo", "hide:", {command("h")}),
                               item("Esci da Vellumo", "terminate:", {command("q")})}},
                Menu{.title = "Modifica",
                     .items = {item("Taglia", "cut:", {command("x")}), item("Copia", "copy:", {command("c")}),
                               item("Incolla", "paste:", {command("v")}),
                               item("Seleziona tutto", "selectAll:", {command("a")})}},
                Menu{.title = "Vista",
                     .items = {item("Tutti gli album", "goHome"), item("Ricarica la finestra", "reloadPage"),
                               // Control and Command; F11 as well, the desktop's own full-screen key.
                               item("Schermo intero", "toggleFullScreen:",
                                    {{.key = "f", .modifiers = kControlKey | kCommandKey},
                                     {.key = "F11", .modifiers = 0}})}},
                Menu{.title = "Finestra",
                     .items = {item("Riduci", "miniaturize:", {command("m")}), item("Zoom", "zoom:")}},
            },
        .windowsMenu = kWindowsMenu,
    };
}

// Runs first in applicationDidFinishLaunching, before the window and web view exist, so the menu
// must not depend on them.
void AppDelegate::buildMenu() { platform_.application.setMainMenu(menuBar()); }

}  // namespace vellumo
