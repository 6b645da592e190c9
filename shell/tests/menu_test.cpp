/*
 * Compares the menu bar the delegate installs with a flat table of expected items, then uses the
 * same table to ask which responder takes each action. The menu can be built alone through
 * buildMenu or as part of the launch; the responder checks need the launch, since the window and
 * the web view exist only after it. Titles are fixed Italian text whatever the fake locale says.
 */
#include "doubles/delegate_test.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

using platform::KeyEquivalent;
using platform::kCommandKey;
using platform::kControlKey;
using ::testing::ElementsAre;

using MenuTest = testing::DelegateTest;

struct Row {
    const char* menu;
    const char* title;  // empty: a separator
    const char* action;
    // Several shortcuts may lead to one item, as with full screen, which takes F11 as well as
    // Command and Control with F.
    std::vector<KeyEquivalent> keys;
};

// The menu bar, in order, as the user sees it.
const std::vector<Row> kRows = {
    {"", "Informazioni su Vellumo", "orderFrontStandardAboutPanel:", {}},
    {"", "", "", {}},
    {"", "Nascondi Vellumo", "hide:", {{"h", kCommandKey}}},
    {"", "Esci da Vellumo", "terminate:", {{"q", kCommandKey}}},
    {"Modifica", "Taglia", "cut:", {{"x", kCommandKey}}},
    {"Modifica", "Copia", "copy:", {{"c", kCommandKey}}},
    {"Modifica", "Incolla", "paste:", {{"v", kCommandKey}}},
    {"Modifica", "Seleziona tutto", "selectAll:", {{"a", kCommandKey}}},
    {"Vista", "Tutti gli album", "goHome", {}},
    {"Vista", "Ricarica la finestra", "reloadPage", {}},
    {"Vista", "Schermo intero", "toggleFullScreen:", {{"f", kCommandKey | kControlKey}, {"F11", 0}}},
    {"Finestra", "Riduci", "miniaturize:", {{"m", kCommandKey}}},
    {"Finestra", "Zoom", "zoom:", {}},
};

TEST_F(MenuTest, BuildMenuInstallsTheWholeTableOnceAndFirst) {
    delegate.applicationDidFinishLaunching();
    ASSERT_FALSE(platform.journal.empty());
    EXPECT_EQ(platform.journal.front(), "app.setMainMenu") << "before the server and the window";
    EXPECT_EQ(std::count(platform.journal.begin(), platform.journal.end(), "app.setMainMenu"), 1);
    ASSERT_TRUE(platform.application.mainMenu);
    const platform::MenuBar& bar = *platform.application.mainMenu;

    std::vector<std::string> titles;
    for (const auto& menu : bar.menus) titles.push_back(menu.title);
    EXPECT_THAT(titles, ElementsAre("", "Modifica", "Vista", "Finestra"));
    // windowsMenu is an index into bar.menus, so 3 is the fourth menu, Finestra.
    ASSERT_EQ(bar.windowsMenu, 3u);

    // The count runs on across menus, which lines the nested items up with the flat table: rows 0
    // to 3 belong to the first menu and row 4 is Taglia in Modifica.
    std::size_t row = 0;
    for (const auto& menu : bar.menus) {
        for (const auto& item : menu.items) {
            // Stops at a surplus item before kRows is read past its end; too few items show in the
            // final count instead.
            ASSERT_LT(row, kRows.size());
            const Row& expected = kRows[row++];
            EXPECT_EQ(menu.title, expected.menu) << expected.title;
            EXPECT_EQ(item.separator, *expected.title == '\0') << expected.title;
            EXPECT_EQ(item.title, expected.title);
            EXPECT_EQ(item.action, expected.action) << expected.title;
            EXPECT_EQ(item.keys, expected.keys) << expected.title;
        }
    }
    EXPECT_EQ(row, kRows.size());
}

TEST_F(MenuTest, TitlesStayItalianInEveryLanguage) {
    for (std::optional<std::string> code : {std::optional<std::string>("en"), std::optional<std::string>(),
                                            std::optional<std::string>("de")}) {
        testing::FakePlatform other;
        other.locale.code = code;
        // Without a code the preferred list holds C, the locale that names no language.
        other.locale.preferred = {code.value_or("C")};
        AppDelegate localised(other.services(), values);
        localised.buildMenu();
        ASSERT_TRUE(other.application.mainMenu);
        EXPECT_EQ(other.application.mainMenu->menus[1].items[0].title, "Taglia");
        EXPECT_EQ(other.application.mainMenu->menus[3].title, "Finestra");
    }
}

// Which responder of the chain, without a focused web view, takes each action once the launch
// has finished.
TEST_F(MenuTest, EachActionReachesItsResponder) {
    delegate.applicationDidFinishLaunching();
    // Front to back: the first responder that answers wins, so the order of this array decides the
    // result.
    platform::Responder* chain[] = {delegate.window.get(), &platform.application, &delegate};
    for (const Row& row : kRows) {
        if (!*row.title) continue;
        const std::string action = row.action;
        platform::Responder* target = platform::targetFor(action, chain);
        if (action == "cut:" || action == "copy:" || action == "paste:" || action == "selectAll:") {
            EXPECT_EQ(target, nullptr) << action << ": only the focused web view answers it";
        } else if (action == "goHome" || action == "reloadPage") {
            EXPECT_EQ(target, &delegate) << action;
        } else if (action == "miniaturize:" || action == "zoom:" || action == "toggleFullScreen:") {
            EXPECT_EQ(target, delegate.window.get()) << action;
        } else {
            // What remains is the about panel, hide and terminate, which the application itself
            // answers.
            EXPECT_EQ(target, &platform.application) << action;
        }
    }
}

TEST_F(MenuTest, PageCommandsAreDisabledBeforeTheWebViewExists) {
    // This builds the menu without a launch, so delegate.web is still null.
    delegate.buildMenu();
    EXPECT_FALSE(delegate.respondsTo("goHome"));
    EXPECT_FALSE(delegate.respondsTo("reloadPage"));
}

}  // namespace
}  // namespace vellumo
