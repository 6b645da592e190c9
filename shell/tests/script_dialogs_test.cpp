/*
 * Opens the page's alert, confirm and prompt dialogs through the delegate and checks the sheet's
 * contents and the answer that reaches the page. The fake window keeps each sheet with its done
 * callback: calling done plays the user's choice, and clearing the sheets plays a sheet that
 * vanishes. Answer recorders count both the answers and the completions dropped without one. Since
 * their callbacks point back at the recorder, the sheets are cleared before it goes out of scope.
 */
#include "doubles/delegate_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

using platform::AlertResponse;
using platform::Completion;
using platform::kAlertDismissed;
using platform::kAlertFirstButtonReturn;
using ::testing::ElementsAre;

// Button codes run upward from the first button's, so this is the code for Cancel, or Annulla in
// Italian.
constexpr int kSecondButton = kAlertFirstButtonReturn + 1;

// Records every answer a dialog gives the page, and whether its last copy went unanswered.
template <typename T>
struct Answers {
    std::vector<T> given;
    int unanswered = 0;
    // Both callbacks capture this, so the recorder must neither move nor end while a sheet still
    // holds a copy of the completion.
    Completion<T> completion() {
        return Completion<T>([this](T value) { given.push_back(std::move(value)); }, [this] { ++unanswered; });
    }
};

// The counterpart for alerts, whose completion carries no value: it can only count how often the
// page was released.
struct AlertAnswers {
    int given = 0;
    int unanswered = 0;
    Completion<> completion() {
        return Completion<>([this] { ++given; }, [this] { ++unanswered; });
    }
};

class ScriptDialogTest : public testing::DelegateTest {
protected:
    // Launching creates the window and the web view. Both accessors below dereference pointers
    // that are not set before it.
    void SetUp() override { delegate.applicationDidFinishLaunching(); }
    testing::FakeWindow& window() { return *platform.windowing.lastWindow; }
    platform::WebView& web() { return *delegate.web; }
};

TEST_F(ScriptDialogTest, AlertShowsOnlyTheMessageAndOneOKAndAnswersOnlyWhenTheSheetEnds) {
    AlertAnswers page;
    delegate.runJavaScriptAlertPanel(web(), "Foto salvata", page.completion());
    ASSERT_EQ(window().sheets.size(), 1u);
    // Refers into the sheet list, so it must not be used after the sheets are cleared further
    // down.
    const platform::Alert& alert = window().sheets[0].alert;
    EXPECT_EQ(alert.messageText, "Foto salvata");
    EXPECT_EQ(alert.informativeText, "");
    EXPECT_THAT(alert.buttons, ElementsAre("OK"));
    EXPECT_EQ(alert.textField, std::nullopt);
    EXPECT_EQ(page.given, 0) << "the page waits for the user";

    window().sheets[0].done(AlertResponse{.code = kAlertFirstButtonReturn});
    // Ending the same sheet a second time must not answer the page again: given stays at 1.
    window().sheets[0].done(AlertResponse{.code = kAlertFirstButtonReturn});
    window().sheets.clear();
    EXPECT_EQ(page.given, 1);
    EXPECT_EQ(page.unanswered, 0);
}

// An alert has no result to tell apart, so being dismissed releases the page just as OK does.
TEST_F(ScriptDialogTest, AlertAnswersTheSameWhateverEndsIt) {
    for (int code : {kAlertFirstButtonReturn, kAlertDismissed}) {
        AlertAnswers page;
        delegate.runJavaScriptAlertPanel(web(), "x", page.completion());
        window().sheets.back().done(AlertResponse{.code = code});
        window().sheets.clear();
        EXPECT_EQ(page.given, 1) << code;
        EXPECT_EQ(page.unanswered, 0) << code;
    }
}

// Only the exact code "it" gives "Annulla". Upper case, the longer "ita", the shorter "i", an
// empty code and no code at all fall back to "Cancel", which rules out prefix and case-insensitive
// matching.
TEST_F(ScriptDialogTest, ConfirmButtonsFollowTheWholeLanguageCode) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"it", "Annulla"}, {"en", "Cancel"}, {"de", "Cancel"}, {std::nullopt, "Cancel"},
        {"IT", "Cancel"},  {"ita", "Cancel"}, {"i", "Cancel"}, {"", "Cancel"},
    };
    for (const auto& [code, second] : cases) {
        // Set before the panel opens, because the button titles are checked on the sheet as it was
        // created.
        platform.locale.code = code;
        Answers<bool> page;
        delegate.runJavaScriptConfirmPanel(web(), "Eliminare l'album?", page.completion());
        EXPECT_EQ(window().sheets.back().alert.messageText, "Eliminare l'album?");
        EXPECT_THAT(window().sheets.back().alert.buttons, ElementsAre("OK", second)) << code.value_or("(none)");
        EXPECT_EQ(window().sheets.back().alert.textField, std::nullopt);
        window().sheets.clear();  // its answer goes to this round's page, which ends here
    }
}

