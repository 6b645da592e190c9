#pragma once
// The menu bar as data: menus of items, each naming the action it sends along the responder
// chain and its key equivalents. The platform turns it into its own menu bar.

#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform {

// Modifiers as the menu describes them; on Linux Command is Ctrl and Control is Super, so
// "Control and Command" is Ctrl+Super.
enum KeyModifier : unsigned {
    kCommandKey = 1u << 0,
    kControlKey = 1u << 1,
};

struct KeyEquivalent {
    std::string key;  // one lower-case character, or a key name such as "F11"
    unsigned modifiers = kCommandKey;
    bool operator==(const KeyEquivalent&) const = default;
};

struct MenuItem {
    std::string title;
    std::string action;               // empty for a separator
    std::vector<KeyEquivalent> keys;  // the first is the one the menu shows; none: no shortcut
    bool separator = false;
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::string title;  // empty for the application menu, which shows the application's name
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Menu> menus;
    // The menu that also lists the open windows.
    std::optional<std::size_t> windowsMenu;
};

}  // namespace vellumo::platform
