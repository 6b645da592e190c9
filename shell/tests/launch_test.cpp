/*
 * Runs an app delegate through launch and termination against fake platform services and checks
 * what it asked of them, and in which order. The tests call the application callbacks by hand; the
 * fakes record calls as text in platform.journal, and keep HTTP requests and page loads in lists
 * of their own. Tests of termination launch first and then clear the journal, so that only what
 * comes after is compared.
 */
#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using LaunchTest = testing::DelegateTest;

TEST_F(LaunchTest, CreatedWithEveryFieldAtItsInitialValue) {
    EXPECT_EQ(delegate.window, nullptr);
    EXPECT_EQ(delegate.web, nullptr);
    EXPECT_EQ(delegate.server, nullptr);
    EXPECT_EQ(delegate.pendingAlbum, std::nullopt);
    EXPECT_EQ(delegate.pendingFile, std::nullopt);
    EXPECT_EQ(delegate.pendingSeq, std::nullopt);
    EXPECT_EQ(delegate.supportPath, "");
    EXPECT_FALSE(delegate.replacedStale);
    EXPECT_TRUE(platform.journal.empty());
}

TEST_F(LaunchTest, LaunchSequenceRunsInItsOrder) {
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    // The whole journal must match, so an added, missing or moved call fails too. Restoring the
    // frame named main is tried before centring; window.center appears because no saved frame was
    // given, unlike in the next test.
    EXPECT_THAT(platform.journal,
                ElementsAre("app.setMainMenu", "launch /opt/Vellumo/share/vellumo/node",  // the server, before any window
                            "createWebView", "createWindow 0,0,1440,900", "window.setTitle Vellumo",
                            "window.setMinSize 1100x700", "window.setContentView", "window.setFrameAutosaveName main",
                            "window.setFrameUsingName main", "window.center", "window.makeKeyAndOrderFront",
                            "web.loadHTML"));
    ASSERT_EQ(platform.http.sent.size(), 1u) << "the first probe goes out after the waiting page";
    EXPECT_EQ(platform.http.sent[0].request.url, "http://127.0.0.1:4860/api/whoami");
}

TEST_F(LaunchTest, SavedFrameIsRestoredInsteadOfCentring) {
    platform.windowing.savedFrame = platform::Rect{10, 10, 1200, 800};
    delegate.applicationDidFinishLaunching();
    EXPECT_THAT(platform.journal, ::testing::Not(::testing::Contains("window.center")));
    EXPECT_THAT(platform.journal, ::testing::Contains("window.setFrameUsingName main"));
}

TEST_F(LaunchTest, WebViewHasInspectorOnGesturesOffAndShowsTheWaitingPageWithoutBase) {
    delegate.applicationDidFinishLaunching();
    testing::FakeWebView& web = *platform.windowing.lastWebView;
    // Both pointers must name one view, or the configuration and loads checked below would be
    // those of a view the delegate does not use.
    EXPECT_EQ(delegate.web.get(), &web);
    EXPECT_TRUE(web.configuration.developerExtrasEnabled);
    EXPECT_FALSE(web.configuration.allowsBackForwardNavigationGestures);
    ASSERT_EQ(web.loads.size(), 1u);
    EXPECT_TRUE(web.loads[0].html);
    EXPECT_EQ(web.loads[0].content, values.waitingPage);
    EXPECT_EQ(platform.windowing.lastWindow->content, &web);
}

TEST_F(LaunchTest, WindowIsSilentWhenAnEventFindsNoResponder) {
    delegate.applicationDidFinishLaunching();
    // The launch has already filled the journal, so the check is that it does not grow.
    const auto before = platform.journal.size();
    platform.windowing.lastWindow->responder.noResponder();
    EXPECT_EQ(platform.journal.size(), before) << "nothing is played or done";
}

TEST_F(LaunchTest, ClosingTheLastWindowQuits) { EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed()); }

TEST_F(LaunchTest, TerminationAsksTheServerToEndAndWaitsForNothing) {
    delegate.applicationDidFinishLaunching();
    platform.journal.clear();
    delegate.applicationWillTerminate();
    EXPECT_THAT(platform.journal, ElementsAre("server.terminate"));
}

TEST_F(LaunchTest, TerminationWithoutAServerDoesNothing) {
    // A failed launch leaves no server to end: the same steps as above then write nothing instead
    // of server.terminate.
    platform.processes.launchError = "No such file or directory";
    delegate.applicationDidFinishLaunching();
    platform.journal.clear();
    delegate.applicationWillTerminate();
    EXPECT_TRUE(platform.journal.empty());
}

}  // namespace
}  // namespace vellumo