// The unknown code -4 checks that the result comes from a match with the first button, not from
// ruling out the known refusals.
TEST_F(ScriptDialogTest, ConfirmIsTrueOnlyForTheFirstButton) {
    const std::pair<int, bool> cases[] = {
        {kAlertFirstButtonReturn, true}, {kSecondButton, false}, {kAlertDismissed, false}, {-4, false}};
    for (const auto& [code, expected] : cases) {
        Answers<bool> page;
        delegate.runJavaScriptConfirmPanel(web(), "?", page.completion());
        window().sheets.back().done(AlertResponse{.code = code});
        window().sheets.clear();
        EXPECT_THAT(page.given, ElementsAre(expected)) << code;
        EXPECT_EQ(page.unanswered, 0) << code;
    }
}

// Unlike the confirm dialog, the prompt keeps "Cancel" in Italian too. A missing default text and
// an empty one both give an empty field, never a missing one.
TEST_F(ScriptDialogTest, PromptAlwaysSaysOKAndCancelAndStartsWithTheDefaultText) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""}, {"", ""}, {"Vacanze 2026", "Vacanze 2026"}};
    for (const char* language : {"it", "en"}) {
        platform.locale.code = language;
        for (const auto& [defaultText, field] : cases) {
            Answers<std::optional<std::string>> page;
            delegate.runJavaScriptTextInputPanel(web(), "Nome dell'album", defaultText, page.completion());
            const platform::Alert& alert = window().sheets.back().alert;
            EXPECT_EQ(alert.messageText, "Nome dell'album");
            EXPECT_THAT(alert.buttons, ElementsAre("OK", "Cancel")) << language;
            EXPECT_EQ(alert.textField, field);
            window().sheets.clear();
        }
    }
}

TEST_F(ScriptDialogTest, PromptGivesTheFieldOnOKAndNullOtherwise) {
    struct Case {
        int code;
        std::string text;
        // std::nullopt is the null the page receives on cancel. It has to stay distinct from an
        // empty string, which is a confirmed answer.
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {kAlertFirstButtonReturn, "Vacanze", "Vacanze"},
        {kAlertFirstButtonReturn, "", ""},  // emptied and confirmed: the empty text, not null
        {kSecondButton, "typed", std::nullopt},
        {kAlertDismissed, "typed", std::nullopt},
    };
    for (const Case& c : cases) {
        Answers<std::optional<std::string>> page;
        // The default differs from each expected answer, so returning it in place of the field's
        // text would fail.
        delegate.runJavaScriptTextInputPanel(web(), "?", "default", page.completion());
        window().sheets.back().done(AlertResponse{.code = c.code, .text = c.text});
        window().sheets.clear();
        EXPECT_THAT(page.given, ElementsAre(c.answer)) << c.code << " " << c.text;
    }
}

// Clearing the sheets without calling done must still release the page: alert returns, confirm
// gives false and prompt gives null. The dialogs supply these answers themselves, so the
// unanswered counters stay at 0.
TEST_F(ScriptDialogTest, SheetThatGoesAwayUnansweredAnswersAsTheSecondButton) {
    AlertAnswers alert;
    Answers<bool> confirm;
    Answers<std::optional<std::string>> prompt;
    delegate.runJavaScriptAlertPanel(web(), "a", alert.completion());
    delegate.runJavaScriptConfirmPanel(web(), "c", confirm.completion());
    delegate.runJavaScriptTextInputPanel(web(), "p", "d", prompt.completion());
    ASSERT_EQ(window().sheets.size(), 3u);
    window().sheets.clear();  // the window's last copies of the completions go
    EXPECT_EQ(alert.given, 1);
    EXPECT_THAT(confirm.given, ElementsAre(false));
    EXPECT_THAT(prompt.given, ElementsAre(std::nullopt));
    EXPECT_EQ(alert.unanswered + confirm.unanswered + prompt.unanswered, 0);
}

using NoWindowDialogTest = testing::DelegateTest;

// The delegate is never launched here, so no window exists to carry a sheet. The answers must be
// there as soon as each call returns, as nothing later could deliver them.
TEST_F(NoWindowDialogTest, WithoutAWindowEachDialogAnswersAtOnceAsItsSecondButton) {
    // Built by hand because the delegate's own web view comes only with the launch.
    testing::FakeWebView view(platform.journal, platform.queue, delegate);
    AlertAnswers alert;
    Answers<bool> confirm;
    Answers<std::optional<std::string>> prompt;
    delegate.runJavaScriptAlertPanel(view, "a", alert.completion());
    delegate.runJavaScriptConfirmPanel(view, "c", confirm.completion());
    delegate.runJavaScriptTextInputPanel(view, "p", "d", prompt.completion());
    EXPECT_EQ(alert.given, 1);
    EXPECT_THAT(confirm.given, ElementsAre(false));
    EXPECT_THAT(prompt.given, ElementsAre(std::nullopt));
    EXPECT_EQ(platform.windowing.lastWindow, nullptr);
}

}  // namespace
}  // namespace vellumo
