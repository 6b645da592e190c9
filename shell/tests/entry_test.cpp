/*
 * Checks how arguments become a launch mode, how the process's addresses and status pages are
 * built, and how a background launch ends. The first tests compare results with tables and exact
 * texts. The background test starts the mode on a fake platform whose clock moves only when the
 * test advances it, then looks at the recorded exits just before and exactly at the bound.
 */
#include "doubles/virtual_main_queue.hpp"
#include "entry/arguments.hpp"
#include "doubles/fake_platform.hpp"
#include "entry/background_mode.hpp"
#include "entry/process_values.hpp"

#include <gtest/gtest.h>

namespace vellumo {
namespace {

struct ArgumentCase {
    std::vector<std::string_view> arguments;
    // The first flag follows --check-update and the second --ask, so both options together give
    // {true, true}.
    LaunchMode expected;
};

TEST(LaunchModeTest, OptionsCountOnlyAsWholeCaseSensitiveArguments) {
    // An option counts at any position and repeating it changes nothing. A different case, a
    // leading space, an extra letter or an "=value" turns it into an unrelated argument.
    const ArgumentCase cases[] = {
        {{}, {false, false}},
        {{"--ask"}, {false, true}},  // the windowed application, as with no arguments
        {{"--check-update"}, {true, false}},
        {{"--check-update", "--ask"}, {true, true}},
        {{"--ask", "--check-update"}, {true, true}},
        {{"/tmp/a.jpg", "--check-update", "vellumo://album/x"}, {true, false}},
        {{"--check-update=yes"}, {false, false}},
        {{"--CHECK-UPDATE", "--ASK"}, {false, false}},
        {{"--check-updates", "-ask", "--ask=1"}, {false, false}},
        {{" --check-update"}, {false, false}},
        {{"-psn_0_12345", "--check-update", "--check-update"}, {true, false}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto a : c.arguments) shown += std::string(a) + " ";
        EXPECT_EQ(launchModeFor(c.arguments), c.expected) << "arguments: " << shown;
    }
}

TEST(ProcessValuesTest, HomeAddressIsTheNumericLoopbackWithTrailingSolidus) {
    const ProcessValues values =
        makeProcessValues(4860, "https://updates.example.org/vellumo/version.json", "~/.local/share/Vellumo/server.log");
    EXPECT_EQ(values.PORT, 4860);
    EXPECT_EQ(values.HOME_URL, "http://127.0.0.1:4860/");
    EXPECT_EQ(values.UPDATE_URL, "https://updates.example.org/vellumo/version.json");
}

TEST(ProcessValuesTest, StatusPagesAreExactlyTheirTexts) {
    const ProcessValues values = makeProcessValues(4860, "h", "~/.local/share/Vellumo/server.log");
    // The comparison is byte for byte, with accented letters and the ellipsis written as UTF-8
    // escapes, so a change to a page's markup or spacing has to be repeated here.
    EXPECT_EQ(values.waitingPage,
              "<html><body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#ececec;"
              "font:15px -apple-system;color:#8a8a8a\">\n<div>Vellumo si sta avviando\xE2\x80\xA6</div></body></html>");
    EXPECT_EQ(values.busyPage,
              "<html><body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#ececec;"
              "font:15px -apple-system;color:#111;text-align:center\">\n<div><b>C'\xC3\xA8 gi\xC3\xA0 un altro "
              "Vellumo acceso su questo Mac.</b><br><br>Chiudi l'altra copia (o il programma di prova) e riapri "
              "l'app.<br><br><span style=\"color:#888\">Another copy of Vellumo is already running. Quit it and "
              "reopen the app.</span></div></body></html>");
    EXPECT_EQ(values.errorPage,
              "<html><body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#ececec;"
              "font:15px -apple-system;color:#111;text-align:center\">\n<div><b>Il programma non \xC3\xA8 "
              "partito.</b><br><br>Chiudi e riapri Vellumo.<br>Se capita ancora scrivici, allegando il "
              "file<br>~/.local/share/Vellumo/server.log</div></body></html>");
}

TEST(ProcessValuesTest, StatusPagesHaveOneLineFeedAndNoOtherLayoutWhitespace) {
    const ProcessValues values = makeProcessValues(4860, "h", "~/x");
    for (const std::string* page : {&values.waitingPage, &values.busyPage, &values.errorPage}) {
        // The one line feed allowed is the one between the body tag and its div.
        EXPECT_EQ(std::count(page->begin(), page->end(), '\n'), 1);
        EXPECT_EQ(page->find_first_of("\t\r"), std::string::npos);
        EXPECT_TRUE(page->starts_with("<html><body style=\"")) << *page;
        EXPECT_TRUE(page->ends_with("</div></body></html>")) << *page;
    }
}

TEST(ProcessValuesTest, ErrorPageNamesTheLogWithoutLettingItAddMarkup) {
    const ProcessValues values = makeProcessValues(4860, "h", "/data/<b>&\"x\"/Vellumo/server.log");
    // The path comes in as raw text and must come out escaped: <, >, & and the double quote become
    // entities, while the page's own <br> in front of it stays markup.
    EXPECT_TRUE(values.errorPage.ends_with(
        "<br>/data/&lt;b&gt;&amp;&quot;x&quot;/Vellumo/server.log</div></body></html>"));
}

TEST(ProcessValuesTest, TildePathWritesOnlyAWholeLeadingHomeFolderAsTilde) {
    // The home folder has to end at a separator: /home/ada is a textual prefix of /home/adam, yet
    // that path stays as it is. A trailing slash on the home makes no difference, and a home of
    // "/" or an empty one shortens nothing.
    const struct {
        std::string_view path, home, expected;
    } cases[] = {
        {"/home/ada/.local/share/Vellumo/server.log", "/home/ada", "~/.local/share/Vellumo/server.log"},
        {"/home/ada/.local/share/Vellumo/server.log", "/home/ada/", "~/.local/share/Vellumo/server.log"},
        {"/home/adam/x.log", "/home/ada", "/home/adam/x.log"},
        {"/srv/data/Vellumo/server.log", "/home/ada", "/srv/data/Vellumo/server.log"},
        {"/x/server.log", "/", "/x/server.log"},
        {"/x/server.log", "", "/x/server.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(tildePath(c.path, c.home), c.expected) << c.path << " in " << c.home;
}

struct BackgroundCase {
    std::vector<std::string_view> arguments;
    bool ask;
    double bound;
};

class BackgroundModeTest : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundModeTest, EndsWithStatusZeroExactlyAtItsBoundWhenTheCheckNeverFinishes) {
    testing::FakePlatform platform;
    const ProcessValues values = makeProcessValues(4860, "updates.example.org", "~/server.log");
    // The check passed in below only records its flag and never reports an end, which leaves the
    // bound as the one way out.
    std::vector<bool> checks;
    startBackgroundMode(platform.backgroundServices(), values, GetParam().arguments,
                        [&](const platform::BackgroundServices&, const ProcessValues&, bool ask) { checks.push_back(ask); });

    // Asserted before the clock moves, so the check must have been started, once, inside
    // startBackgroundMode itself.
    EXPECT_EQ(checks, std::vector<bool>{GetParam().ask});
    // For a bound of 60 this stops at 59.999, and the next 0.001 reaches it. advance() also runs
    // tasks due up to 1e-9 later than its target, which absorbs the rounding of the two additions.
    platform.queue.advance(GetParam().bound - 0.001);
    EXPECT_TRUE(platform.exit.exits.empty());
    platform.queue.advance(0.001);
    ASSERT_EQ(platform.exit.exits.size(), 1u);
    EXPECT_EQ(platform.exit.exits[0].first, 0);
    EXPECT_DOUBLE_EQ(platform.exit.exits[0].second, GetParam().bound);
    // Nothing may stay queued that could end the process a second time.
    EXPECT_TRUE(platform.queue.idle());
}

// --ask raises the bound from 60 to 120 seconds wherever it stands; --ask=yes and --ASK do not
// count, so the last row keeps 60.
INSTANTIATE_TEST_SUITE_P(
    Bounds, BackgroundModeTest,
    ::testing::Values(BackgroundCase{{"--check-update"}, false, 60.0},
                      BackgroundCase{{"--check-update", "--ask"}, true, 120.0},
                      BackgroundCase{{"--ask", "x", "--check-update"}, true, 120.0},
                      BackgroundCase{{"--check-update", "--ask=yes", "--ASK"}, false, 60.0}));

}  // namespace
}  // namespace vellumo
